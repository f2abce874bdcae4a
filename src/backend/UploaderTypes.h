#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Small value types the uploader and the backend mirror pass between their steps. Optional
// fields are left out of the JSON they write; decoding accepts a missing or null optional.

/// A `sessions` row, fields in column order.
struct SessionRow {
    /// The upsert target: a session id is unique within its account only.
    static inline const QString conflictKey = QStringLiteral("user_id,session_id");

    QString userId{};
    QString sessionId{};
    QString agentType{};  ///< "Claude", "Codex", ...
    std::optional<QString> projectName{};
    std::optional<QString> projectPath{};
    QString state{};  ///< "active", "idle", "completed", "compacting", "permission" or "question"
    std::optional<QString> branchName{};
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    std::optional<QString> originator{};
    std::optional<QString> lastUserMessage{};
    std::optional<QString> lastAssistantMessage{};
    std::optional<QString> lastModified{};  ///< ISO 8601 text
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    std::optional<QString> modelName{};
    qint64 contextWindowSize = 0;
    std::optional<QString> thinkingEffort{};
    std::optional<QString> permissionTool{};
    std::optional<QString> permissionDescription{};
    bool isPeersMessage = false;
    std::optional<QString> lastUserMessageTime{};  ///< ISO 8601 text
    bool lastEntryIsUser = false;
    std::optional<QString> lastToolUse{};
    qint64 subagentCount = 0;
    qint64 runningSubagentCount = 0;
    std::optional<QString> replacedBy{};  ///< the parent of a Codex child session
    QString deviceId{};
    QString updatedAt{};  ///< ISO 8601 text
    bool isDoneCompletion = false;  ///< the turn ended with "done"; not a column

    bool operator==(const SessionRow&) const = default;
    /// Equal in every column but "device_id" and "updated_at": writing one over the other changes nothing.
    [[nodiscard]] bool sameContent(const SessionRow& other) const;
    /// Every column, an absent value as null: the rows of one request share one set of keys, and
    /// a value that went away is cleared rather than left behind.
    [[nodiscard]] QJsonObject toJson() const;
};

/// The outcome of committing one written session row.
struct SessionUploadCommit {
    SessionRow row{};
    bool shouldPushDone = false;        ///< the turn just finished and its done push is not yet sent
    bool shouldPushLiveStatus = false;  ///< a row of the session was committed before

    bool operator==(const SessionUploadCommit&) const = default;
};

/// A `sessions` row read back by the project-name backfill.
struct SessionNameRow {
    QString sessionId{};
    std::optional<QString> projectName{};
    std::optional<QString> projectPath{};

    /// Absent when "session_id" is missing or a value has the wrong type.
    [[nodiscard]] static std::optional<SessionNameRow> fromJson(const QJsonObject& json);
};

/// One pending permission request as the phone is shown it.
struct PermissionPublication {
    QString tool{};
    std::optional<QString> description{};  ///< absent for an empty one, stored as null
    std::optional<QString> question{};
    QList<QHash<QString, QString>> options{};  ///< {"key", "label"} in display order
    /// The request's key among the session's others; the resolution record is keyed by it.
    std::optional<QString> dedupKey{};
    /// When the request arrived; a resolution older than it belongs to an earlier request.
    std::optional<QDateTime> receivedAt{};
};

/// A `permissions` row still pending, as read back at start.
struct PendingPermissionRecord {
    std::optional<qint64> id{};
    QString sessionId{};
    QString tool{};
    std::optional<QString> description{};
    std::optional<QDateTime> createdAt{};

    bool operator==(const PendingPermissionRecord&) const = default;
};

/// The oldest pending permission of a session, shown in a live-activity update.
struct PermOpts {
    std::optional<qint64> id{};
    std::optional<QString> toolName{};
    std::optional<QString> description{};
    std::optional<QList<QHash<QString, QString>>> options{};

    [[nodiscard]] static std::optional<PermOpts> fromJson(const QJsonObject& json);
};

/// A `conversation_turns` row (unique on session id and turn number), fields in column order.
struct ConversationTurnRow {
    QString userId{};
    QString sessionId{};
    qint64 turnNumber = 0;
    std::optional<QString> timestamp{};  ///< ISO 8601 text
    QString userMessage{};
    std::optional<QString> assistantPreview{};
    QStringList tools{};
    QString subAgents{};  ///< JSON array text
    qint64 ctxTokens = 0;
    qint64 outTokens = 0;
    std::optional<QString> modelName{};
    bool isActive = false;
    std::optional<QString> turnDetail{};  ///< JSON array text of the turn's display blocks
    QString deviceId{};
    std::optional<QString> sourceCommandId{};

    bool operator==(const ConversationTurnRow&) const = default;
    /// "<session id>#<turn number>": names one turn across parses, uploads and the backend's copy.
    [[nodiscard]] QString turnKey() const;
    /// Every column, an absent value as null, except an unknown command id: left out, so that an
    /// upload by a run that no longer remembers the command keeps the stored one.
    [[nodiscard]] QJsonObject toJson() const;
};

/// A `conversation_turns` row as already stored, read back before merging local turns.
struct ExistingConversationTurnSnapshot {
    QString sessionId{};
    int turnNumber = 0;
    std::optional<QString> timestamp{};
    std::optional<QString> userMessage{};
    std::optional<QString> assistantPreview{};
    std::optional<QStringList> tools{};
    std::optional<QString> subAgents{};
    std::optional<qint64> ctxTokens{};
    std::optional<qint64> outTokens{};
    std::optional<QString> modelName{};
    std::optional<bool> isActive{};
    std::optional<QString> turnDetail{};
    std::optional<QString> deviceId{};

    bool operator==(const ExistingConversationTurnSnapshot&) const = default;

    /// The thirteen columns, in the order the turn sync selects them.
    static const QString columns;
    /// Absent when "session_id" or "turn_number" is missing or any value has the wrong type.
    [[nodiscard]] static std::optional<ExistingConversationTurnSnapshot> fromJson(const QJsonObject& json);
};

/// The stored form of one Codex session driven through an app server, kept across restarts.
struct PersistedCodexRemoteSession {
    QString shortSessionId{};
    QString fullThreadId{};
    QString serverURL{};
    std::optional<QString> projectPath{};
    QDateTime createdAt{};

    bool operator==(const PersistedCodexRemoteSession&) const = default;

    /// Keys are the field names; "createdAt" is ISO 8601 text.
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static std::optional<PersistedCodexRemoteSession> fromJson(const QJsonObject& json);
};

/// Sub-agent counts of one parent session.
struct CodexSubagentCounts {
    int total = 0;
    int running = 0;  ///< of those, active, compacting or permission

    bool operator==(const CodexSubagentCounts&) const = default;
};

/// Local sessions of one project, while the device's projects are listed.
struct ProjectSessionStats {
    int totalCount = 0;
    std::optional<QDateTime> latest{};
    std::optional<QDateTime> oldest{};
};

/// A session whose terminal screen the screen poll should scan.
struct TerminalTuiScanTarget {
    QString sessionId{};
    std::optional<QString> projectPath{};
    QString agentType{};
    QDateTime lastActivity{};
    bool isLive = false;

    bool operator==(const TerminalTuiScanTarget&) const = default;
};
[[nodiscard]] size_t qHash(const TerminalTuiScanTarget& target, size_t seed = 0) noexcept;

/// A terminal that hosts an agent process.
struct AgentTerminalCandidate {
    QString tty{};
    QString agentType{};  ///< "claude" or "codex"
    std::optional<QString> cwd{};

    bool operator==(const AgentTerminalCandidate&) const = default;
};
[[nodiscard]] size_t qHash(const AgentTerminalCandidate& candidate, size_t seed = 0) noexcept;

/// A prompt a remote command delivered into a session, so the turn it produces can name the command.
struct RecentDispatchedCommand {
    static constexpr qint64 keepSeconds = 1800;
    static constexpr qsizetype keptPerSession = 32;

    QString commandId{};
    QString normalizedPrompt{};  ///< whitespace runs made one space, both ends trimmed
    QDateTime dispatchedAt{};

    [[nodiscard]] static QString normalizePrompt(const QString& prompt);
    /// Two normalised prompts are one: equal, or one (of 8 characters or more) the start of the other.
    [[nodiscard]] static bool promptsMatch(const QString& a, const QString& b);
    [[nodiscard]] bool isRecent(const QDateTime& now) const { return dispatchedAt.secsTo(now) <= keepSeconds; }
};
