/*
 * Sets up the hooks through which coding agents reach the app. It writes the helper program and
 * the scripts into the hook folder, then enters them in the agents' own configuration. Script
 * texts come from embedded resources, with placeholders replaced by paths and literals when they
 * are installed. Configuration edits run through editJSONObject(), which hands the parsed file to
 * a callback and writes the result back only while the file is still the one that was read. The
 * functions in detail change JSON values in memory and leave the user's own entries in place. No
 * state is kept between calls, so each run works from what is on disk.
 */
#include "agents/HookInstaller.h"

#include "agents/HookInstallerPrivate.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "shared/HookPayloadKeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace HookInstaller {

// ---- Locations -------------------------------------------------------------------------

namespace {
QString inHookFolder(const char* name)
{
    return Paths::hookDir() + QLatin1Char('/') + QLatin1String(name);
}
}  // namespace

// Both the place installHookHelper() copies to and the path scriptText() writes into the scripts,
// so the two cannot drift apart.
QString hookHelperPath() { return inHookFolder("vestibrook-hook"); }
QString hookScriptPath() { return inHookFolder("hook.sh"); }
QString preToolUseHookScriptPath() { return inHookFolder("pretooluse-hook.sh"); }
QString permissionRequestHookScriptPath() { return inHookFolder("permrequest-hook.sh"); }
QString statusLineHookScriptPath() { return inHookFolder("statusline-hook.sh"); }
QString codexPermissionHookScriptPath() { return inHookFolder("codex-perm-hook.sh"); }
QString geminiPermissionHookScriptPath() { return inHookFolder("gemini-perm-hook.sh"); }
QString copilotHookScriptPath() { return inHookFolder("copilot-hook.sh"); }
QString kiroHookFilePath() { return Paths::home(QStringLiteral(".kiro/hooks/vestibrook.kiro.hook")); }
QString openCodePluginPath() { return Paths::home(QStringLiteral(".config/opencode/plugins/vestibrook.js")); }

// ---- Script texts ----------------------------------------------------------------------

namespace {

// A missing resource gives empty bytes, not an error. For a whole script that still ends as a
// failed step, because detail::writeScript() refuses empty text.
QByteArray resource(const QString& name)
{
    QFile file(QStringLiteral(":/scripts/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The runtime folder is written out even while it is unusable: the scripts check it
// themselves before they use it.
QString runtimeDirForScripts()
{
    return Paths::runtimeDir().value_or(Paths::sharedRuntimeDir());
}

// A string literal that Python and JavaScript read alike.
QByteArray codeLiteral(const QString& text)
{
    // QJsonDocument holds only an array or an object at its top, so the string travels in an array
    // of one and the brackets are cut off again. For /a the array is the 6 bytes ["/a"], and
    // mid(1, 4) leaves "/a" with its quotes and escapes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray shellLiteral(const QString& text)
{
    return detail::shellSingleQuoted(text).toUtf8();
}

// The members the helper keeps past its limit, as a list the Python fallback reads.
QByteArray neededKeysLiteral()
{
    QJsonArray keys;
    // A string_view need not end in a zero byte, so its length goes along with the pointer.
    for (const std::string_view key : HookPayloadKeys::needed)
        keys.append(QString::fromLatin1(key.data(), qsizetype(key.size())));
    // A JSON array that holds only strings is also a valid Python list.
    return QJsonDocument(keys).toJson(QJsonDocument::Compact);
}

}  // namespace

// Builds a script from its template. The shared parts go in first, so that placeholders inside
// them are filled by the later replacements too. The _SH__ placeholders receive shell-quoted text
// and the others JSON text; both bring their own quotes, so a template must not add any around
// them.
QByteArray scriptText(const QString& name)
{
    QByteArray text = resource(name);
    // The marker includes its line end: the whole line gives way to the shared part, and a marker
    // followed by anything else on its line stays as it is.
    text.replace("# @VESTIBROOK_RUNNER@\n", resource(QStringLiteral("hookrunner.sh")));
    text.replace("# @VESTIBROOK_HOOKLIB@\n", resource(QStringLiteral("hooklib.py")));
    text.replace("__VESTIBROOK_HELPER_SH__", shellLiteral(hookHelperPath()));
    text.replace("__VESTIBROOK_RUNTIME_DIR_SH__", shellLiteral(runtimeDirForScripts()));
    text.replace("__VESTIBROOK_RUNTIME_DIR__", codeLiteral(runtimeDirForScripts()));
    text.replace("__VESTIBROOK_NEEDED_KEYS__", neededKeysLiteral());
    return text;
}

// ---- The hook helper -------------------------------------------------------------------

bool installHookHelper()
{
    const QString target = hookHelperPath();
    QFile source(Paths::programFile(QStringLiteral("vestibrook-hook")));
    if (!source.open(QIODevice::ReadOnly)) {
        // An older copy may speak another protocol than this app; the scripts' Python cannot.
        QFile::remove(target);
        Log::console(lcAgents, "HookInstaller",
                     QStringLiteral("No hook helper at %1; the hooks run python3").arg(source.fileName()));
        // A missing helper counts as success, because the scripts can do the work with python3.
        return true;
    }
    const QByteArray program = source.readAll();
    QFile installed(target);
    if (installed.open(QIODevice::ReadOnly) && installed.readAll() == program)
        return true;
    // An agent may be running the old helper right now. Renaming a new file over it works then,
    // while opening a running program for writing would fail.
    return detail::writeScript(target, program);
}

// ---- Steps 1-6 -------------------------------------------------------------------------

bool installHookScript() { return detail::writeScript(hookScriptPath(), scriptText(QStringLiteral("hook.sh"))); }
bool installPreToolUseHookScript()
{
    return detail::writeScript(preToolUseHookScriptPath(), scriptText(QStringLiteral("pretooluse-hook.sh")));
}
bool installPermissionRequestHookScript()
{
    return detail::writeScript(permissionRequestHookScriptPath(), scriptText(QStringLiteral("permrequest-hook.sh")));
}
bool installStatusLineHookScript()
{
    return detail::writeScript(statusLineHookScriptPath(), scriptText(QStringLiteral("statusline-hook.sh")));
}
bool installCodexPermissionHookScript()
{
    return detail::writeScript(codexPermissionHookScriptPath(), scriptText(QStringLiteral("codex-perm-hook.sh")));
}
bool installGeminiPermissionHookScript()
{
    return detail::writeScript(geminiPermissionHookScriptPath(), scriptText(QStringLiteral("gemini-perm-hook.sh")));
}

// ---- The whole sequence ----------------------------------------------------------------

void installAll()
{
    // A step returns false when its target is not set up. It must log the reason itself, since the
    // summary at the end gives only the names.
    struct Step {
        const char* name;
        bool (*run)();
    };
    // The helper, then the scripts that run it, then the configuration that names them.
    const Step steps[] = {
        {"vestibrook-hook", installHookHelper},
        {"hook.sh", installHookScript},
        {"pretooluse-hook.sh", installPreToolUseHookScript},
        {"permrequest-hook.sh", installPermissionRequestHookScript},
        {"statusline-hook.sh", installStatusLineHookScript},
        {"codex-perm-hook.sh", installCodexPermissionHookScript},
        {"gemini-perm-hook.sh", installGeminiPermissionHookScript},
        {"Claude Code", installClaudeCodeHooks},
        {"Codex", disableCodexHooks},
        {"Gemini CLI", installGeminiHooks},
        {"OpenCode", installOpenCodePlugin},
        {"Cursor", installCursorHooks},
        {"Windsurf", installWindsurfHooks},
        {"Copilot CLI", installCopilotShim},
        {"Kiro", installKiroHook},
        {"Factory Droid", installFactoryDroidHooks},
    };
    QStringList failed;
    // A failed step does not stop the ones after it, so one agent's broken configuration leaves
    // the other agents working. Two failures read, for example, as "hook.sh, statusline-hook.sh".
    for (const Step& step : steps) {
        if (!step.run())
            failed << QLatin1String(step.name);
    }
    // A failed agent must not read as set up: its hooks will never report anything.
    if (failed.isEmpty())
        Log::console(lcAgents, "HookInstaller", QStringLiteral("Hook registration complete"));
    else
        Log::console(lcAgents, "HookInstaller", QStringLiteral("Hook registration incomplete; not set up: %1 (reasons above)")
                                          .arg(failed.join(QStringLiteral(", "))));
}

// ---- Configuration editing -------------------------------------------------------------

void ensureParentDirectory(const QString& path)
{
    // mkpath() also succeeds when the folder is already there. A failure is not reported here; it
    // shows when the file itself is written.
    QDir().mkpath(QFileInfo(path).absolutePath());
}

namespace {

// Retries of an edit whose file another program keeps changing under it.
constexpr int kEditAttempts = 20;

// Gives nothing for text that does not parse and for valid JSON of another kind, such as a list.
// Callers must not take that for an empty object: writing one back would wipe settings the user
// may only have mistyped.
std::optional<QJsonObject> parseObject(const QByteArray& bytes, const QString& path)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        Log::console(lcAgents, "HookInstaller",
                     QStringLiteral("Failed to parse %1: %2").arg(path, error.errorString()));
        return std::nullopt;
    }
    if (!document.isObject()) {
        Log::console(lcAgents, "HookInstaller", QStringLiteral("Ignoring non-object JSON at %1").arg(path));
        return std::nullopt;
    }
    return document.object();
}

// QJsonObject keeps its members sorted by key, so the text can differ from the user's file in
// order and spacing even where the values are the same.
QByteArray jsonText(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Call it straight after the failed write: the reason comes from errno, which any later system
// call may overwrite.
void logWriteFailure(const QString& path)
{
    Log::console(lcAgents, "HookInstaller",
                 QStringLiteral("Failed to write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

}  // namespace

// A missing file gives an empty object with createIfMissing and nothing without it. An unreadable
// or malformed file gives nothing either way, so a caller cannot tell these cases apart by the
// result.
std::optional<QJsonObject> readJSONObject(const QString& path, bool createIfMissing)
{
    if (!QFileInfo::exists(path)) {
        if (!createIfMissing)
            return std::nullopt;
        ensureParentDirectory(path);
        return QJsonObject();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Log::console(lcAgents, "HookInstaller", QStringLiteral("Failed to read %1").arg(path));
        return std::nullopt;
    }
    return parseObject(file.readAll(), path);
}

// Replaces the file whatever it holds by now. Use editJSONObject() for a change that builds on the
// content read earlier.
bool writeJSONObject(const QString& path, const QJsonObject& object)
{
    ensureParentDirectory(path);
    // A temporary file beside the target, renamed over it: an agent reading the file, or a
    // crash mid-write, never sees half a file. A symbolic link keeps pointing at its target.
    if (!AtomicFile::write(path, jsonText(object))) {
        logWriteFailure(path);
        return false;
    }
    return true;
}

// The user's editor may save the file while the app starts: the write happens only while the
// file still holds what the edit was made from.
bool editJSONObject(const QString& path, bool createIfMissing,
                    const std::function<std::optional<QJsonObject>(const QJsonObject& original)>& edit)
{
    // Each attempt takes a new snapshot and calls edit again, up to 20 times. The callback must
    // therefore work from its argument alone and not gather results across calls.
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        const auto before = AtomicFile::snapshot(path);
        if (!before) {
            Log::console(lcAgents, "HookInstaller", QStringLiteral("Failed to read %1").arg(path));
            return false;
        }
        // With no file there is nothing to edit, which is a success and not a failure.
        if (!before->exists && !createIfMissing)
            return true;
        const auto original = before->exists ? parseObject(before->content, path) : QJsonObject();
        if (!original)
            return false;
        // The callback returns nothing to give up; the file then stays untouched and the caller
        // gets false.
        const auto updated = edit(*original);
        if (!updated)
            return false;
        // The values are compared, not the text, so a file that needs no change keeps the user's
        // own layout. A file that does not exist yet is written even when the object is empty.
        if (before->exists && *updated == *original)
            return true;
        ensureParentDirectory(path);
        switch (AtomicFile::replaceIfUnchanged(path, *before, jsonText(*updated))) {
        case AtomicFile::Replacement::Replaced:
            return true;
        case AtomicFile::Replacement::Failed:
            logWriteFailure(path);
            return false;
        case AtomicFile::Replacement::Changed:
            // Leaves only the switch; the loop goes on with a fresh snapshot, so the other
            // program's change becomes part of the next edit.
            break;
        }
    }
    Log::console(lcAgents, "HookInstaller",
                 QStringLiteral("Left %1 alone: it kept changing while it was being edited").arg(path));
    return false;
}

// Looks for the marker anywhere in a command, so a path wrapped in a longer command line is found
// too. Pass a full path: "hook.sh" alone would also match "/x/pretooluse-hook.sh", while
// "/x/hook.sh" does not. An empty marker finds entries of any of the app's scripts. Elements
// without a "hooks" list are passed over, even if they carry a command themselves.
bool hasVestibrookHook(const QJsonArray& groups, const QString& marker)
{
    const QString needle = marker.isEmpty() ? QStringLiteral("vestibrook") : marker;
    for (const QJsonValue& group : groups) {
        for (const QJsonValue& entry : group.toObject().value(QLatin1String("hooks")).toArray()) {
            if (detail::commandOf(entry).contains(needle))
                return true;
        }
    }
    return false;
}

namespace {

// The event's elements without the app's entries; nothing when it held none of them.
std::optional<QJsonArray> withoutAppEntries(const QJsonArray& elements)
{
    // Two shapes are handled: a group with a "hooks" list of entries, and an element that carries
    // its command directly.
    QJsonArray kept;
    bool removed = false;
    for (const QJsonValue& element : elements) {
        QJsonObject group = element.toObject();
        const QJsonValue entries = group.value(QLatin1String("hooks"));
        if (element.isObject() && entries.isArray()) {
            // Only the app's own entries go; a user's entry in the same group stays.
            QJsonArray userEntries;
            for (const QJsonValue& entry : entries.toArray()) {
                if (!detail::isAppCommand(detail::commandOf(entry)))
                    userEntries.append(entry);
            }
            // A smaller count means app entries were dropped: of three entries with one from the
            // app, two are written back. A group that was already empty compares equal and is kept
            // as the user left it.
            if (userEntries.size() != entries.toArray().size()) {
                removed = true;
                if (userEntries.isEmpty())
                    continue;
                group.insert(QStringLiteral("hooks"), userEntries);
                kept.append(group);
                continue;
            }
        } else if (element.isObject() && detail::isAppCommand(detail::commandOf(element))) {
            removed = true;
            continue;
        }
        // Reached by untouched groups, the user's direct commands and elements that are not
        // objects.
        kept.append(element);
    }
    // An empty array and nothing mean different things here: the first says that the app's entries
    // were all there was, the second that there were none.
    return removed ? std::optional(kept) : std::nullopt;
}

QJsonObject withoutAppHooks(const QJsonObject& settings)
{
    const QJsonValue hooksValue = settings.value(QLatin1String("hooks"));
    if (!hooksValue.isObject())
        return settings;
    QJsonObject hooks = hooksValue.toObject();
    bool removed = false;
    // keys() returns a separate list, so events can be removed from the object during the loop.
    for (const QString& event : hooks.keys()) {
        const QJsonValue value = hooks.value(event);
        const auto kept = value.isArray() ? withoutAppEntries(value.toArray()) : std::nullopt;
        if (!kept)
            continue;
        removed = true;
        // An event left without elements goes entirely. The "hooks" object itself stays, even when
        // it ends up empty.
        if (kept->isEmpty())
            hooks.remove(event);
        else
            hooks.insert(event, *kept);
    }
    // Unchanged settings make editJSONObject() skip the write.
    if (!removed)
        return settings;
    QJsonObject updated = settings;
    updated.insert(QStringLiteral("hooks"), hooks);
    return updated;
}

}  // namespace

bool removeVestibrookHooks(const QString& path)
{
    // With createIfMissing false, a missing file is a success: it holds no hooks to remove.
    return editJSONObject(path, false, [](const QJsonObject& settings) { return std::optional(withoutAppHooks(settings)); });
}

// ---- Shared by the agents' installers --------------------------------------------------

namespace detail {

// Inside single quotes the shell takes everything literally except the quote itself. Each one
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
QString shellSingleQuoted(QString text)
{
    return QLatin1Char('\'') + text.replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

// Compares more than the text: a copy with another owner or mode must be written anew. The mask
// 07777 takes in the setuid, setgid and sticky bits, so 04755 does not pass for 0755. The cheap
// checks come first, and the one for a regular file keeps open() from blocking on a pipe.
bool holdsScript(const QString& path, const QByteArray& text)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 07777) != 0755 || qint64(st.st_size) != text.size())
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll() == text;
}

bool writeScript(const QString& path, const QByteArray& text)
{
    // Every start writes the same scripts again; an unchanged one costs a stat and a read, not a
    // synced write and a rename.
    if (!text.isEmpty() && holdsScript(path, text))
        return true;
    ensureParentDirectory(path);
    // Empty text is a failure and never replaces a script that is already installed.
    const bool written = !text.isEmpty() && AtomicFile::write(path, text, 0755);
    if (!written)
        Log::console(lcAgents, "HookInstaller",
                     QStringLiteral("Failed to write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // Also when the write failed: an older copy that lost its mode runs again.
    ::chmod(QFile::encodeName(path).constData(), 0755);
    return written;
}

// An entry without a text command gives an empty string. That matches no marker, so the removal
// code treats the entry as the user's.
QString commandOf(const QJsonValue& entry)
{
    const QJsonValue command = entry.toObject().value(QLatin1String("command"));
    return command.isString() ? command.toString() : QString();
}

// The name may stand anywhere in the command, so entries that point to a different folder or
// script of the app are still recognised. The match is case-sensitive.
bool isAppCommand(const QString& command)
{
    return command.contains(QLatin1String("vestibrook"));
}

// A missing or null "hooks" gives an empty object to fill. Any other kind of value gives nothing,
// so that the caller can stop instead of overwriting it.
std::optional<QJsonObject> hooksObject(const QJsonObject& settings, const QString& path)
{
    const QJsonValue hooks = settings.value(QLatin1String("hooks"));
    if (hooks.isUndefined() || hooks.isNull())
        return QJsonObject();
    if (!hooks.isObject()) {
        Log::console(lcAgents, "HookInstaller", QStringLiteral("Ignoring %1: \"hooks\" is not an object").arg(path));
        return std::nullopt;
    }
    return hooks.toObject();
}

bool homeFolderExists(const QString& relative)
{
    return QFileInfo(Paths::home(relative)).isDir();
}

namespace {

// Gives, for example, {"hooks": [{"command": path, "type": "command"}], "matcher": "*"}. Without a
// timeout or matchAll the member is left out, not written as null.
QJsonObject newGroup(const GroupedHookEvent& event)
{
    QJsonObject entry{{QStringLiteral("command"), event.scriptPath}, {QStringLiteral("type"), QStringLiteral("command")}};
    if (event.timeout)
        entry.insert(QStringLiteral("timeout"), *event.timeout);
    QJsonObject group{{QStringLiteral("hooks"), QJsonArray{entry}}};
    if (event.matchAll)
        group.insert(QStringLiteral("matcher"), QStringLiteral("*"));
    return group;
}

bool hasTimeout(const QJsonObject& entry, int timeout)
{
    const QJsonValue value = entry.value(QLatin1String("timeout"));
    return value.isDouble() && value.toDouble() == double(timeout) && value.toInteger() == timeout;
}

}  // namespace

// Takes out the entries whose command the callback picks. An element without a "hooks" list passes
// through unchanged, and so does a group that loses nothing, even one that was already empty.
QJsonArray withoutEntries(const QJsonArray& groups, const std::function<bool(const QString& command)>& remove)
{
    QJsonArray result;
    for (const QJsonValue& element : groups) {
        QJsonObject group = element.toObject();
        const QJsonValue entries = group.value(QLatin1String("hooks"));
        if (!element.isObject() || !entries.isArray()) {
            result.append(element);
            continue;
        }
        QJsonArray kept;
        for (const QJsonValue& entry : entries.toArray()) {
            if (!remove(commandOf(entry)))
                kept.append(entry);
        }
        if (kept.size() == entries.toArray().size()) {
            result.append(element);
        } else if (!kept.isEmpty()) {
            // A group that lost its last entry reaches neither branch and so disappears from the
            // result.
            group.insert(QStringLiteral("hooks"), kept);
            result.append(group);
        }
    }
    return result;
}

namespace {

// Gives the event's timeout to entries that have none or a different one. event.timeout must be
// set, since it is read without a check here. The command must equal the script path exactly; a
// user's wrapper around the script keeps its own timeout.
QJsonArray withTimeoutsRaised(const QJsonArray& groups, const GroupedHookEvent& event)
{
    QJsonArray result;
    for (const QJsonValue& element : groups) {
        QJsonObject group = element.toObject();
        QJsonArray entries = group.value(QLatin1String("hooks")).toArray();
        bool changed = false;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QJsonObject entry = entries.at(i).toObject();
            if (entries.at(i).isObject() && commandOf(entry) == event.scriptPath && !hasTimeout(entry, *event.timeout)) {
                entry.insert(QStringLiteral("timeout"), *event.timeout);
                // at() and toObject() gave a copy, so the entry has to be put back into the list,
                // and the list into its group below.
                entries.replace(i, entry);
                changed = true;
            }
        }
        if (changed) {
            group.insert(QStringLiteral("hooks"), entries);
            result.append(group);
        } else {
            result.append(element);
        }
    }
    return result;
}

}  // namespace

// Brings each event in the table up to date and leaves other events alone. Stale entries go first,
// then timeouts are adjusted, and a new group is added only if the script is still absent. A
// second run with the same table and rules therefore adds no duplicate.
void mergeGroupedEvents(QJsonObject& hooks, const QList<GroupedHookEvent>& table, const GroupedEventRules& rules,
                        const QString& path)
{
    for (const GroupedHookEvent& event : table) {
        const QJsonValue value = hooks.value(event.event);
        if (!value.isUndefined() && !value.isNull() && !value.isArray()) {
            Log::console(lcAgents, "HookInstaller",
                         QStringLiteral("Leaving %1 of %2 as it is: not an array").arg(event.event, path));
            continue;
        }
        // A missing or null event becomes an empty array here and gets its first group below.
        QJsonArray groups = value.toArray();
        if (rules.isStaleAppEntry) {
            // The check for an app command comes first, so a rule can never remove a user's entry
            // that does not name the app.
            groups = withoutEntries(groups, [&](const QString& command) {
                return isAppCommand(command) && rules.isStaleAppEntry(event, command);
            });
        }
        if (rules.raiseTimeouts && event.timeout)
            groups = withTimeoutsRaised(groups, event);
        // Looks at the list after the stale entries are gone: an event whose only entry was stale
        // gets a fresh one in the same pass.
        if (!hasVestibrookHook(groups, event.scriptPath))
            groups.append(newGroup(event));
        hooks.insert(event.event, groups);
    }
}

}  // namespace detail
}  // namespace HookInstaller
