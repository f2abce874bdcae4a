#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace ConversationReader {

// ── Session record and its enumerations ────────────────────────────────────────────────────

/// The agent of a session. Raw values are also the display names, in this fixed order.
enum class AgentType { claude, codex, gemini, opencode, copilot, kiro, droid };

namespace AgentTypes {
inline constexpr std::array allCases{AgentType::claude, AgentType::codex,   AgentType::gemini, AgentType::opencode,
                                     AgentType::copilot, AgentType::kiro, AgentType::droid};
/// "Claude", "Codex", "Gemini", "OpenCode", "Copilot", "Kiro", "Droid".
[[nodiscard]] QString rawValue(AgentType type);
/// Exact, case-sensitive match of a raw value ("claude" is not one).
[[nodiscard]] std::optional<AgentType> fromRawValue(const QString& raw);
}  // namespace AgentTypes

/// What a session is doing. Active, compacting and permission count as live.
enum class SessionState { active, idle, completed, compacting, permission };

namespace SessionStates {
inline constexpr std::array allCases{SessionState::active, SessionState::idle, SessionState::completed,
                                     SessionState::compacting, SessionState::permission};
/// The case name, as log lines print it ("permission").
[[nodiscard]] QLatin1StringView name(SessionState state);
/// Live sessions are never cut by the session-list limits.
[[nodiscard]] bool isLive(SessionState state);
}  // namespace SessionStates

/// One Claude sub-agent of a session.
struct SubAgentInfo {
    QString agentType{};  ///< "unknown" when its metadata names none
    QString description{};
    bool isRunning = false;
    QDateTime createdAt{};
    std::optional<QDateTime> finishedAt{};  ///< absent while running
    qint64 contextTokens = 0;

    bool operator==(const SubAgentInfo&) const = default;
};

/// One agent session as read from disk: a plain value, copied between threads freely.
/// Fields are in the order the memberwise form lists them; build it with designated initialisers.
struct ConversationInfo {
    QString projectName{};  ///< "Unknown" when nothing better is found
    QString projectPath{};
    std::optional<QString> lastUserMessage{};
    std::optional<QString> lastAssistantMessage{};
    QString sessionFile{};
    QString sessionId{};  ///< identifies the session everywhere (limits, merges, look-ups)
    QDateTime lastModified{};
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    std::optional<QString> branchName{};
    SessionState state = SessionState::idle;
    AgentType agentType = AgentType::claude;
    std::optional<QString> lastToolUse{};
    qint64 subagentCount = 0;
    qint64 runningSubagentCount = 0;  ///< readers set 0; the session model raises it
    QString lastMsgType{};            ///< "working", "done", or "cancelled" (an aborted Codex turn)
    std::optional<QDateTime> lastUserMessageTime{};
    bool lastEntryIsUser = false;
    std::optional<QString> originator{};
    std::optional<QString> codexParentSessionId{};
    bool isPeersMessage = false;
    bool isAgentInvokedSkill = false;
    QList<SubAgentInfo> claudeSubAgents{};
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    std::optional<QString> modelName{};
    qint64 contextWindowSize = 0;  ///< 0 when the reader knows none; see contextWindowSize()
    std::optional<QString> thinkingEffort{};
    std::optional<QString> permissionTool{};  ///< set and cleared with the two below
    std::optional<QString> permissionDescription{};
    std::optional<QString> permissionRequestId{};
    std::optional<QDateTime> completedAt{};  ///< set by the session logic, never by a reader
    bool isProgrammaticallySpawned = false;

    bool operator==(const ConversationInfo&) const = default;
};

}  // namespace ConversationReader
