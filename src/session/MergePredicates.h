#pragma once

#include "session/RefreshSnapshot.h"
#include "session/SessionTypes.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class SessionStore;

// The questions the refresh merge asks of one session record: is the agent still busy although
// the transcript looks finished, did a stop or an activation go stale, may a turn be forced to
// completed. Each reads the record, the model's notes and the gathered facts, and changes none.
namespace MergePredicates {

using ConversationReader::ConversationInfo;

/// The transcript reads as finished: idle or completed, or its last message ended the turn.
[[nodiscard]] bool looksFinished(const ConversationInfo& record);

/// Less than 2 s apart, either way: the prompt time of the same activation.
[[nodiscard]] bool isWithinTwoSecondsOf(const QDateTime& a, const QDateTime& b);
/// At most 300 s apart, either way: the transcript still speaks of the turn it was written for.
[[nodiscard]] bool isWithinFiveMinutesOf(const QDateTime& a, const QDateTime& b);

[[nodiscard]] bool isThinkingInProgress(const ConversationInfo& record, const SessionStore& store,
                                        const RefreshSnapshot& snapshot, const QDateTime& now);
[[nodiscard]] bool isWithinActivationWindow(const ConversationInfo& record,
                                            const std::optional<ConversationInfo>& previous, const SessionStore& store,
                                            const QDateTime& now);
[[nodiscard]] bool hasStaleRecord(const ConversationInfo& record, const SessionStore& store, const QDateTime& now);
/// The transcript was written at most 5 s after the compaction noted.
[[nodiscard]] bool isRecentlyCompacted(const ConversationInfo& record, const SessionStore& store);
/// Written more than 5 s after it: the compaction note has served and goes.
[[nodiscard]] bool isCompactionSpent(const ConversationInfo& record, const SessionStore& store);
[[nodiscard]] bool isToolInFlight(const QString& sessionId, const SessionStore& store, const QDateTime& now);
/// A Claude tool that the user approved has started and not ended, the turn was neither stopped
/// nor interrupted: the quiet transcript is the tool running, not a turn that died.
[[nodiscard]] bool isApprovedToolRunning(const ConversationInfo& record, const SessionStore& store,
                                         const RefreshSnapshot& snapshot, const QDateTime& now);
[[nodiscard]] bool hasHookActivitySinceUserMessage(const ConversationInfo& record, const SessionStore& store);
[[nodiscard]] bool isUserMessageFromLatestSubmit(const ConversationInfo& record, const SessionStore& store);
[[nodiscard]] bool isEscFallbackCandidate(const ConversationInfo& record, const QSet<QString>& openCodexTranscripts,
                                          bool toolInFlight);
/// The turn evidently ended although no stop arrived (the ESC fallback's own test).
[[nodiscard]] bool looksInterruptedByEscape(const ConversationInfo& record, const SessionStore& store,
                                            const RefreshSnapshot& snapshot, bool hookAfterUser, bool toolInFlight,
                                            const QDateTime& now);

/// Both texts, trimmed, are non-empty and neither begins the other.
[[nodiscard]] bool messagesDiffer(const std::optional<QString>& a, const std::optional<QString>& b);
/// A hook activated the Codex session under 30 s ago and the record still shows the turn before.
[[nodiscard]] bool shouldHoldCodexActivation(const std::optional<ConversationInfo>& previous,
                                             const ConversationInfo& fresh, const SessionStore& store,
                                             const QDateTime& now);
/// The same for a Claude session, from the fresh record's prompt, its time and reply.
[[nodiscard]] bool shouldHoldClaudeActivation(const QString& sessionId, const std::optional<ConversationInfo>& previous,
                                              const ConversationInfo& fresh, const SessionStore& store,
                                              const QDateTime& now);
/// A completed Codex session whose fresh active reading carries no newer prompt.
[[nodiscard]] bool shouldKeepCodexCompleted(const std::optional<ConversationInfo>& previous,
                                            const ConversationInfo& fresh);

/// Whether an approved command shows in the process listing, on the session's terminal first.
[[nodiscard]] std::optional<bool> isCodexCommandRunning(const ProcessSnapshot* processes, const QString& tty,
                                                        const QString& command);

/// Index of the pending activation's session: its key as a session id, or the payload's
/// session id taken whole or in its compact form. Never a substring match.
[[nodiscard]] std::optional<qsizetype> indexOfActivationTarget(const QList<ConversationInfo>& list, const QString& key,
                                                               const QString& hint);

/// A card of the session with the tool whose trimmed description shares the 40-character prefix.
[[nodiscard]] bool hasSimilarSessionPermission(const QList<PermissionInfo>& cards, const QString& sessionId,
                                               const QString& tool, const QString& prefix,
                                               const QString& trimmedDescription);

}  // namespace MergePredicates
