#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationReader.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Permission keys, and which pending cards an edit of the card list takes away.

/// "<tool>|" followed by the compact sorted-keys JSON of `input`: the key under which the
/// hook side and the transcript side know one request, byte for byte alike.
[[nodiscard]] QString toolInputKey(const QString& tool, const QJsonObject& input);

/// {"description": description}, with "request_id" when a non-empty request id is given.
[[nodiscard]] QJsonObject descriptionRequestIdInput(const QString& description,
                                                    const std::optional<QString>& requestId);

/// The key a request is known by from its tool and description alone, as a backend row names it.
[[nodiscard]] QString descriptionKey(const QString& tool, const QString& description);

/// The key of the permission a transcript shows: its tool ("Bash" when none) over its
/// description and request id.
[[nodiscard]] QString jsonlPermissionKey(const ConversationReader::ConversationInfo& conversation);

/// Session id → keys of the transcript permissions of the non-Claude records waiting on one.
[[nodiscard]] QHash<QString, QSet<QString>> jsonlPermissionKeysBySession(
    const QList<ConversationReader::ConversationInfo>& conversations);

/// The yes/no card of a request a session's transcript shows, asked with `question`.
[[nodiscard]] PermissionInfo transcriptPermissionCard(const ConversationReader::ConversationInfo& record,
                                                      const QString& tool, const QString& description,
                                                      const QString& question, const QString& dedupKey,
                                                      const QDateTime& now);

/// Whether a card belongs to a pending-permission edit.
using PermissionMatch = std::function<bool(const PermissionInfo&)>;

/// A tool or description as a phone decision is compared: trimmed of blanks and line breaks,
/// every "\r\n" and lone "\r" made "\n".
[[nodiscard]] QString normalizedPromptText(const QString& text);
/// The card a phone decision for `tool` and `description` answers among the cards of
/// `sessionKeys` (the ids the session may be known by): the one with that tool and description;
/// else the session's only card of that tool; else the session's only card; else none.
[[nodiscard]] std::optional<PermissionInfo> chooseRemoteDecisionTarget(const QList<PermissionInfo>& cards,
                                                                       const QStringList& sessionKeys,
                                                                       const QString& tool, const QString& description);

/// The cards of the session that carry the key, or the same tool and description.
[[nodiscard]] PermissionMatch matchingSessionPermissions(const QString& sessionId, const QString& dedupKey,
                                                         const QString& tool, const QString& description);
/// The session's Codex cards whose key the transcripts no longer list, unless `keepInGrace` holds them.
[[nodiscard]] PermissionMatch unlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys,
                                                       std::function<bool(const PermissionInfo&)> keepInGrace);

/// `cards` without those `match` takes, order kept.
[[nodiscard]] QList<PermissionInfo> withoutPermissions(const QList<PermissionInfo>& cards,
                                                       const PermissionMatch& match);

// ── Look-ups of the cards and of the per-request notes ────────────────────────────────────

/// The same request: the same session and the same key.
[[nodiscard]] bool isSamePermissionRequest(const PermissionInfo& a, const PermissionInfo& b);
[[nodiscard]] bool containsPermissionForSession(const QList<PermissionInfo>& cards, const QString& sessionId);
/// A Codex shell request that is only text its terminal left behind (a transcript view, a probe
/// of the terminal's own processes), never a prompt: as a card, and as the request a record waits on.
[[nodiscard]] bool isCodexTranscriptResidue(const PermissionInfo& card);
[[nodiscard]] bool isCodexTranscriptResidue(const ConversationReader::ConversationInfo& conversation);
[[nodiscard]] bool containsSessionPermissionKey(const QList<PermissionInfo>& cards, const QString& sessionId,
                                                const QString& dedupKey);
/// The session's cards, order kept.
[[nodiscard]] QList<PermissionInfo> filterPermissionsBySession(const QList<PermissionInfo>& cards,
                                                               const QString& sessionId);
/// The key of a Codex request's first sighting in one version of its rollout:
/// "<session id>:<dedup key>:<rollout date in seconds>", the date in its shortest decimal form.
[[nodiscard]] QString codexFirstSeenKey(const QString& sessionId, const QString& dedupKey, const QDateTime& rolloutDate);
/// What every first-sighting key of the request starts with, whatever its rollout date.
[[nodiscard]] QString codexFirstSeenKeyPrefix(const QString& sessionId, const QString& dedupKey);

/// An approval prompt only the screen can confirm: patches, MCP tools, edit approvals.
[[nodiscard]] bool isCodexApprovalTool(const QString& tool, const QString& description);
/// A Codex request in a terminal session that names a command or an approval: only its screen
/// tells whether it still waits. Desktop-app and editor sessions draw no prompt to confirm.
[[nodiscard]] bool needsCodexScreenVerification(const ConversationReader::ConversationInfo& conversation,
                                                const QString& tool, const QString& description);
