#pragma once

#include "backend/UploaderTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QList>

/// Orders, filters and counts of the lists the mirror uploads; all orders are stable.
namespace MirrorOrders {

/// Live targets first, each group from the most recent activity.
void sortTuiScanTargets(QList<TerminalTuiScanTarget>& targets);
/// Unfinished sessions, and finished ones for ten minutes after their last change.
[[nodiscard]] bool isLiveActivityCandidateRow(const SessionRow& row,
                                              const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Codex sub-agent counts by parent session id.
[[nodiscard]] QHash<QString, CodexSubagentCounts> codexSubagentCountsByParent(
    const QList<ConversationReader::ConversationInfo>& conversations);
/// The transcript's size in bytes; the largest value when it cannot be read.
[[nodiscard]] qint64 transcriptFileSize(const ConversationReader::ConversationInfo& conversation);
/// Smallest transcript first, unreadable ones last.
void sortConversationsByFileSize(QList<ConversationReader::ConversationInfo>& conversations);

}  // namespace MirrorOrders
