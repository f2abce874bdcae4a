// The main-thread step of an interactive scan pass: Codex screens to the permission checks,
// terminals recorded for sessions, and changed terminal-UI states sent to the backend.
#include "session/ScreenScanner.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SoftAssert.h"
#include "session/PermissionBoard.h"
#include "session/SessionStore.h"

using ConversationReader::AgentType;

namespace {

// An empty string counts as missing, like no value at all. The fallback is handed on unchecked, so
// the result can still be empty or absent, and the callers close that gap with value_or.
std::optional<QString> presentOr(const std::optional<QString>& value, const std::optional<QString>& fallback)
{
    return value && !value->isEmpty() ? value : fallback;
}

}  // namespace

// Ends the pass that scanInteractiveTuiScreens began. Codex screens go first to the permission
// checks, then terminals are recorded, then changed states are sent.
void ScreenScanner::applyTuiScanResults(const TuiScanOutcome& outcome)
{
    VB_ASSERT_MAIN_THREAD();
    // While this flag is set no new pass starts, so it is cleared before any of the results are
    // handled.
    m_tuiScanInFlight = false;
    // The interval to the next pass counts from here, the end of the capture, so a slow capture
    // does not make the next one due at once.
    m_lastTuiPollAt = m_clock->now();

    for (auto it = outcome.codexBashCandidates.cbegin(); it != outcome.codexBashCandidates.cend(); ++it) {
        const QString& sessionId = it.key();
        const CodexScreenRecord& record = it.value();
        storeCodexScreen(sessionId, record.tty, record.text, record.capturedAt);

        const QList<PermissionInfo>& pending = m_board.pendingPermissions();
        const auto existing = std::find_if(pending.begin(), pending.end(), [&](const PermissionInfo& p) {
            return p.sessionId == sessionId && p.agentType == AgentType::codex && p.tool == QLatin1String("Bash");
        });
        const bool hasExisting = existing != pending.end();
        // The optionals hold copies of the card's description and key, so the callee does not
        // depend on the iterator into the board's list. No card yet is passed as nullopt for both.
        if (m_links.checkCodexBashPermissionOnScreen(
                sessionId, record.sessionFile, record.projectPath, record.text,
                hasExisting ? std::optional(existing->description) : std::nullopt,
                hasExisting ? std::optional(existing->dedupKey) : std::nullopt))
            debugLog(QStringLiteral("PERM-SET-CODEX-BASH-SCREEN sid=%1 tty=%2").arg(sessionId, record.tty));

        const QList<ConversationReader::ConversationInfo>& conversations = m_store.published();
        const auto conversation = std::find_if(conversations.begin(), conversations.end(),
                                               [&](const auto& c) { return c.sessionId == sessionId; });
        const bool known = conversation != conversations.end();
        // The path seen by the scan wins, then the published conversation's, then an empty string.
        // The session file below follows the same order.
        const QString projectPath =
            presentOr(record.projectPath, known ? std::optional(conversation->projectPath) : std::nullopt)
                .value_or(QString());
        const QString sessionFile =
            presentOr(record.sessionFile, known ? std::optional(conversation->sessionFile) : std::nullopt)
                .value_or(QString());
        const auto approvals = ConversationReader::detectCodexScreenApproval(record.text, sessionId, projectPath);
        if (!approvals.isEmpty()
            && m_links.scheduleCodexMcpPermissionCandidate(approvals, sessionId, sessionFile, m_clock->now(), true))
            debugLog(QStringLiteral("PERM-SET-CODEX-MCP-SCREEN sid=%1 tty=%2").arg(sessionId, record.tty));
    }

    for (auto it = outcome.bindings.cbegin(); it != outcome.bindings.cend(); ++it) {
        const QJsonObject terminal{{QStringLiteral("terminal_tty"), it->tty},
                                   {QStringLiteral("cwd"), it->cwd.value_or(QString())}};
        m_links.recordTerminalSession(it.key(), terminal, ScreenMatching::parseAgentType(it->agentType));
    }

    for (const TuiStateUpdate& update : outcome.updates)
        sendTuiState(update.sessionId, update.state, update.signature, outcome.scanTime);
}

// Sends a state unless the same signature is already confirmed or on its way. The signature is
// stored after a successful answer, so a failed write is tried again when a later scan reports it.
void ScreenScanner::sendTuiState(const QString& sessionId, const std::optional<TuiState>& state,
                                 const QString& signature, const std::optional<QDateTime>& capturedAt)
{
    const auto stored = m_lastSignatures.constFind(sessionId);
    if (stored != m_lastSignatures.constEnd() && *stored == signature)
        return;
    if (const auto sending = m_syncsInFlight.constFind(sessionId);
        sending != m_syncsInFlight.constEnd() && sending->signature == signature)
        return;
    // The number tells two writes of one session apart. If write 5 is still open when write 6
    // replaces its entry, the answer to 5 finds 6 there and changes nothing.
    const quint64 number = ++m_syncCounter;
    m_syncsInFlight.insert(sessionId, SyncInFlight{signature, number});
    // The callback holds a weak reference, so an answer that arrives after the scanner is gone is
    // dropped.
    m_links.syncTuiState(sessionId, state, capturedAt, [weak = std::weak_ptr(m_self), sessionId, signature, number](bool ok) {
        const auto self = weak.lock();
        if (!self)
            return;
        ScreenScanner& scanner = **self;
        // A later write of the same session decides what the backend holds.
        if (scanner.m_syncsInFlight.value(sessionId).number != number)
            return;
        scanner.m_syncsInFlight.remove(sessionId);
        if (ok)
            scanner.m_lastSignatures.insert(sessionId, signature);
    });
}
