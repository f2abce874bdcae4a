#pragma once

#include "session/CodexPermissionProbes.h"
#include "session/ScreenScanTypes.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class PermissionBoard;
class SessionLifecycle;
class SessionStore;
class TerminalBindings;

/// Raises the cards of Codex approvals that a screen shows or that are not shell escalations of
/// a rollout: a shell prompt read off a screen becomes its card at once, as does an MCP or edit
/// approval seen on a screen or of a session hosted outside a terminal; one read from a rollout
/// waits a second and must then be on the screen. Main thread only; that screen is captured in
/// the background.
class CodexScreenCards final {
public:
    CodexScreenCards(SessionStore& store, PermissionBoard& board, TerminalBindings& bindings,
                     SessionLifecycle& lifecycle, CodexPermissionProbes probes, std::shared_ptr<Clock> clock,
                     ScanDispatch dispatch);
    ~CodexScreenCards();
    CodexScreenCards(const CodexScreenCards&) = delete;
    CodexScreenCards& operator=(const CodexScreenCards&) = delete;

    /// Raises the shell card of the prompt on `screenText` (with the given description and key,
    /// else the screen's); true when the session now holds it.
    bool checkCodexBashPermissionOnScreen(const QString& sessionId, const std::optional<QString>& sessionFile,
                                          const std::optional<QString>& projectPath, const QString& screenText,
                                          const std::optional<QString>& description,
                                          const std::optional<QString>& dedupKey);
    /// Takes MCP and edit approvals; true when one of them now has its card.
    bool scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>& requests,
                                             const QString& sessionId, const QString& path,
                                             const QDateTime& observedAt, bool screenConfirmed);

private:
    bool setMcpCandidate(const ConversationReader::CodexMcpPermissionPending& candidate, const QString& sessionId,
                         const QString& sessionFile, const QDateTime& observedAt);
    void scheduleMcpScreenCheck(const ConversationReader::CodexMcpPermissionPending& candidate,
                                const QString& sessionId, const QString& sessionFile);
    void confirmMcpCandidateOnScreen(const ConversationReader::CodexMcpPermissionPending& candidate,
                                     const QString& sessionId, const QString& sessionFile);
    [[nodiscard]] std::optional<QString> resolveCodexMcpSessionId(
        const ConversationReader::CodexMcpPermissionPending& candidate, const QString& fallback) const;

    SessionStore& m_store;
    PermissionBoard& m_board;
    TerminalBindings& m_bindings;
    SessionLifecycle& m_lifecycle;
    CodexPermissionProbes m_probes;
    std::shared_ptr<Clock> m_clock;
    OwnedScanDispatch<CodexScreenCards> m_dispatch;
    /// MCP candidates whose screen check is under way, by "<session id>:<key>".
    QSet<QString> m_mcpChecksInFlight;
};
