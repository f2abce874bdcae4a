#pragma once

#include "transcripts/codex/CodexRollouts.h"

#include <QList>
#include <QString>

#include <optional>

/// Codex's own identifiers for an approval the app holds, read from the rollouts: the call id
/// of the request waiting for approval and the full id of the session's thread. Files are read
/// on the caller's thread.
namespace CodexApprovalLookup {

/// The request a permission describes: the one whose call id is `callId`, else the one whose
/// command is exactly the command of `description` (the text after "\n$ ", or all of it).
/// Nothing looser: approving a request the user never saw is worse than not approving.
[[nodiscard]] std::optional<ConversationReader::CodexPermissionPending> matchCodexPendingApproval(
    const QList<ConversationReader::CodexPermissionPending>& requests, const QString& description,
    const std::optional<QString>& callId = std::nullopt);

/// The call id of the request in the rollout at `rolloutPath` that `description` names.
[[nodiscard]] std::optional<QString> findCodexRolloutPendingCallId(const QString& rolloutPath,
                                                                   const QString& description);

/// The full thread id of the newest rollout under `sessionsDirectory` whose thread is `sessionId`
/// (full or short form) and whose working directory, when it names one, is `workingDirectory`.
[[nodiscard]] std::optional<QString> findCodexThreadIdInRollouts(const QString& sessionId,
                                                                 const QString& workingDirectory,
                                                                 const QString& sessionsDirectory);

}  // namespace CodexApprovalLookup
