/*
 * Finds an agent's executable in up to three stages, each tried only when the one before gave no
 * executable file: processes on the terminal, a fixed candidate list, the login shell. The traits
 * carry what differs between the agents. Building them already reads the settings and expands the
 * version folders, so that cost is paid even when a running process gives the answer. The stages
 * hand over plain path strings, and firstExecutablePath is the common filter that tests them on
 * disk. No state is kept between calls.
 */
#include "agents/AgentBinaryLocator.h"

#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"
#include "platform/ProcessTable.h"
#include "platform/TerminalLauncher.h"
#include "platform/TextUtil.h"
#include "platform/UserAccount.h"
#include "platform/UserNotifications.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <unistd.h>

namespace AgentBinaryLocator {

namespace {

using Clock = std::chrono::steady_clock;

// The two limits are separate, so a lookup that needs both can take their sum. The glob limit is
// only checked between file system calls; one slow folder listing can overrun it.
constexpr std::chrono::milliseconds globBudget{2000};
constexpr std::chrono::milliseconds shellTimeout{2000};

struct GlobHit {
    QString path;
    QDateTime modified;
};

// The six Node version managers' and pnpm's global folders, one level of versions each.
QStringList versionManagerPatterns(const QString& name)
{
    return {Paths::home(QStringLiteral(".nvm/versions/node/*/bin/")) + name,
            Paths::home(QStringLiteral(".fnm/node-versions/*/installation/bin/")) + name,
            Paths::home(QStringLiteral(".local/share/fnm/node-versions/*/installation/bin/")) + name,
            Paths::home(QStringLiteral(".asdf/installs/nodejs/*/bin/")) + name,
            Paths::home(QStringLiteral(".local/share/mise/installs/node/*/bin/")) + name,
            Paths::home(QStringLiteral(".local/share/pnpm/global/*/node_modules/.bin/")) + name};
}

// An override that is not an executable file counts as unset, so a stale setting lets the lookup
// go on to the usual folders instead of failing it.
std::optional<QString> readBinaryPathOverride(const QString& key)
{
    const QString path = Defaults::suite(QStringLiteral("com.vestibrook.settings"))->string(key).trimmed();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || !info.isExecutable())
        return std::nullopt;
    return path;
}

// The order is the priority: override, the two fixed folders, version folders with the newest file
// first, then the tail. A path that occurs twice keeps its earlier place.
QStringList candidateList(const QString& overrideKey, const QString& name, const QStringList& tail)
{
    QStringList paths;
    if (const auto override = readBinaryPathOverride(overrideKey))
        paths << *override;
    paths << Paths::home(QStringLiteral(".volta/bin/")) + name << Paths::home(QStringLiteral(".bun/bin/")) + name;
    paths << expandBinaryGlobs(versionManagerPatterns(name), globBudget) << tail;
    return uniqueNonEmptyPaths(paths);
}

// The date follows a symbolic link to its target. When it cannot be read, the version folder's
// date stands in, and after that the epoch, which sorts the hit behind those with later dates.
QDateTime modificationDate(const QString& candidate, const QFileInfo& entry)
{
    const QDateTime own = QFileInfo(candidate).lastModified();
    if (own.isValid())
        return own;
    return entry.lastModified().isValid() ? entry.lastModified() : QDateTime::fromSecsSinceEpoch(0);
}

QList<GlobHit> expandBinaryGlob(const QString& pattern, Clock::time_point deadline)
{
    const qsizetype star = pattern.indexOf(u'*');
    // A pattern without a star is passed on without testing that it exists; callers filter with
    // firstExecutablePath.
    if (star < 0)
        return {{pattern, QFileInfo(pattern).lastModified()}};
    if (Clock::now() >= deadline)
        return {};
    const QString prefix = pattern.left(star);
    const QString suffix = pattern.mid(star + 1);
    const QString folder = prefix.endsWith(u'/') ? prefix.chopped(1) : prefix;
    if (folder.isEmpty())
        return {};
    QList<GlobHit> hits;
    // A missing folder gives an empty list. Plain files are listed too, but drop out below because
    // nothing exists beneath them.
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
        // Hits found before the deadline are kept, so a slow disk shortens the list instead of
        // emptying it.
        if (Clock::now() >= deadline)
            break;
        const QString candidate = prefix + entry.fileName() + suffix;
        if (QFileInfo::exists(candidate))
            hits.append({candidate, modificationDate(candidate, entry)});
    }
    return hits;
}

// SHELL from the given environment wins over the account's entry, so a caller can choose the
// shell. The last resort is /bin/sh.
QString loginShell(const QProcessEnvironment& environment)
{
    const QString shell = environment.value(QStringLiteral("SHELL"));
    if (!shell.isEmpty())
        return shell;
    const std::optional<UserAccount> account = UserAccount::of(::geteuid());
    return account && !account->shell.isEmpty() ? account->shell : QStringLiteral("/bin/sh");
}

// The login shell reads the user's start-up files, which may wait on a prompt: it gets two seconds.
std::optional<QString> runLoginShell(const QProcessEnvironment& environment, const QString& command,
                                     const QString& context)
{
    const QString shell = loginShell(environment);
    ProcessRequest request(shell, {QStringLiteral("-lc"), command});
    request.environment = environment;
    request.timeout = shellTimeout;
    const ProcessResult result = ProcessRunner::run(request);
    if (!result.started) {
        Log::realtime(context + QStringLiteral(" shell failed: could not start ") + shell);
        return std::nullopt;
    }
    if (result.timedOut) {
        Log::realtime(context + QStringLiteral(" shell lookup timed out"));
        return std::nullopt;
    }
    // None means the shell did not start or ran out of time. Output that cannot be decoded becomes
    // an empty text, and the exit code is not looked at.
    return TextUtil::decodeStrict(result.standardOutput).value_or(QString());
}

// Both "/dev/pts/3" and "pts/3" come out as "pts/3", the form the process table is asked with.
QString bareTTYName(const QString& tty)
{
    return QString(tty).remove(QStringLiteral("/dev/")).trimmed();
}

}  // namespace

AgentBinaryTraits claudeBinaryTraits()
{
    const QString name = QStringLiteral("claude");
    const QStringList tail{Paths::home(QStringLiteral(".local/bin/claude")), Paths::home(QStringLiteral(".claude/local/claude")),
                           Paths::home(QStringLiteral(".npm-global/bin/claude")), QStringLiteral("/usr/local/bin/claude"),
                           QStringLiteral("/usr/bin/claude")};
    return {name, candidateList(QStringLiteral("customClaudeBinaryPath"), name, tail), {QStringLiteral(" mcp serve")},
            QStringLiteral("findClaudeBinary")};
}

AgentBinaryTraits codexBinaryTraits()
{
    const QString name = QStringLiteral("codex");
    const QStringList tail{Paths::home(QStringLiteral(".local/bin/codex")), Paths::home(QStringLiteral(".npm-global/bin/codex")),
                           QStringLiteral("/usr/local/bin/codex"), QStringLiteral("/usr/bin/codex"),
                           Paths::home(QStringLiteral(".superset/bin/codex"))};
    // The blank after "app-server" makes the marker match that whole word only. The other marker
    // has none, so it also excludes "mcp server".
    return {name, candidateList(QStringLiteral("customCodexBinaryPath"), name, tail),
            {QStringLiteral(" app-server "), QStringLiteral(" mcp serve")}, QStringLiteral("findCodexBinary")};
}

std::optional<QString> findClaudeBinary(const std::optional<QString>& tty, const QProcessEnvironment& environment)
{
    return resolveAgentExecutable(claudeBinaryTraits(), tty, environment);
}

std::optional<QString> findCodexBinary(const std::optional<QString>& tty, const QProcessEnvironment& environment)
{
    return resolveAgentExecutable(codexBinaryTraits(), tty, environment);
}

// A running agent comes first, so the same installation is used again even when the candidate list
// would prefer another. Without a tty that stage is skipped.
std::optional<QString> resolveAgentExecutable(const AgentBinaryTraits& traits, const std::optional<QString>& tty,
                                              const QProcessEnvironment& environment)
{
    if (tty) {
        if (auto running = firstExecutablePath(runningAgentExecutableCandidates(traits, *tty)))
            return running;
    }
    if (auto candidate = firstExecutablePath(traits.candidatePaths))
        return candidate;
    return firstExecutablePath(loginShellExecutableCandidates(traits, environment));
}

// The deadline is set once for all patterns, so a slow early pattern leaves less time for the
// later ones. After a timeout the hits gathered so far are still sorted and returned.
QStringList expandBinaryGlobs(const QStringList& patterns, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    QList<GlobHit> hits;
    for (const QString& pattern : patterns) {
        if (Clock::now() >= deadline) {
            Log::realtime(QStringLiteral("agent binary glob expansion timed out"));
            break;
        }
        hits << expandBinaryGlob(pattern, deadline);
    }
    // Sorting after merging lets the newest file win whichever manager it came from. Dates are
    // equal in the epoch fallback, for example; the path then keeps the order stable between runs.
    std::stable_sort(hits.begin(), hits.end(), [](const GlobHit& a, const GlobHit& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.path < b.path;
    });
    QStringList paths;
    for (const GlobHit& hit : hits)
        paths << hit.path;
    return paths;
}

// Folders can carry the executable bit too, hence the test for a file as well.
std::optional<QString> firstExecutablePath(const QStringList& paths)
{
    for (const QString& path : uniqueNonEmptyPaths(paths)) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
}

QStringList runningAgentExecutableCandidates(const AgentBinaryTraits& traits, const QString& tty)
{
    const QString name = bareTTYName(tty);
    if (name.isEmpty())
        return {};
    QStringList found;
    for (const ProcessInfo& process : ProcessTable::system()->snapshot(std::chrono::milliseconds(0))->onTerminal(name)) {
        // The markers carry their blanks; the trailing one lets a marker match at the line's end.
        const QString line = QLatin1Char(' ') + process.commandLine() + QLatin1Char(' ');
        if (std::any_of(traits.excludedArgumentMarkers.begin(), traits.excludedArgumentMarkers.end(),
                        [&](const QString& marker) { return line.contains(marker); }))
            continue;
        // An agent that is a script runs under an interpreter. For "node /usr/local/bin/codex" the
        // executable path names node and is passed over, while the argument matches. The process's
        // own path goes first, so it is preferred when both match.
        QStringList tokens = process.arguments;
        if (process.executablePath)
            tokens.prepend(*process.executablePath);
        for (const QString& token : tokens) {
            const QFileInfo info(token);
            // Relative tokens are refused because they would be resolved against this process's
            // working folder, not the agent's.
            if (token.startsWith(u'/') && info.fileName() == traits.executableName && info.isFile() && info.isExecutable())
                found << token;
        }
    }
    return found;
}

// The name is quoted because it becomes part of a shell command. Start-up files may print lines of
// their own; these stay in the list, so callers have to test each entry.
QStringList loginShellExecutableCandidates(const AgentBinaryTraits& traits, const QProcessEnvironment& environment)
{
    const auto output = runLoginShell(
        environment, QStringLiteral("which -a ") + ShellQuoting::singleQuoted(traits.executableName) + QStringLiteral(" 2>/dev/null"),
        traits.lookupContext);
    QStringList paths;
    // A shell that failed is treated like one that printed nothing: the list is empty.
    for (const QString& line : output.value_or(QString()).split(u'\n')) {
        if (!line.trimmed().isEmpty())
            paths << line.trimmed();
    }
    return paths;
}

std::optional<QString> loginShellPATH(const QProcessEnvironment& environment)
{
    const auto path = runLoginShell(environment, QStringLiteral("printf '%s' \"$PATH\""), QStringLiteral("loginShellPATH"));
    if (!path || path->trimmed().isEmpty())
        return std::nullopt;
    return path->trimmed();
}

// Compares texts, not files, so a link and its target both stay.
QStringList uniqueNonEmptyPaths(const QStringList& paths)
{
    QStringList unique;
    QSet<QString> seen;
    for (const QString& path : paths) {
        if (!path.isEmpty() && !seen.contains(path)) {
            seen.insert(path);
            unique << path;
        }
    }
    return unique;
}

void showCodexMissingNotification(const QString& installCommand, Pasteboard& pasteboard,
                                  UserNotifications& notifications)
{
    // Copying comes first because the notice's subtitle depends on whether it worked. A failed
    // copy does not stop the notice, whose body still shows the command.
    const bool copied = pasteboard.setText(installCommand);
    if (!copied)
        Log::realtime(QStringLiteral("codex-missing: the install command could not be put on the clipboard"));
    UserNotifications::Notification notice{
        .title = QStringLiteral("Codex is not installed"),
        .subtitle = copied ? QStringLiteral("Install command copied to clipboard") : QString(),
        .body = QStringLiteral("Open a terminal and paste ") + installCommand +
                QStringLiteral(" (Ctrl+Shift+V) to install, then retry from the mobile app.")};
    notifications.deliver(notice, [](const std::optional<QString>& error) {
        if (error)
            Log::realtime(QStringLiteral("codex-missing notification not shown: ") + *error);
    });
}

}  // namespace AgentBinaryLocator
