/*
 * Works out which terminal an agent session runs in, and which terminals agents occupy, from
 * process listings. findTTYDirect goes from the strongest evidence to the weakest: the session id
 * in a command line, then the session file held open, then, if allowed, the working directory,
 * where breakTie decides between several terminals. That search, the project queries and the sweep
 * in runningAgentTerminals all recognise agents through isAgentCLIProcess, fed with the names from
 * agentProcessNames. No state is kept here; the caller passes in the ProcessTable.
 */
#include "terminal/AgentTerminals.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"

#include <QMap>

#include <algorithm>
#include <functional>

#include <unistd.h>

namespace AgentTerminals {

namespace {

void log(const QString& message)
{
    Log::console(lcTerminal, "Vestibrook", message);
}

/// The user's own agent processes that have a terminal, in pid order.
QList<ProcessInfo> agentProcesses(const ProcessSnapshot& snapshot, const QSet<QString>& names, const QString& lowerHint)
{
    const uid_t ownUid = ::geteuid();
    QList<ProcessInfo> found;
    for (const ProcessInfo& process : snapshot.processes) {
        // Requiring a terminal here is what lets the code that receives these processes
        // dereference tty without a check.
        if (process.uid == ownUid && process.tty && isAgentCLIProcess(process.commandLine(), names, lowerHint))
            found << process;
    }
    return found;
}

QString pidText(const ProcessInfo& process)
{
    return QString::number(process.pid);
}

/// The process named `program` that holds the session file open. Only those processes'
/// descriptors are read: walking every process's would cost the whole machine's.
std::optional<QString> ttyHoldingFile(ProcessTable& table, const ProcessSnapshot& terminals, const QString& file,
                                      const QString& program)
{
    QList<pid_t> named;
    // Compares the process's own name and not its command line, so this step does not depend on
    // the candidates findTTYDirect has already filtered.
    for (const ProcessInfo& process : terminals.processes)
        if (process.uid == ::geteuid() && process.name.toLower() == program && process.tty)
            named << process.pid;
    const QList<pid_t> holders = table.processesWithFileOpen(file, named);
    // The pids asked about came from this same snapshot, so the holder is looked up in it without
    // a check. If several processes hold the file, the first one reported wins.
    return holders.isEmpty() ? std::nullopt : terminals.find(holders.first())->tty;
}

// An agent process paired with its standardised working directory. isExact is the same throughout
// one list from cwdMatches, so findByWorkingDirectory reads it from the first element alone.
struct CwdMatch {
    ProcessInfo process;
    QString cwd;
    bool isExact = false;
};

/// Agents working in the project directory: the exact ones, else those below it (never below
/// the home folder or the root, where every process would be).
QList<CwdMatch> cwdMatches(ProcessTable& table, const QList<ProcessInfo>& candidates, const QString& project)
{
    const bool descendantsAllowed = project != ScreenMatching::standardisedPath(Paths::home()) && project != u'/';
    QList<CwdMatch> exact;
    QList<CwdMatch> below;
    for (const ProcessInfo& candidate : candidates) {
        const auto cwd = processWorkingDirectory(table, candidate.pid);
        if (!cwd)
            continue;
        const QString& directory = *cwd;
        // The added slash keeps siblings out: for the project /srv/app, /srv/app/web counts as
        // below it but /srv/app2 does not.
        if (directory == project)
            exact << CwdMatch{candidate, directory, true};
        else if (descendantsAllowed && directory.startsWith(project + u'/'))
            below << CwdMatch{candidate, directory, false};
    }
    return exact.isEmpty() ? below : exact;
}

// Groups by terminal so that ambiguity is judged by terminals, not processes: two agents on one
// terminal still make a single group and a clear answer.
QMap<QString, QList<CwdMatch>> byTerminal(const QList<CwdMatch>& matches)
{
    QMap<QString, QList<CwdMatch>> groups;
    for (const CwdMatch& match : matches)
        groups[*match.process.tty] << match;
    return groups;
}

QString joined(const QList<CwdMatch>& matches, const std::function<QString(const CwdMatch&)>& describe)
{
    QStringList parts;
    for (const CwdMatch& match : matches)
        parts << describe(match);
    return parts.join(u',');
}

/// Several terminals work in the project: the one whose agent holds the session file open, else
/// the only one left once agents started by another match are set aside.
std::optional<QString> breakTie(ProcessTable& table, const QList<CwdMatch>& matches, const SessionLookup& lookup)
{
    const QString file = lookup.sessionFile.value_or(QString());
    if (!file.isEmpty()) {
        // An open session file is direct evidence, so it is tried before the parent filter, which
        // only infers. The first match holding the file decides.
        for (const CwdMatch& match : matches) {
            if (table.openFiles(match.process.pid).contains(file)) {
                log(QStringLiteral("TTY disambiguated by rollout lsof: pid=%1 tty=%2 sessionFile=%3")
                        .arg(pidText(match.process), *match.process.tty, file));
                return match.process.tty;
            }
        }
    }
    // Drops each match whose direct parent is also a match. If pid 100 on one terminal started pid
    // 200 on another, 200 is set aside and the terminal of 100 remains. Only the immediate parent
    // is looked at, so an agent started through a shell in between is kept.
    QSet<pid_t> chosen;
    for (const CwdMatch& match : matches)
        chosen.insert(match.process.pid);
    QList<CwdMatch> parents;
    std::copy_if(matches.begin(), matches.end(), std::back_inserter(parents),
                 [&](const CwdMatch& match) { return !chosen.contains(match.process.ppid); });
    const auto groups = byTerminal(parents);
    if (groups.size() == 1) {
        log(QStringLiteral("TTY disambiguated by parent-process filter: pids=%1 tty=%2")
                .arg(joined(parents, [](const CwdMatch& m) { return pidText(m.process); }), groups.firstKey()));
        return groups.firstKey();
    }
    return std::nullopt;
}

// Needs a projectPath that is set, which findTTYDirect checks first. reported becomes true only
// after the ambiguity message, so that the caller does not add its general "no match" line; when
// no directory matched it stays false and that line follows.
std::optional<QString> findByWorkingDirectory(ProcessTable& table, const QList<ProcessInfo>& candidates,
                                              const SessionLookup& lookup, bool& reported)
{
    const QString project = ScreenMatching::standardisedPath(*lookup.projectPath);
    const QList<CwdMatch> matches = cwdMatches(table, candidates, project);
    const QString label = !matches.isEmpty() && matches.first().isExact ? QStringLiteral("exact")
                                                                        : QStringLiteral("descendant");
    const auto groups = byTerminal(matches);
    if (groups.size() == 1) {
        log(QStringLiteral("TTY matched by cwd (%1): pids=%2 tty=%3 cwd=%4 projectPath=%5")
                .arg(label, joined(matches, [](const CwdMatch& m) { return pidText(m.process); }), groups.firstKey(),
                     matches.first().cwd, *lookup.projectPath));
        return groups.firstKey();
    }
    if (groups.isEmpty()) {
        if (!candidates.isEmpty()) {
            QStringList scanned;
            for (const ProcessInfo& candidate : candidates)
                scanned << pidText(candidate) + u':' + *candidate.tty;
            log(QStringLiteral("findTTYDirect: cwd path produced no match sessionId=%1 projectPath=%2 candidatesScanned=%3")
                    .arg(lookup.sessionId, *lookup.projectPath, scanned.join(u',')));
        }
        return std::nullopt;
    }
    // Several terminals match from here on. If the tie cannot be broken the answer is none, since
    // picking one could attach the session to the wrong terminal.
    if (const auto tty = breakTie(table, matches, lookup))
        return tty;
    reported = true;
    log(QStringLiteral("findTTYDirect: ambiguous cwd match (%1) for sessionId=%2 projectPath=%3 sessionFile=%4 matches=%5")
            .arg(label, lookup.sessionId, *lookup.projectPath, lookup.sessionFile.value_or(QStringLiteral("nil")),
                 joined(matches, [](const CwdMatch& m) -> QString { return pidText(m.process) + u':' + *m.process.tty + u':' + m.cwd; })));
    return std::nullopt;
}

}  // namespace

// The hint is searched for the agent's name, so "Claude Code" works as well as "claude". "node" is
// listed for Codex because its command line can run under that interpreter; isAgentCLIProcess then
// has to tell such processes from other node programs.
QSet<QString> agentProcessNames(const std::optional<QString>& hint)
{
    const QString lower = hint.value_or(QString()).toLower();
    if (lower.contains(u"claude"))
        return {QStringLiteral("claude")};
    if (lower.contains(u"codex"))
        return {QStringLiteral("codex"), QStringLiteral("node")};
    if (lower.contains(u"gemini"))
        return {QStringLiteral("gemini"), QStringLiteral("gemini-cli")};
    return {QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("node"), QStringLiteral("gemini"),
            QStringLiteral("gemini-cli")};
}

bool isAgentCLIProcess(const QString& commandLine, const QSet<QString>& names, const QString& lowerHint)
{
    // The first word of the command line, without its directories: "/usr/bin/node /opt/bin/codex
    // resume" gives "node". With a Codex hint that line passes the name test and is then accepted
    // for containing "/bin/codex".
    const QString executable = commandLine.section(u' ', 0, 0, QString::SectionSkipEmpty).section(u'/', -1).toLower();
    if (!names.contains(executable))
        return false;
    const QString lower = commandLine.toLower();
    // Tested before the agent rules, so an MCP server is refused even when its executable is the
    // agent itself.
    if (lower.contains(u" mcp serve"))
        return false;
    const auto mentions = [&](std::initializer_list<const char16_t*> needles) {
        return std::any_of(needles.begin(), needles.end(),
                           [&](const char16_t* needle) { return lower.contains(QStringView(needle)); });
    };
    // A node process that mentions none of these paths is some other program and is refused.
    if (lowerHint.contains(u"codex"))
        return executable == u"codex" || mentions({u"/bin/codex", u"@openai/codex", u"/.superset/bin/codex"});
    if (lowerHint.contains(u"claude"))
        return executable == u"claude" || mentions({u"/bin/claude", u"/.local/bin/claude"});
    // With no hint, or one naming neither Codex nor Claude, the executable name alone decides.
    return true;
}

std::optional<QString> processWorkingDirectory(ProcessTable& table, pid_t pid)
{
    if (const auto cwd = table.workingDirectory(pid))
        return ScreenMatching::standardisedPath(*cwd);
    const auto environment = table.environment(pid);
    // An unreadable environment and a blank PWD are treated alike, as no directory known.
    const QString pwd = environment ? environment->value(QStringLiteral("PWD")).trimmed() : QString();
    return pwd.isEmpty() ? std::nullopt : std::optional(ScreenMatching::standardisedPath(pwd));
}

bool processWorksInProject(ProcessTable& table, pid_t pid, const std::optional<QString>& projectPath)
{
    // Without a project there is nothing to compare, so the caller's other conditions decide
    // alone.
    if (!projectPath || projectPath->isEmpty())
        return true;
    const QString project = ScreenMatching::standardisedPath(*projectPath);
    const bool descendantsAllowed = project != ScreenMatching::standardisedPath(Paths::home()) && project != u'/';
    // A process whose directory cannot be found out does not count as working in the project. The
    // rule for directories below it is the one cwdMatches applies, so a change to either belongs
    // in both.
    const auto cwd = processWorkingDirectory(table, pid);
    return cwd && (*cwd == project || (descendantsAllowed && cwd->startsWith(project + u'/')));
}

bool ttyRunsAgentInProject(ProcessTable& table, const QString& tty, const std::optional<QString>& projectPath,
                           const std::optional<QString>& agent)
{
    // Both spellings of a terminal are reduced to the short one, "/dev/pts/3" to "pts/3", before
    // the lookup. An empty name, or "/dev/" alone, leaves nothing to look up.
    QString device = tty;
    device.remove(QLatin1String("/dev/"));
    if (device.isEmpty())
        return false;
    const QSet<QString> names = agentProcessNames(agent);
    const QString hint = agent.value_or(QString()).toLower();
    const auto terminals = table.terminalProcesses();
    const uid_t ownUid = ::geteuid();
    for (const ProcessInfo& process : terminals->onTerminal(device)) {
        // The working directory is asked for last, so it is looked up only for processes already
        // known to be this user's agents.
        if (process.uid == ownUid && isAgentCLIProcess(process.commandLine(), names, hint)
            && processWorksInProject(table, process.pid, projectPath))
            return true;
    }
    return false;
}

QStringList agentTerminalsInProject(ProcessTable& table, const QString& projectPath, const std::optional<QString>& agent)
{
    const auto listing = table.terminalProcesses();
    QStringList terminals;
    for (const ProcessInfo& process : agentProcesses(*listing, agentProcessNames(agent), agent.value_or(QString()).toLower())) {
        // Checking the list first saves a directory lookup for terminals already found. A terminal
        // whose first agent works elsewhere can still be added by a later agent on it.
        if (!terminals.contains(*process.tty) && processWorksInProject(table, process.pid, projectPath))
            terminals << *process.tty;
    }
    return terminals;
}

bool ttyRunsClaude(ProcessTable& table, const QString& tty)
{
    QString device = tty;
    device.remove(QLatin1String("/dev/"));
    if (device.isEmpty())
        return false;
    const auto terminals = table.terminalProcesses();
    for (const ProcessInfo& process : terminals->onTerminal(device)) {
        // The whole command line is searched, not just the executable, so a wrapper script with
        // "claude" in its path or arguments counts too.
        const QString line = process.commandLine().toLower();
        if (line.contains(u"claude") && !line.contains(u" mcp serve"))
            return true;
    }
    return false;
}

std::optional<QString> findTTYDirect(ProcessTable& table, const SessionLookup& lookup)
{
    const QString hint = lookup.agent.value_or(QString()).toLower();
    const auto terminals = table.terminalProcesses(std::chrono::milliseconds(0));
    const QList<ProcessInfo> candidates = agentProcesses(*terminals, agentProcessNames(lookup.agent), hint);

    for (const ProcessInfo& candidate : candidates) {
        // Every string contains the empty string, so without the first test an empty session id
        // would match the first candidate.
        if (!lookup.sessionId.isEmpty() && candidate.commandLine().contains(lookup.sessionId)) {
            log(QStringLiteral("TTY matched by sessionId in args: pid=%1 tty=%2").arg(pidText(candidate), *candidate.tty));
            return candidate.tty;
        }
    }
    const QString file = lookup.sessionFile.value_or(QString());
    // Any other agent leaves the program empty, which skips the open-file step and goes on to the
    // working directory.
    const QString program = hint.contains(u"codex") ? QStringLiteral("codex")
                                                    : (hint.contains(u"claude") ? QStringLiteral("claude") : QString());
    if (!program.isEmpty() && !file.isEmpty()) {
        if (const auto tty = ttyHoldingFile(table, *terminals, file, program))
            return tty;
    }
    bool reported = false;
    if (lookup.allowCwdMatch && lookup.projectPath && !lookup.projectPath->isEmpty()) {
        if (const auto tty = findByWorkingDirectory(table, candidates, lookup, reported))
            return tty;
    }
    if (!reported)
        log(QStringLiteral("findTTYDirect: no match for sessionId=%1 agent=%2 projectPath=%3 among %4 candidates")
                .arg(lookup.sessionId, lookup.agent.value_or(QStringLiteral("unknown")),
                     lookup.projectPath.value_or(QStringLiteral("nil")))
                .arg(candidates.size()));
    return std::nullopt;
}

QList<SweptTerminal> runningAgentTerminals(ProcessTable& table, bool includeEveryTerminal)
{
    const auto listing = table.terminalProcesses();
    const uid_t ownUid = ::geteuid();
    const QString claude = QStringLiteral("claude");
    const QString codex = QStringLiteral("codex");
    const QSet<QString> claudeNames = agentProcessNames(claude);
    const QSet<QString> codexNames = agentProcessNames(codex);
    QSet<QString> seen;
    QList<SweptTerminal> terminals;
    // These pointers refer to elements of the listing, which stays alive until the function
    // returns.
    QList<const ProcessInfo*> firstOfTerminal;
    QSet<QString> terminalsSeen;
    // The key joins terminal and agent, so the first process of each pair supplies the entry and
    // its directory, and one terminal may appear once per agent. The caller must have checked that
    // the process has a terminal.
    const auto add = [&](const ProcessInfo& process, const QString& agent) {
        if (seen.contains(*process.tty + u'|' + agent))
            return;
        seen.insert(*process.tty + u'|' + agent);
        // Asks the table directly, without the PWD fallback of processWorkingDirectory, so an
        // entry may carry no directory.
        terminals << SweptTerminal{*process.tty, agent, table.workingDirectory(process.pid)};
    };
    for (const ProcessInfo& process : listing->processes) {
        if (process.uid != ownUid || !process.tty)
            continue;
        // Noted before the agent tests, so that terminals running only a shell or another program
        // are remembered for the last step.
        if (!terminalsSeen.contains(*process.tty)) {
            terminalsSeen.insert(*process.tty);
            firstOfTerminal << &process;
        }
        const QString commandLine = process.commandLine();
        // Claude is tried first and the second test is an else, so one process yields at most one
        // entry in this loop.
        if (isAgentCLIProcess(commandLine, claudeNames, claude))
            add(process, claude);
        else if (isAgentCLIProcess(commandLine, codexNames, codex))
            add(process, codex);
    }
    // Runs after the sweep so that a real Codex process has already claimed its terminal's "codex"
    // entry with its own directory; add then skips that terminal. Run earlier, the terminal's
    // first process, perhaps a shell, would have supplied the directory instead.
    if (includeEveryTerminal) {
        for (const ProcessInfo* process : std::as_const(firstOfTerminal))
            add(*process, codex);
    }
    return terminals;
}

}  // namespace AgentTerminals
