#pragma once

#include "transcripts/ConversationInfo.h"

#include <QList>
#include <QSet>

#include <memory>
#include <optional>

class Clock;

namespace ConversationReader {

namespace detail {
class FolderFilesReadMemo;
}  // namespace detail

/// While one lives on a thread, the reads made there list each transcript folder once: the
/// launch reads the newest sessions and then every recent one over the same listing.
class SharedListing {
public:
    SharedListing();
    ~SharedListing();
    Q_DISABLE_COPY_MOVE(SharedListing)

private:
    std::unique_ptr<detail::FolderFilesReadMemo> m_memo;
};

// ── Recent sessions of every agent: gathering, per-agent trim and overall cut ─────────────

/// Sessions of every enabled agent whose files changed in the last `withinMinutes`: Claude,
/// Codex, Gemini, Copilot, Droid. Each non-Claude list keeps `perAgentCount` (plus every live
/// one); the merged list, newest first, keeps `limit` (the "sessionHistoryCount" setting when
/// absent, 20 below 1) plus every live session. Rewrites "vestibrook-codex-debug.log" in the
/// private runtime directory while Codex is enabled.
[[nodiscard]] QList<ConversationInfo> readRecentConversations(int withinMinutes, std::optional<int> limit,
                                                              int perAgentCount,
                                                              const std::shared_ptr<Clock>& clock = nullptr);
/// readRecentConversations over only the `newestFiles` most recently written Claude and Codex
/// files of the look-back (besides what a running agent holds open): a first list that costs the
/// reads of a few sessions however many lie on disk.
[[nodiscard]] QList<ConversationInfo> readNewestConversations(int withinMinutes, int newestFiles,
                                                              std::optional<int> limit, int perAgentCount,
                                                              const std::shared_ptr<Clock>& clock = nullptr);
/// Every live record, then the first others up to `count` in all (others sharing a live id left out).
[[nodiscard]] QList<ConversationInfo> limitAgentSessions(QList<ConversationInfo> list, int count);
/// The records of every live session id and of the first other ids up to `limit` ids, in list order.
[[nodiscard]] QList<ConversationInfo> applySessionHistoryLimit(QList<ConversationInfo> list, int limit);
/// One record of a list as the history limit sees it.
struct HistoryEntry {
    QString sessionId;
    bool live = false;
};
/// The session ids applySessionHistoryLimit keeps of a list in this order; absent when it keeps
/// every record.
[[nodiscard]] std::optional<QSet<QString>> sessionIdsWithinHistoryLimit(const QList<HistoryEntry>& list, int limit);
/// a's last prompt (else its modification date) is strictly later than b's.
[[nodiscard]] bool isMoreRecentlyActive(const ConversationInfo& a, const ConversationInfo& b);

}  // namespace ConversationReader
