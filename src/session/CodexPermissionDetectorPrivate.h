#pragma once

// Records and builders shared by CodexPermissionDetector and the owners of its parts.

#include "session/CodexPermissionDetector.h"

#include "transcripts/ConversationInfo.h"

class SessionStore;
class TerminalBindings;

/// What every request of one rollout change shares.
struct CodexPermissionDetector::FileWatchContext {
    QString sessionId;
    QString rolloutPath;
    CodexRolloutRead read;
    std::optional<ConversationReader::ConversationInfo> conversation;
    QString workingPath;
    QString tty;
    QDateTime rolloutDate;
};

/// A Codex session at work: active, or waiting on a request.
[[nodiscard]] bool isWorkingCodexSession(const ConversationReader::ConversationInfo& c);

/// The request's justification, "\n$ " and its command; the command alone without one.
[[nodiscard]] QString joinDescriptionAndCommand(const QString& command, const std::optional<QString>& reason);

/// The key of a Codex shell request: "Bash" over its description and request id.
[[nodiscard]] QString codexBashDedupKey(const QString& description, const std::optional<QString>& requestId);

/// The shell card of a Codex permission record.
[[nodiscard]] PermissionInfo codexBashCard(const ConversationReader::ConversationInfo& record,
                                           const QString& description, const QString& dedupKey, const QDateTime& now);

/// The session's record waiting on a permission seen on its screen: the existing record's
/// values, else empty ones; git facts of the path where the record has none.
[[nodiscard]] ConversationReader::ConversationInfo screenPermissionRecord(
    const std::optional<ConversationReader::ConversationInfo>& existing, const QString& sessionId,
    const QString& projectPath, const QString& sessionFile, const QDateTime& observedAt);

/// The tty the session's notes know, from its terminal, else from its running command.
[[nodiscard]] std::optional<QString> knownCodexTTY(const SessionStore& store, const QString& sessionId);

/// Keeps the session's terminal and its screen, unless the screen is blank.
void keepScreen(TerminalBindings& bindings, const QString& sessionId, const CodexPermissionDetector::Capture& capture);
