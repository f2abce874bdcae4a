#pragma once

#include "session/SessionListSources.h"
#include "transcripts/ConversationInfo.h"

#include <QColor>
#include <QDateTime>
#include <QSet>
#include <QString>

#include <optional>

/// How the lists see a session's status, from one look at the session model: the pending
/// questions and permissions are indexed once, so a pass over thousands of sessions stays
/// cheap. Build one per pass, on the main thread, and drop it before the model changes.
class SessionStatus {
public:
    using ConversationInfo = ConversationReader::ConversationInfo;
    using SessionState = ConversationReader::SessionState;

    explicit SessionStatus(const SessionListSources& sources);

    [[nodiscard]] const SessionListSources& sources() const { return m_sources; }

    /// In the question set or named by a pending question.
    [[nodiscard]] bool hasPendingQuestion(const ConversationInfo& c) const;
    /// A pending question card names the session (the question set alone does not).
    [[nodiscard]] bool hasQuestionCard(const QString& sessionId) const { return m_questionCards.contains(sessionId); }
    /// Stored state permission, or named by a pending permission.
    [[nodiscard]] bool hasPendingPermission(const ConversationInfo& c) const;
    [[nodiscard]] bool hasPermissionCard(const QString& sessionId) const { return m_permissionCards.contains(sessionId); }
    [[nodiscard]] bool isInCompactingSet(const QString& sessionId) const;

    /// Live children in the model plus running Claude sub-agents, at least what the transcript reported.
    [[nodiscard]] qint64 runningSubagentCount(const ConversationInfo& c) const;
    /// The island's state of a session: waiting on the user is permission, a compaction is
    /// compacting, a finished turn with running sub-agents is still active.
    [[nodiscard]] SessionState effectiveState(const ConversationInfo& c) const;
    /// The project window's state: like `effectiveState`, but pending requests change nothing.
    [[nodiscard]] SessionState windowEffectiveState(const ConversationInfo& c) const;
    /// Working or waiting: the effective state is active, compacting or permission.
    [[nodiscard]] bool isBusy(const ConversationInfo& c) const;

    /// "question", "running", "idle", "done", "permission", "compacting" or "compressing".
    [[nodiscard]] QString statusLabel(const ConversationInfo& c) const;
    [[nodiscard]] QColor statusColor(const ConversationInfo& c) const;
    /// In the compacting set or in the compacting state; each true answer writes a trace line.
    [[nodiscard]] bool isCompacting(const ConversationInfo& c) const;
    /// "thinking..." or "Running N agents...".
    [[nodiscard]] QString workingStatusText(const ConversationInfo& c) const;
    /// A Codex session some other session spawned; lists leave these out.
    [[nodiscard]] bool isCodexSubagent(const ConversationInfo& c) const;

    /// Words and colours of a state, the question case aside.
    [[nodiscard]] static QString stateLabel(SessionState state, ConversationReader::AgentType agent);
    [[nodiscard]] static QColor stateColor(SessionState state);
    /// 0 working or waiting, 1 done, 2 idle.
    [[nodiscard]] static int sortRank(SessionState state);

private:
    SessionListSources m_sources;
    QSet<QString> m_questionCards;
    QSet<QString> m_permissionCards;
};

/// Texts of a session that need no model.
namespace SessionTexts {
/// "compressing..." for Gemini, "compacting..." for the others.
[[nodiscard]] QString compactingStatusText(ConversationReader::AgentType agent);
/// The last assistant message trimmed; absent when nothing is left.
[[nodiscard]] std::optional<QString> assistantPreviewText(const ConversationReader::ConversationInfo& c);
/// The preview, else "Finished: " and the trimmed last tool; absent when neither.
[[nodiscard]] std::optional<QString> doneSummaryText(const ConversationReader::ConversationInfo& c);
/// The last tool trimmed; empty when absent.
[[nodiscard]] QString trimmedTool(const ConversationReader::ConversationInfo& c);
/// The last prompt time, else the last modification.
[[nodiscard]] QDateTime activityTime(const ConversationReader::ConversationInfo& c);
/// Input, cache-read and cache-creation tokens.
[[nodiscard]] qint64 contextTokens(const ConversationReader::ConversationInfo& c);
}  // namespace SessionTexts
