#pragma once

#include "transcripts/ConversationReader.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

/// One pending permission request, or one pending question, as a card shows it.
struct PermissionInfo {
    struct Option {
        QString key{};
        QString label{};

        bool operator==(const Option&) const = default;
    };

    QString tool{};         ///< the asking tool (the question tool for a question card)
    QString description{};  ///< what the tool is about to do: a command line, an edit, a summary
    QString sessionId{};
    QString project{};
    QDateTime receivedAt{};
    ConversationReader::AgentType agentType = ConversationReader::AgentType::claude;
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    std::optional<QString> branchName{};
    QString question{};
    QList<Option> options{};  ///< answer choices in display order
    bool allowsFreeText = false;
    bool multiSelect = false;
    std::optional<qint64> terminalProcessGroup{};
    /// Tells this request from the session's others; "<session id>:<dedupKey>" keys the
    /// resolution and backend-sync bookkeeping.
    QString dedupKey{};
    /// The id its "permission_request" event named; empty when none was sent.
    QString requestId{};

    /// The card's identity: two records for the same request are the same card.
    [[nodiscard]] QString permissionKey() const { return sessionId + u':' + dedupKey; }

    bool operator==(const PermissionInfo&) const = default;
};

/// A permission row the backend still holds as pending, as read back at start.
struct PendingPermissionRow {
    std::optional<qint64> id{};
    QString sessionId{};
    QString tool{};
    std::optional<QString> description{};
    std::optional<QDateTime> createdAt{};

    bool operator==(const PendingPermissionRow&) const = default;
};

/// The terminal a session runs in, as hook payloads reported it.
struct TerminalSessionInfo {
    QString sessionId{};
    QString tty{};
    std::optional<qint64> processGroup{};  ///< foreground group of the terminal
    std::optional<QString> cwd{};
    std::optional<ConversationReader::AgentType> agentType{};
    std::optional<QString> supersetPaneId{};
    QDateTime lastSeen{};

    bool operator==(const TerminalSessionInfo&) const = default;
};

/// The countdown of one done card.
struct HighlightState {
    double remaining = 0;  ///< seconds the card still stays
    bool pinned = false;   ///< stays until dismissed
    bool paused = false;   ///< the countdown does not advance

    bool operator==(const HighlightState&) const = default;
};

/// A project folder on this computer; identified by its path.
struct LocalDeviceProjectInfo {
    QString projectName{};
    QString projectPath{};  ///< standardized absolute path
    std::optional<QString> branchName{};
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    std::optional<QDateTime> lastSessionAt{};  ///< newest session seen in it; none for folders found only on disk

    [[nodiscard]] const QString& id() const { return projectPath; }

    bool operator==(const LocalDeviceProjectInfo&) const = default;
};
