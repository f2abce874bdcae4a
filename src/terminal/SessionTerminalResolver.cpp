/*
 * Finds the terminal of an agent session by trying signs in a fixed order and returning the first
 * that holds. The working directory is settled first, since later steps use it to find or check a
 * terminal. Then come terminals opened for Claude, the hosted-session checks, the recorded tty,
 * the permission hooks' log, Claude's own agent list and the process table, with a match by
 * directory alone allowed last and under conditions. Session rows, records and logging reach the
 * class through callbacks in its dependencies. Apart from those it keeps no state between calls.
 */
#include "terminal/SessionTerminalResolver.h"

#include "platform/Paths.h"
#include "terminal/AgentTerminals.h"
#include "terminal/SessionFiles.h"
#include "terminal/SessionTTYDiscovery.h"
#include "terminal/TerminalInjectorSupport.h"

#include "platform/Clock.h"
#include "platform/FileWindow.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/SoftAssert.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace {

using KnownSession = SessionTerminalResolver::KnownSession;
using TerminalInjectorSupport::orNil;

bool contains(const std::optional<QString>& agent, QLatin1String word)
{
    // Matches part of the name, so "Claude Code" counts as "claude"; an absent name contains
    // neither agent's word.
    return agent.value_or(QString()).toLower().contains(word);
}

QString agentText(const std::optional<QString>& agent)
{
    return agent.value_or(QStringLiteral("unknown"));
}

/// One directory inside the other, on whole path components.
bool nestedPaths(const QString& a, const QString& b)
{
    // The added slash keeps siblings apart: /w/app and /w/app/src are nested, /w/app and /w/app2
    // are not.
    return a == b || a.startsWith(b + u'/') || b.startsWith(a + u'/');
}

std::optional<QDateTime> parseISO8601Date(const std::optional<QString>& text)
{
    const QString trimmed = text.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    return date.isValid() ? std::optional(date) : std::nullopt;
}

QDateTime latestRowActivityDate(const KnownSession& row)
{
    // Starts from the epoch, so a row without a readable time looks idle for decades and fails the
    // recency checks instead of passing for recent.
    QDateTime latest = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    for (const auto& text : {row.lastUserMessageTime, row.updatedAt, row.lastModified})
        if (const auto date = parseISO8601Date(text); date && *date > latest)
            latest = *date;
    return latest;
}

bool isLiveState(const QString& state)
{
    // States other than these three count as idle, and then the time of the last activity decides.
    const QString lower = state.toLower();
    return lower == u"active" || lower == u"permission" || lower == u"compacting";
}

// A session that finished its turn a short while ago is most likely still open in its terminal,
// waiting for the next prompt: it shares the folder as much as a working one does.
bool isOtherLiveSessionInProject(const KnownSession& row, const QString& sessionId, const QString& agentKey, const QString& project,
                                 const QDateTime& now)
{
    if (row.sessionId == sessionId)
        return false;
    // An idle row still counts while its last activity is at most idleFallbackSeconds old.
    if (!isLiveState(row.state) && latestRowActivityDate(row).secsTo(now) > SessionTerminalResolver::idleFallbackSeconds)
        return false;
    const QString rowAgent = row.agentType.toLower();
    // Either name may contain the other, so "claude" and "claude code" are the same agent. An
    // empty name on either side matches too: an unnamed row is counted as a possible rival rather
    // than overlooked.
    if (!agentKey.isEmpty() && !rowAgent.contains(agentKey) && !agentKey.contains(rowAgent))
        return false;
    const QString path = row.projectPath.value_or(QString()).trimmed();
    // The project must already be standardised by the caller; the row's path is brought to the
    // same form here. A row without a path cannot be placed in the folder and is left out.
    return !path.isEmpty() && Paths::standardized(path) == project;
}

}  // namespace

SessionTerminalResolver::Dependencies SessionTerminalResolver::Dependencies::system()
{
    // Sets the parts that come from the platform. The callbacks knownSessions,
    // openedClaudeTerminal, claudeTerminalUsed and recordedTTY are not set here, and isComplete
    // requires them.
    Dependencies deps;
    deps.processes = ProcessTable::system();
    deps.discovery = std::make_shared<SessionTTYDiscovery>(SessionTTYDiscovery::Dependencies::system());
    deps.clock = Clock::system();
    deps.log = [](const QString& line) { Log::console(lcTerminal, "Vestibrook", line); };
    deps.hookLogPath = Paths::runtimeFile(QStringLiteral("vestibrook-permhook.log"));
    return deps;
}

bool SessionTerminalResolver::Dependencies::isComplete() const
{
    // The hook log's path is left out because it is optional: without it, ttyFromPermissionHookLog
    // simply finds nothing.
    return processes && discovery && clock && knownSessions && openedClaudeTerminal && claudeTerminalUsed &&
           recordedTTY && log;
}

SessionTerminalResolver::SessionTerminalResolver(Dependencies dependencies) : m_deps(std::move(dependencies))
{
    // The methods call these callbacks without testing them again, and calling an empty
    // std::function throws.
    VB_ASSERT(m_deps.isComplete(), return);
}

void SessionTerminalResolver::log(const QString& line) const
{
    m_deps.log(line);
}

QString SessionTerminalResolver::normalizedTTYPath(const QString& tty)
{
    // Gives both spellings one form for comparing: "ttys003" becomes "/dev/ttys003", a full path
    // stays as it is, and blank text stays empty instead of becoming a bare "/dev/".
    const QString trimmed = tty.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("/dev/")))
        return trimmed;
    return QStringLiteral("/dev/") + trimmed;
}

std::optional<QString> SessionTerminalResolver::hookLogValue(const QString& line, const QString& key)
{
    const qsizetype at = line.indexOf(key);
    if (at < 0)
        return std::nullopt;
    // The key includes its equals sign: with "tty=", the line "tty=ttys003 pane=p1" gives
    // "ttys003". The word "none" is read as no value, which lets the caller go on to another key.
    const QString word = line.mid(at + key.size()).section(QRegularExpression(QStringLiteral("\\s+")), 0, 0, QString::SectionSkipEmpty);
    if (word.isEmpty() || word == u"none")
        return std::nullopt;
    return word;
}

// ── Working directory ─────────────────────────────────────────────────────────────────────────

std::optional<QString> SessionTerminalResolver::resolveSessionContext(const QString& sessionId, const std::optional<QString>& cwd,
                                                                      const std::optional<QString>& agent)
{
    std::optional<QString> rowPath;
    // The first row with this id supplies the path; it may be absent.
    for (const KnownSession& row : m_deps.knownSessions())
        if (row.sessionId == sessionId) {
            rowPath = row.projectPath;
            break;
        }
    const bool claude = contains(agent, QLatin1String("claude"));
    QList<std::optional<QString>> candidates;
    // For Claude the known row comes before the requested directory, and the transcript's last
    // directory is a third choice. Other agents take the requested directory first.
    if (claude)
        candidates << rowPath << cwd << SessionFiles::claudeTranscriptCwd(sessionId);
    else
        candidates << cwd << rowPath;
    // The first pass accepts only directories that exist, so a lower candidate on disk beats a
    // higher one that is gone.
    for (const auto& candidate : candidates)
        if (const auto sanitized = SessionFiles::sanitizedSessionProjectPath(candidate, agent, true))
            return sanitized;
    // With no candidate on disk, the first one that is not blank is returned although it does not
    // exist, except a Claude transcript folder, which is no project. If the row's path and the
    // requested one are both gone, Claude gets the row's path.
    for (const auto& candidate : candidates) {
        const QString trimmed = candidate.value_or(QString()).trimmed();
        if (trimmed.isEmpty())
            continue;
        const QString path = Paths::standardized(trimmed);
        if (!(claude && path.contains(QLatin1String("/.claude/projects/"))))
            return path;
    }
    return std::nullopt;
}

// ── Terminals the app opened for Claude ───────────────────────────────────────────────────────

std::optional<QString> SessionTerminalResolver::claudeInteractiveTerminalTTY(const QString& sessionId, const std::optional<QString>& cwd,
                                                                             const std::optional<QString>& agent)
{
    if (!contains(agent, QLatin1String("claude")))
        return std::nullopt;
    // A copy of the record: the process probe below runs without the owner's lock.
    const auto opened = m_deps.openedClaudeTerminal(sessionId);
    // The record may outlive the program it describes, and a tty name is reused after its terminal
    // closes, so Claude must be running there now.
    if (!opened || !AgentTerminals::ttyRunsClaude(*m_deps.processes, opened->tty))
        return std::nullopt;
    // Checked only when both directories are known. Nesting is enough, because a session may have
    // moved into a subfolder of the project or been opened above it.
    if (cwd && opened->projectPath && !nestedPaths(Paths::standardized(*cwd), *opened->projectPath))
        return std::nullopt;
    // Reported after both checks, so a rejected record is not marked as used.
    m_deps.claudeTerminalUsed(sessionId);
    return opened->tty;
}

// ── The terminal the session model recorded ───────────────────────────────────────────────────

std::optional<QString> SessionTerminalResolver::findTTYDirect(const QString& lookupId, const std::optional<QString>& project,
                                                              const std::optional<QString>& agent,
                                                              const std::optional<QString>& sessionFile, bool allowCwdMatch)
{
    return AgentTerminals::findTTYDirect(*m_deps.processes, {lookupId, project, agent, sessionFile, allowCwdMatch});
}

bool SessionTerminalResolver::validateCodexCachedTTY(const QString& tty, const QString& sessionId, const std::optional<QString>& cwd,
                                                     const std::optional<QString>& agent)
{
    const auto codex = SessionFiles::resolveCodexSession(sessionId, m_deps.log);
    const QString wanted = normalizedTTYPath(tty);
    // The directory from the session's own rollout takes precedence over the one the caller
    // supplied.
    const std::optional<QString> directory = codex.cwd ? codex.cwd : cwd;
    // The strict lookup goes without a match by directory. If it finds nothing or another
    // terminal, the looser lookup may still confirm the recorded tty, but it has to arrive at that
    // same tty; it cannot put a different one in its place.
    const auto strict = findTTYDirect(codex.sessionId, directory, agent, codex.rolloutPath, false);
    if (strict && normalizedTTYPath(*strict) == wanted)
        return true;
    const auto loose = findTTYDirect(codex.sessionId, directory, agent, codex.rolloutPath, true);
    if (!loose || normalizedTTYPath(*loose) != wanted)
        return false;
    log(QStringLiteral("codex cwd-anchored TTY validation accepted sid=%1 tty=%2 cwd=%3").arg(sessionId, tty, orNil(directory)));
    return true;
}

bool SessionTerminalResolver::validateClaudeCachedTTY(const QString& tty, const QString& sessionId, const std::optional<QString>& cwd,
                                                      const std::optional<QString>& agent)
{
    const QString wanted = normalizedTTYPath(tty);
    const QString fullId = SessionFiles::resolveClaudeSessionId(sessionId, m_deps.log);
    const auto transcript = SessionFiles::claudeTranscriptPath(sessionId);
    // A strict match outweighs the record: the same tty confirms it at once, another one refutes
    // it whatever the transcript's age.
    if (const auto strict = findTTYDirect(fullId, cwd, agent, transcript, false)) {
        if (normalizedTTYPath(*strict) == wanted)
            return true;
        log(QStringLiteral("Claude cached TTY validation rejected sid=%1 reason=strictMismatch cached=%2 strict=%3")
                .arg(sessionId, tty, *strict));
        return false;
    }
    const QDateTime modified = transcript ? QFileInfo(*transcript).lastModified() : QDateTime();
    // No strict match and no dated transcript leaves nothing that speaks against the record, so it
    // is kept.
    if (!modified.isValid())
        return true;
    const qint64 age = modified.secsTo(m_deps.clock->now());
    // Without a strict match the transcript's age decides: written less than
    // staleTranscriptSeconds ago, the session is taken to be still in its terminal; at exactly
    // that age the record is refused.
    if (age < staleTranscriptSeconds)
        return true;
    log(QStringLiteral("Claude cached TTY validation rejected sid=%1 reason=staleTranscript age=%2 tty=%3").arg(sessionId).arg(age).arg(tty));
    return false;
}

std::optional<QString> SessionTerminalResolver::resolveFromRecordedTTY(const QString& sessionId, const std::optional<QString>& resolved,
                                                                       const std::optional<QString>& agent)
{
    const auto recorded = m_deps.recordedTTY(sessionId, resolved, agent);
    // An empty text counts as no record, so the search goes on to the other signs.
    if (!recorded || recorded->isEmpty())
        return std::nullopt;
    const QString details = QStringLiteral(" sid=%1 agent=%2 tty=%3").arg(sessionId, agentText(agent), *recorded);
    // The validators are chosen by the agent's name. A refusal returns none, not an error, and
    // resolveSessionTTY then continues with the hook log.
    if (contains(agent, QLatin1String("codex")) && !validateCodexCachedTTY(*recorded, sessionId, resolved, agent)) {
        log(QStringLiteral("validated remote cache rejected") + details);
        return std::nullopt;
    }
    if (contains(agent, QLatin1String("claude")) && !validateClaudeCachedTTY(*recorded, sessionId, resolved, agent)) {
        log(QStringLiteral("validated Claude remote cache rejected") + details);
        return std::nullopt;
    }
    log(QStringLiteral("resolved tty from validated remote cache") + details);
    return recorded;
}

// ── The permission hooks' log ─────────────────────────────────────────────────────────────────

std::optional<QString> SessionTerminalResolver::ttyFromPermissionHookLog(const QString& sessionId,
                                                                         const std::optional<QString>& projectPath,
                                                                         const std::optional<QString>& agent)
{
    // An empty id would be contained in every line and so match other sessions' entries.
    if (sessionId.isEmpty() || !m_deps.hookLogPath)
        return std::nullopt;
    // Only the newest lines matter; a long log is never read whole.
    const auto tail = FileWindow::readTailText(*m_deps.hookLogPath, hookLogTailBytes);
    if (!tail)
        return std::nullopt;
    const QStringList lines = tail->split(u'\n');
    // Newest line first, so a session that moved to another terminal is found at its later one.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->contains(sessionId))
            continue;
        // The line's own tty is preferred. Without one, the pane id is followed to the host's
        // process and on to that process's terminal, which costs a query to the terminal host for
        // such a line.
        std::optional<QString> candidate = hookLogValue(*it, QStringLiteral("tty="));
        if (!candidate) {
            const auto pane = hookLogValue(*it, QStringLiteral("pane="));
            const auto pid = pane ? m_deps.discovery->supersetPanePID(*pane) : std::nullopt;
            const auto process = pid ? m_deps.processes->process(*pid) : std::nullopt;
            candidate = process ? process->tty : std::nullopt;
        }
        if (!candidate)
            continue;
        const QString tty = normalizedTTYPath(*candidate);
        // An entry shows where the session was, not where it is, so the agent must still be
        // running there in this project. If it is not, the search continues with older lines.
        if (AgentTerminals::ttyRunsAgentInProject(*m_deps.processes, tty, projectPath, agent))
            return tty;
    }
    return std::nullopt;
}

// ── Working-directory fallback policy ─────────────────────────────────────────────────────────

bool SessionTerminalResolver::isCwdFallbackAllowed(const QString& sessionId, const std::optional<QString>& cwd,
                                                   const std::optional<QString>& agent)
{
    // Without a directory there is nothing to match by.
    if (cwd.value_or(QString()).trimmed().isEmpty())
        return false;
    const QString project = Paths::standardized(cwd->trimmed());
    const QString agentKey = agent.value_or(QString()).toLower();
    const QList<KnownSession> rows = m_deps.knownSessions();
    const auto target = std::find_if(rows.cbegin(), rows.cend(), [&](const KnownSession& row) { return row.sessionId == sessionId; });
    const QString prefix = QStringLiteral("TTY cwd fallback ");
    // With no row for the session, neither its state nor its age is known. Codex is allowed at
    // this point, before other sessions in the folder are looked at; the remaining agents are
    // refused.
    if (target == rows.cend()) {
        const bool codex = agentKey.contains(u"codex");
        log(prefix + (codex ? QStringLiteral("allowed sid=%1 reason=codexNoCachedTarget project=%2")
                            : QStringLiteral("disabled sid=%1 reason=noCachedTarget project=%2"))
                         .arg(sessionId, project));
        return codex;
    }
    if (!isLiveState(target->state)) {
        // An idle target is considered only for Claude and Codex, and only while its last activity
        // is at most idleFallbackSeconds old. A row without a readable time has an age counted
        // from the epoch and is therefore stale.
        const qint64 age = latestRowActivityDate(*target).secsTo(m_deps.clock->now());
        const QString family = agentKey.contains(u"claude") ? QStringLiteral("Claude")
                             : agentKey.contains(u"codex")  ? QStringLiteral("Codex") : QString();
        if (family.isEmpty()) {
            log(prefix + QStringLiteral("disabled sid=%1 reason=targetNotLive state=%2").arg(sessionId, target->state));
            return false;
        }
        const bool recent = age <= idleFallbackSeconds;
        // The age is filled in by a separate call because the form of arg that takes several
        // values accepts only strings; %6 is the one marker left by then. An idle Claude session
        // reads "recentClaudeIdle" or "staleClaudeIdle".
        log(prefix + QStringLiteral("%1 sid=%2 reason=%3%4Idle state=%5 age=%6")
                         .arg(recent ? QStringLiteral("allowed") : QStringLiteral("disabled"), sessionId,
                              recent ? QStringLiteral("recent") : QStringLiteral("stale"), family, target->state)
                         .arg(age));
        if (!recent)
            return false;
    }
    // A directory identifies a session only while no other session of the same agent shares it.
    // One rival is enough to refuse, and the log line names them all.
    QStringList others;
    for (const KnownSession& row : rows)
        if (isOtherLiveSessionInProject(row, sessionId, agentKey, project, m_deps.clock->now()))
            others << row.sessionId;
    if (others.isEmpty())
        return true;
    log(prefix + QStringLiteral("disabled sid=%1 project=%2 otherLiveSessions=%3").arg(sessionId, project, others.join(u',')));
    return false;
}

// ── The whole resolution ──────────────────────────────────────────────────────────────────────

std::optional<QString> SessionTerminalResolver::resolveFromClaudeTool(const QString& sessionId)
{
    // The agent list and the host command lines are compared with the whole id, so a shortened one
    // is resolved first; if that fails, the input is tried as it is.
    const QString fullId = SessionFiles::resolveClaudeSessionId(sessionId, m_deps.log);
    SessionTTYDiscovery& discovery = *m_deps.discovery;
    if (const auto tty = discovery.claudeInteractiveAgentTTY(fullId)) {
        log(QStringLiteral("resolved tty from claude agents sid=%1 tty=%2").arg(sessionId, *tty));
        return tty;
    }
    if (const auto tty = discovery.ttyViaForkChain(fullId)) {
        log(QStringLiteral("resolved tty via fork chain sid=%1 tty=%2").arg(sessionId, *tty));
        return tty;
    }
    // Last resort: the agent's name is looked for among the pane titles. The record comes from the
    // list already fetched if that is recent enough, otherwise from a new run of the tool.
    const auto record = discovery.claudeAgentRecord(fullId);
    const QString name = record ? record->value(QStringLiteral("name")).toString().trimmed() : QString();
    if (name.isEmpty())
        return std::nullopt;
    const auto tty = discovery.ttyForSupersetPaneName(name);
    if (tty)
        log(QStringLiteral("resolved tty via superset pane name sid=%1 tty=%2 name=%3").arg(sessionId, *tty, name));
    return tty;
}

std::optional<QString> SessionTerminalResolver::resolveSessionTTY(const QString& sessionId, const std::optional<QString>& cwd,
                                                                  const std::optional<QString>& agent)
{
    // The directory comes first because the steps below use it, either to reject a terminal of
    // another project or to search by.
    const auto resolved = resolveSessionContext(sessionId, cwd, agent);
    if (const auto tty = claudeInteractiveTerminalTTY(sessionId, resolved, agent)) {
        log(QStringLiteral("resolved tty from Vestibrook Claude terminal cache sid=%1 tty=%2").arg(sessionId, *tty));
        return tty;
    }
    // A session hosted by the desktop app or an editor normally has no terminal, but one resumed
    // in a terminal can have a recorded tty. That record is the sole sign accepted here; without
    // it the search ends, so that a directory match cannot pick another session's terminal.
    if (SessionFiles::claudeNativeEntrypoint(sessionId, agent)) {
        const auto visible = m_deps.recordedTTY(sessionId, resolved, agent);
        if (visible && !visible->isEmpty()) {
            log(QStringLiteral("resolved visible tty for claude native/resume session sid=%1 agent=%2 tty=%3")
                    .arg(sessionId, agentText(agent), *visible));
            return visible;
        }
        log(QStringLiteral("TTY resolution skipped sid=%1 reason=claudeNativeAppOrIDE").arg(sessionId));
        return std::nullopt;
    }
    // For Codex the hosted check ends the search outright, before the recorded tty is asked for.
    if (SessionFiles::isCodexVSCodeNativeSession(sessionId, agent, m_deps.log)) {
        log(QStringLiteral("TTY resolution skipped sid=%1 reason=codexVscodeNative").arg(sessionId));
        return std::nullopt;
    }
    if (const auto tty = resolveFromRecordedTTY(sessionId, resolved, agent))
        return tty;

    const bool claude = contains(agent, QLatin1String("claude"));
    const bool codex = contains(agent, QLatin1String("codex"));
    std::optional<QString> sessionFile;
    // From here lookupId may differ from sessionId: Codex uses the full id from its rollout, while
    // Claude keeps the id as given. Log lines keep the caller's id so that one request can be
    // followed.
    QString lookupId = sessionId;
    std::optional<QString> project = resolved;
    if (claude) {
        sessionFile = SessionFiles::claudeTranscriptPath(sessionId);
        // Gathered for the log line below; the search itself uses the directory settled above.
        std::optional<QString> cachedProject;
        for (const KnownSession& row : m_deps.knownSessions())
            if (row.sessionId == sessionId)
                cachedProject = row.projectPath;
        log(QStringLiteral("tty project resolution sid=%1 requested=%2 cached=%3 transcript=%4 resolved=%5")
                .arg(sessionId, orNil(cwd), orNil(cachedProject), orNil(SessionFiles::claudeTranscriptCwd(sessionId)), orNil(resolved)));
    } else if (codex) {
        const auto rollout = SessionFiles::resolveCodexSession(sessionId, m_deps.log);
        sessionFile = rollout.rolloutPath;
        lookupId = rollout.sessionId;
        // A rollout's own directory replaces the resolved one for the remaining steps; if it has
        // none, the resolved one stays.
        if (rollout.cwd)
            project = rollout.cwd;
        log(QStringLiteral("codex tty project resolution sid=%1 canonical=%2 sessionMetaCwd=%3").arg(sessionId, orNil(resolved), orNil(rollout.cwd)));
    }

    // Tried before Claude's tool, which has to start a process, and before the directory fallback,
    // which is a weaker sign than a line that carries the session's id.
    if (const auto tty = ttyFromPermissionHookLog(lookupId, project, agent)) {
        log(QStringLiteral("resolved tty from hook log sid=%1 tty=%2").arg(sessionId, *tty));
        return tty;
    }
    if (claude)
        if (const auto tty = resolveFromClaudeTool(sessionId))
            return tty;
    // Asked with the caller's id, not lookupId, but with the directory chosen above. The answer
    // governs both remaining steps: the process lookup still runs on stricter signs when it is
    // false, the search for Claude by project does not.
    const bool allowCwdMatch = isCwdFallbackAllowed(sessionId, project, agent);
    if (const auto tty = findTTYDirect(lookupId, project, agent, sessionFile, allowCwdMatch)) {
        log(QStringLiteral("resolved tty direct sid=%1 tty=%2 project=%3").arg(sessionId, *tty, orNil(project)));
        return tty;
    }
    // The one Claude in the folder is as weak a sign as the one agent process there.
    if (claude && allowCwdMatch)
        if (const auto tty = m_deps.discovery->claudeInteractiveTTYForProject(project)) {
            log(QStringLiteral("resolved tty via pane-by-project fallback sid=%1 tty=%2 project=%3").arg(sessionId, *tty, orNil(project)));
            return tty;
        }
    return std::nullopt;
}
