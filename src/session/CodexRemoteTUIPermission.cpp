/*
 * Finds the terminals attached to a Codex session through the remote interface, compares each
 * one's screen with the request, and either reports the outcome or types the decision's keys. Both
 * operations first resolve the session, then go through findCodexRemoteTUITerminals, which matches
 * process command lines and turns to the session's known tty when none matches. A judgement has
 * three values, and the callers treat them differently: typing needs true, while the visibility
 * answer keeps unknown apart from false. No result is stored between calls, so each attempt lists
 * processes and reads screens anew.
 */
#include "session/CodexRemoteTUIPermission.h"

#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "session/CodexScreenPermission.h"
#include "session/DecisionKeystrokes.h"
#include "terminal/TerminalInputInjector.h"

#include <QThread>

namespace {

QString devicePath(const QString& tty)
{
    return tty.startsWith(QLatin1String("/dev/")) ? tty : QStringLiteral("/dev/") + tty;
}

/// The words of a command line, also those inside a shell's single "-c" argument.
QStringList wordsOf(const ProcessInfo& process)
{
    // Arguments are split at spaces, so {"sh", "-c", "codex resume --remote X"} gives six words:
    // sh, -c, codex, resume, --remote and X. Unsplit, the quoted command would be one long word
    // and fail the whole-word tests below.
    QStringList words;
    for (const QString& argument : process.arguments)
        words << argument.split(u' ', Qt::SkipEmptyParts);
    return words;
}

/// A Codex terminal interface attached to a remote app server, not the server itself.
bool isRemoteInterface(const QStringList& words)
{
    // The program may be given by a path such as /usr/bin/codex, so a part of a word is enough
    // here, in any letter case. The other words must match whole and exactly.
    const bool codex = std::any_of(words.begin(), words.end(),
                                   [](const QString& word) { return word.contains(QLatin1String("codex"), Qt::CaseInsensitive); });
    return codex && words.contains(QLatin1String("resume")) && words.contains(QLatin1String("--remote")) &&
           !words.contains(QLatin1String("app-server"));
}

/// Names the session by a whole word: a thread id, its short form, the server's address or the
/// id the permission came with. A part of a word could be another session's.
bool namesSession(const QStringList& words, const CodexRemoteSessionState& session, const QString& sessionId)
{
    for (const QString& id : {session.fullThreadId, session.serverURL, sessionId, session.shortSessionId})
        if (!id.isEmpty() && words.contains(id))
            return true;
    return false;
}

}  // namespace

// The injector is captured by reference in captureScreen and inject, so it must outlive the
// returned dependencies and every object that holds them.
CodexRemoteTUIPermission::Dependencies CodexRemoteTUIPermission::Dependencies::system(
    TerminalInputInjector& injector, std::function<std::optional<CodexRemoteSessionState>(const QString&)> findSession,
    std::function<std::optional<QString>(const QString&, const std::optional<QString>&)> resolveSessionTTY)
{
    Dependencies deps;
    deps.findSession = std::move(findSession);
    deps.processes = ProcessTable::system();
    deps.captureScreen = [&injector](const QString& tty) -> std::optional<QString> {
        const auto snapshot = injector.screen().captureVisibleScreen(tty, 0);
        return snapshot ? std::optional(snapshot->text) : std::nullopt;
    };
    deps.resolveSessionTTY = std::move(resolveSessionTTY);
    deps.inject = [&injector](const QString& keys, const QString& tty) {
        return injector.injectTerminalInput(keys, tty, ConversationReader::AgentType::codex, std::nullopt);
    };
    deps.pause = [](std::chrono::milliseconds duration) { QThread::msleep(quint64(duration.count())); };
    deps.realtimeLog = [](const QString& line) { Log::realtime(line); };
    return deps;
}

CodexRemoteTUIPermission::Candidate CodexRemoteTUIPermission::judge(const QString& tty,
                                                                    const CodexRemoteSessionState& session,
                                                                    const QString& sessionId, const QString& tool,
                                                                    const QString& description) const
{
    // An unread screen is passed on as absent rather than as empty text, so that the judgement can
    // tell the two apart.
    const std::optional<QString> screen = m_deps.captureScreen(tty);
    return {tty, CodexScreenPermission::codexScreenShowsPermission(screen, sessionId, session.projectPath, tool,
                                                                    description)};
}

QList<CodexRemoteTUIPermission::Candidate> CodexRemoteTUIPermission::findCodexRemoteTUITerminals(
    const CodexRemoteSessionState& session, const QString& sessionId, const QString& tool,
    const QString& description) const
{
    QList<Candidate> candidates;
    const std::shared_ptr<const ProcessSnapshot> listing = m_deps.processes->snapshot(std::chrono::milliseconds(0));
    for (const ProcessInfo& process : listing->processes) {
        if (!process.tty)
            continue;
        const QStringList words = wordsOf(process);
        if (!isRemoteInterface(words) || !namesSession(words, session, sessionId))
            continue;
        const QString tty = devicePath(*process.tty);
        // Several processes can share one tty, such as a shell and the codex it started with "-c".
        // Judging the tty once avoids a second capture and a duplicate candidate.
        if (std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.tty == tty; }))
            continue;
        candidates << judge(tty, session, sessionId, tool, description);
    }
    // The fallback serves only an empty result. A remote interface that was found but shows
    // something else is not replaced by the known tty.
    if (!candidates.isEmpty() || !m_deps.resolveSessionTTY)
        return candidates;
    const std::optional<QString> known = m_deps.resolveSessionTTY(sessionId, session.projectPath);
    if (!known || known->isEmpty())
        return candidates;
    // The fallback is returned whatever its screen showed, so a caller must still look at the
    // match before it types.
    const Candidate fallback = judge(devicePath(*known), session, sessionId, tool, description);
    m_deps.realtimeLog(QStringLiteral("codex remote TUI permission using resolved tty fallback sid=") + sessionId +
                       QStringLiteral(" tty=") + fallback.tty + QStringLiteral(" match=") +
                       Log::boolText(fallback.screenMatchesPermission));
    return {fallback};
}

bool CodexRemoteTUIPermission::injectCodexRemoteTUIPermissionDecision(const QString& sessionId, const QString& decision,
                                                                      const QString& tool,
                                                                      const QString& description) const
{
    const std::optional<CodexRemoteSessionState> session = m_deps.findSession(sessionId);
    if (!session)
        return false;
    // The keys depend only on the request and the decision, so they are worked out once for all
    // attempts.
    const QString keys = remoteDecisionKeystrokes(tool, description, decision);
    // Each attempt searches and judges again, so after a failed typing the keys go in only if the
    // prompt is seen once more.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const QList<Candidate> candidates = findCodexRemoteTUITerminals(*session, sessionId, tool, description);
        // An absent judgement does not equal true, so a screen that could not be read gets no
        // keys.
        const auto verified = std::find_if(candidates.begin(), candidates.end(),
                                           [](const Candidate& c) { return c.screenMatchesPermission == true; });
        // Terminals without a match end the whole operation at once, with no further attempt. An
        // empty list passes both branches and reaches the pause.
        if (!candidates.isEmpty() && verified == candidates.end()) {
            QStringList seen;
            for (const Candidate& candidate : candidates)
                seen << candidate.tty + u'=' + Log::boolText(candidate.screenMatchesPermission);
            m_deps.realtimeLog(QStringLiteral("codex remote TUI permission has no verified visible prompt; refusing "
                                              "inject sid=") +
                               sessionId + QStringLiteral(" candidates=") + seen.join(u','));
            return false;
        }
        if (verified != candidates.end()) {
            // Only the first match gets the keys, even when several terminals show the prompt, so
            // that one decision is not typed twice in the same attempt.
            const TerminalInjectionResult typed = m_deps.inject(keys, verified->tty);
            m_deps.realtimeLog(QStringLiteral("codex remote TUI permission inject sid=%1 tty=%2 decision=%3 success=%4 "
                                              "bytes=%5 match=true")
                                   .arg(sessionId, verified->tty, decision,
                                        Log::boolText(typed.success))
                                   .arg(typed.bytesInjected));
            if (typed.success)
                return true;
        }
        m_deps.realtimeLog(QStringLiteral("codex remote TUI permission target missing; not opening terminal sid=") +
                           sessionId + QStringLiteral(" attempt=") + QString::number(attempt));
        m_deps.pause(retryPause);
    }
    m_deps.realtimeLog(QStringLiteral("codex remote TUI permission failed sid=") + sessionId +
                       QStringLiteral(" decision=") + decision);
    return false;
}

std::optional<bool> CodexRemoteTUIPermission::isCodexRemoteTUIPermissionVisible(const QString& sessionId,
                                                                                 const QString& tool,
                                                                                 const QString& description) const
{
    const std::optional<CodexRemoteSessionState> session = m_deps.findSession(sessionId);
    if (!session)
        return std::nullopt;
    const QList<Candidate> candidates = findCodexRemoteTUITerminals(*session, sessionId, tool, description);
    if (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.screenMatchesPermission == true; }))
        return true;
    // The "!" tests whether the judgement is absent, not whether it is false. Screens judged
    // {false, absent} give unknown, {false, false} gives false.
    if (candidates.isEmpty() ||
        std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return !c.screenMatchesPermission; }))
        return std::nullopt;
    return false;
}
