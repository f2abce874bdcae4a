#pragma once

#include "transcripts/ConversationReader.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Every writer of a published session list passes it through publishConversations, so that
// the list holds one record per session id however many writers added one.

/// The list with the records of each session id folded into one at the place of the first;
/// records without a session id pass unchanged. Writes "DUP-SID sid=<id> count=<n> reason=<reason>"
/// to the debug trace for each folded id; a list without repeats comes back as it is.
[[nodiscard]] QList<ConversationReader::ConversationInfo> publishConversations(
    const QList<ConversationReader::ConversationInfo>& list, const QString& reason);

/// One record from two of the same session: the preferred one as the base, its gaps filled
/// from the other, counts and dates the larger of the two.
[[nodiscard]] ConversationReader::ConversationInfo mergeDuplicateConversations(
    const ConversationReader::ConversationInfo& existing, const ConversationReader::ConversationInfo& incoming);

/// Whether `incoming` should be the base of the merge: a bare just-submitted prompt loses to a
/// decisive state of the other; then the clearly newer file, the clearly newer prompt, the
/// livelier state, the richer record; on a full tie the incoming one unless it is older.
[[nodiscard]] bool prefersIncomingConversation(const ConversationReader::ConversationInfo& existing,
                                               const ConversationReader::ConversationInfo& incoming);

/// The primary text when non-empty, else the secondary when non-empty, else whichever is present.
[[nodiscard]] std::optional<QString> firstNonEmptyText(const std::optional<QString>& primary,
                                                       const std::optional<QString>& secondary);

/// The longer list; of two as long, the secondary only when more of it runs.
[[nodiscard]] QList<ConversationReader::SubAgentInfo> mergeSubAgentLists(
    const QList<ConversationReader::SubAgentInfo>& primary, const QList<ConversationReader::SubAgentInfo>& secondary);

/// The later of two dates (the second on a tie); the present one when only one is.
[[nodiscard]] std::optional<QDateTime> laterOptionalDate(const std::optional<QDateTime>& first,
                                                         const std::optional<QDateTime>& second);
