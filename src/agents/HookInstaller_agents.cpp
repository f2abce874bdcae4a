// Every agent besides Claude Code: Codex, Gemini CLI, OpenCode, Cursor, Windsurf,
// Copilot CLI, Kiro and Factory Droid.

#include "agents/HookInstaller.h"

#include "agents/HookInstallerPrivate.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

namespace HookInstaller {

// Registers the app with the coding agents other than Claude Code, each in the form that agent
// reads. The JSON installers first look for the agent's folder in the home folder, then hand an
// event table to installGroupedHooks or installFlatHooks. Both work inside the callback of
// editJSONObject, which starts from the file's current object and returns the object to store, or
// nothing to leave the file alone. Codex goes the other way and has the app's entries taken out,
// while OpenCode, Copilot CLI and Kiro get a complete file instead of a merge. No state is shared
// between the steps.
QList<GroupedHookEvent> geminiHookEvents()
{
    const QString hook = hookScriptPath();
    return {
        {QStringLiteral("SessionStart"), hook, false, 5000},
        {QStringLiteral("SessionEnd"), hook, false, 5000},
        {QStringLiteral("BeforeAgent"), hook, false, 5000},
        {QStringLiteral("AfterAgent"), hook, false, 5000},
        {QStringLiteral("BeforeTool"), geminiPermissionHookScriptPath(), false, 5000},
        {QStringLiteral("AfterTool"), hook, false, 5000},
        {QStringLiteral("PreCompress"), hook, false, 5000},
    };
}

// Built from claudeHookEvents(), so a change of script, matcher or time-out there reaches Factory
// Droid too. Of the eleven entries ten remain.
QList<GroupedHookEvent> factoryHookEvents()
{
    // The same events and scripts as Claude Code, which knows one event more (PreCompact).
    QList<GroupedHookEvent> events = claudeHookEvents();
    events.removeIf([](const GroupedHookEvent& e) { return e.event == QLatin1String("PreCompact"); });
    return events;
}

// The names become keys of the "hooks" object and must match exactly. withFlatHooks only adds, so
// an event taken off this list keeps the entry an earlier start gave it.
QStringList cursorHookEvents()
{
    return {QStringLiteral("beforeSubmitPrompt"), QStringLiteral("beforeShellExecution"),
            QStringLiteral("afterShellExecution"), QStringLiteral("beforeMCPExecution"),
            QStringLiteral("afterMCPExecution"), QStringLiteral("afterFileEdit"),
            QStringLiteral("afterAgentResponse"), QStringLiteral("afterAgentThought"),
            QStringLiteral("stop")};
}

QStringList windsurfHookEvents()
{
    return {QStringLiteral("pre_user_prompt"), QStringLiteral("pre_run_command"),
            QStringLiteral("post_run_command"), QStringLiteral("pre_write_code"),
            QStringLiteral("post_write_code"), QStringLiteral("pre_mcp_tool_use"),
            QStringLiteral("post_mcp_tool_use")};
}

// ---- Codex -----------------------------------------------------------------------------

bool disableCodexHooks()
{
    // A missing file counts as success, so no look for ~/.codex is needed first.
    const bool removed = removeVestibrookHooks(Paths::home(QStringLiteral(".codex/hooks.json")));
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Codex hooks disabled; using JSONL watcher"));
    return removed;
}

// ---- Agents with grouped hooks ---------------------------------------------------------

namespace {

// Reads, merges and writes one agent's grouped hooks; false when the file was left alone.
bool installGroupedHooks(const QString& path, const QList<GroupedHookEvent>& table,
                         const detail::GroupedEventRules& rules)
{
    // The callback may run more than once when the file changes in between, so it derives
    // everything from `original` and keeps nothing from an earlier run.
    return editJSONObject(path, true, [&](const QJsonObject& original) -> std::optional<QJsonObject> {
        auto hooks = detail::hooksObject(original, path);
        // Returning nothing makes editJSONObject give false, so an unusable "hooks" member fails
        // the step and the file stays untouched.
        if (!hooks)
            return std::nullopt;
        detail::mergeGroupedEvents(*hooks, table, rules, path);
        // Starting from a copy keeps the agent's other settings. When the merge changed nothing,
        // the result equals `original` and no write follows.
        QJsonObject settings = original;
        settings.insert(QStringLiteral("hooks"), *hooks);
        return settings;
    });
}

// Earlier installations ran the generic hook.sh for BeforeTool, which has a script of its own.
bool isGenericHookForBeforeTool(const GroupedHookEvent& event, const QString& command)
{
    // The second test spares the event's own script, whose name may contain "hook.sh" as well: a
    // command ending in "/hook.sh" is stale, one ending in "/gemini-perm-hook.sh" is not.
    return event.event == QLatin1String("BeforeTool") && command.contains(QLatin1String("hook.sh")) &&
           !command.contains(QLatin1String("gemini-perm"));
}

}  // namespace

bool installGeminiHooks()
{
    // Without the folder the step succeeds and creates nothing, so installAll does not count an
    // absent agent as a failure.
    if (!detail::homeFolderExists(QStringLiteral(".gemini")))
        return true;
    detail::GroupedEventRules rules;
    // raiseTimeouts stays false here, so an entry that already runs the right script keeps the
    // time-out it has.
    rules.isStaleAppEntry = isGenericHookForBeforeTool;
    if (!installGroupedHooks(Paths::home(QStringLiteral(".gemini/settings.json")), geminiHookEvents(), rules))
        return false;
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Gemini CLI hooks registered"));
    return true;
}

bool installFactoryDroidHooks()
{
    if (!detail::homeFolderExists(QStringLiteral(".factory")))
        return true;
    detail::GroupedEventRules rules;
    // Brings entries from earlier starts to the table's values, for example 3600 for PreToolUse.
    rules.raiseTimeouts = true;
    if (!installGroupedHooks(Paths::home(QStringLiteral(".factory/settings.json")), factoryHookEvents(), rules))
        return false;
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Factory Droid hooks registered"));
    return true;
}

// ---- Agents with flat hooks ------------------------------------------------------------

namespace {

// Computes the new settings without touching the file; `path` serves the log lines only.
std::optional<QJsonObject> withFlatHooks(const QJsonObject& original, const QString& path, const QStringList& events,
                                         bool withVersion)
{
    auto hooks = detail::hooksObject(original, path);
    if (!hooks)
        return std::nullopt;
    const QString hook = hookScriptPath();
    for (const QString& event : events) {
        const QJsonValue value = hooks->value(event);
        // Absent and null both count as an empty list. Any other type would become an empty array
        // in toArray() and be overwritten by the insert below, so the event is skipped and the
        // remaining ones still get their entry.
        if (!value.isUndefined() && !value.isNull() && !value.isArray()) {
            Log::console(lcAgents, "HookInstaller",
                         QStringLiteral("Leaving %1 of %2 as it is: not an array").arg(event, path));
            continue;
        }
        QJsonArray entries = value.toArray();
        // Any command of the app counts, not just the current hook path. This keeps a second start
        // from adding a duplicate.
        const bool present = std::any_of(entries.begin(), entries.end(), [](const QJsonValue& entry) {
            return detail::isAppCommand(detail::commandOf(entry));
        });
        if (present)
            continue;
        entries.append(QJsonObject{{QStringLiteral("command"), hook}});
        // `entries` is a copy of the stored array, so the addition takes effect only through this
        // insert. Entries of the user keep their place ahead of the app's.
        hooks->insert(event, entries);
    }
    QJsonObject settings = original;
    settings.insert(QStringLiteral("hooks"), *hooks);
    // A version already in the file stays whatever its value; 1 is written only when the member is
    // absent.
    if (withVersion && !settings.contains(QLatin1String("version")))
        settings.insert(QStringLiteral("version"), 1);
    return settings;
}

bool installFlatHooks(const QString& path, const QStringList& events, bool withVersion)
{
    return editJSONObject(path, true, [&](const QJsonObject& original) {
        return withFlatHooks(original, path, events, withVersion);
    });
}

}  // namespace

bool installCursorHooks()
{
    if (!detail::homeFolderExists(QStringLiteral(".cursor")))
        return true;
    if (!installFlatHooks(Paths::home(QStringLiteral(".cursor/hooks.json")), cursorHookEvents(), true))
        return false;
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Cursor hooks registered"));
    return true;
}

bool installWindsurfHooks()
{
    if (!detail::homeFolderExists(QStringLiteral(".codeium")))
        return true;
    // The file gets no "version" member, unlike Cursor's.
    if (!installFlatHooks(Paths::home(QStringLiteral(".codeium/hooks.json")), windsurfHookEvents(), false))
        return false;
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Windsurf hooks registered"));
    return true;
}

// ---- Plug-in and script files ----------------------------------------------------------

bool installOpenCodePlugin()
{
    // There is no look for an installed OpenCode: the plug-in folder is made when missing.
    const QString path = openCodePluginPath();
    ensureParentDirectory(path);
    const QByteArray text = scriptText(QStringLiteral("vestibrook.js"));
    // The order of the tests matters: an empty text fails before the file is touched, a file that
    // already matches in content and mode is not written again, and only then does the atomic
    // write run.
    if (text.isEmpty() || (!detail::holdsScript(path, text) && !AtomicFile::write(path, text, 0755))) {
        Log::console(lcAgents, "HookInstaller", QStringLiteral("Failed to write OpenCode plugin: %1")
                                          .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    Log::console(lcAgents, "HookInstaller", QStringLiteral("OpenCode plugin registered at %1").arg(path));
    return true;
}

bool installCopilotShim()
{
    if (!detail::writeScript(copilotHookScriptPath(), scriptText(QStringLiteral("copilot-hook.sh"))))
        return false;
    // Runs whether or not Copilot CLI is there, and does no harm when the folder exists. The
    // result is ignored, so only the script decides whether the step succeeded.
    QDir().mkpath(Paths::home(QStringLiteral(".copilot/session-state")));
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Copilot CLI hook shim registered"));
    return true;
}

bool installKiroHook()
{
    if (!detail::homeFolderExists(QStringLiteral(".kiro")))
        return true;
    // The file belongs to the app as a whole: nothing is merged, and differing content is replaced
    // at the next start.
    if (!detail::writeScript(kiroHookFilePath(), scriptText(QStringLiteral("vestibrook.kiro.hook"))))
        return false;
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Kiro hook registered"));
    return true;
}

}  // namespace HookInstaller
