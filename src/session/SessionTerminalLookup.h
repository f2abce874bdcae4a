#pragma once

#include "session/SessionTypes.h"
#include "terminal/AgentTerminals.h"
#include "transcripts/ConversationInfo.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

/// Which terminal shows a session, for input from the phone: the terminal records hooks left in
/// the session model first, then the process table, then the captured screens of the running
/// agent terminals scored against the session's pending question or last messages. Works on a
/// copy of the model taken on the main thread, so it runs on the asking thread; on the main
/// thread no screen is captured.
class SessionTerminalLookup {
public:
    /// What the lookups read of the session model.
    struct ModelView {
        QHash<QString, TerminalSessionInfo> terminals;  ///< current bindings only
        QList<PermissionInfo> pendingQuestions;
        QList<PermissionInfo> pendingPermissions;
        QList<ConversationReader::ConversationInfo> conversations;
        QDateTime now;
    };
    struct Probes {
        std::function<std::optional<QString>(const AgentTerminals::SessionLookup&)> findTTYDirect;
        /// The agent terminals of the process table, with their working directories.
        std::function<QList<SweptTerminal>()> runningTerminals;
        /// The visible text of a terminal (a capture up to 3 s old may be reused).
        std::function<std::optional<QString>(const QString& tty)> captureScreen;
        std::function<bool()> isMainThread;
        std::function<void(const QString&)> log;
    };

    static constexpr qint64 recordAgeLimitSeconds = 43200;

    SessionTerminalLookup(ModelView view, Probes probes);

    [[nodiscard]] std::optional<QString> findTTYForRemotePrompt(const QString& sessionId, const std::optional<QString>& folder,
                                                                const std::optional<QString>& agentName) const;
    [[nodiscard]] std::optional<QString> findTTYForSession(const QString& sessionId) const;
    [[nodiscard]] std::optional<QString> findTTYForPendingQuestion(const QString& sessionId, const std::optional<QString>& folder,
                                                                   const std::optional<QString>& agentName) const;
    [[nodiscard]] std::optional<QString> findTTYForConversation(const ConversationReader::ConversationInfo& conversation) const;

private:
    using Scorer = std::function<std::optional<int>(const SweptTerminal&)>;
    [[nodiscard]] std::optional<QString> bestScoredTerminal(const Scorer& score, const QString& what, const QString& sessionId) const;
    [[nodiscard]] std::optional<QString> conversationStage(const ConversationReader::ConversationInfo& conversation) const;
    [[nodiscard]] const TerminalSessionInfo* record(const QString& key) const;

    ModelView m_view;
    Probes m_probes;
};
