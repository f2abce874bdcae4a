/*
 * Orders and filters the mirror's work lists: screens to scan, rows fit for the live activity,
 * Codex subagents per parent and transcripts by size. The functions share no state and work on
 * what they are given, though two of them also read transcript files from disk. Both sorts are
 * stable, so equal entries keep the order they came in.
 */
#include "backend/MirrorOrders.h"

#include "backend/BackendRows.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

constexpr qint64 kLiveActivityWindowSeconds = 600;

}  // namespace

namespace MirrorOrders {

void sortTuiScanTargets(QList<TerminalTuiScanTarget>& targets)
{
    std::stable_sort(targets.begin(), targets.end(), [](const TerminalTuiScanTarget& a, const TerminalTuiScanTarget& b) {
        if (a.isLive != b.isLive)
            return a.isLive;
        // Reached only between two live or two finished targets; the later activity comes first.
        return a.lastActivity > b.lastActivity;
    });
}

bool isLiveActivityCandidateRow(const SessionRow& row, const QDateTime& now)
{
    // Any state but "completed" qualifies however old the row is, "idle" included.
    if (row.state != QLatin1String("completed"))
        return true;
    if (!row.lastModified || row.lastModified->isEmpty())
        return false;
    const auto modified = BackendRows::parseTimestampText(*row.lastModified);
    // A time that does not parse disqualifies the row. One of 600 s ago still passes and one of
    // 601 s does not; a time ahead of `now` gives a negative age and passes.
    return modified && modified->secsTo(now) <= kLiveActivityWindowSeconds;
}

QHash<QString, CodexSubagentCounts> codexSubagentCountsByParent(
    const QList<ConversationInfo>& conversations)
{
    QHash<QString, CodexSubagentCounts> counts;
    for (const ConversationInfo& conversation : conversations) {
        if (conversation.agentType != AgentType::codex)
            continue;
        std::optional<QString> parent = conversation.codexParentSessionId;
        // The transcript's metadata is read only when the conversation does not already name its
        // parent, which spares a file read.
        if (!parent || parent->isEmpty())
            parent = ConversationReader::parseCodexSessionMeta(conversation.sessionFile).parentSessionId;
        // A conversation naming itself as parent is no subagent and would otherwise inflate its
        // own count.
        if (!parent || parent->isEmpty() || *parent == conversation.sessionId)
            continue;
        // Creates a zero entry at the parent's first child, so parents without subagents are
        // absent from the result. Three children, two of them live, give total 3 and running 2.
        CodexSubagentCounts& entry = counts[*parent];
        ++entry.total;
        if (ConversationReader::SessionStates::isLive(conversation.state))
            ++entry.running;
    }
    return counts;
}

qint64 transcriptFileSize(const ConversationInfo& conversation)
{
    const QFileInfo file(conversation.sessionFile);
    // A missing file gets the largest size and so sorts behind the existing ones.
    return file.exists() ? file.size() : std::numeric_limits<qint64>::max();
}

void sortConversationsByFileSize(QList<ConversationInfo>& conversations)
{
    // Each size is read once: a transcript growing during the sort must not make the order
    // inconsistent, which a sort may not survive.
    QList<std::pair<qint64, ConversationInfo>> keyed;
    keyed.reserve(conversations.size());
    // The braces evaluate left to right, so the size is read before the conversation is moved out.
    // The list then holds moved-from entries until the last loop refills it.
    for (ConversationInfo& conversation : conversations)
        keyed.append({transcriptFileSize(conversation), std::move(conversation)});
    // Compares sizes only: 900, missing, 100 becomes 100, 900, missing.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (qsizetype i = 0; i < keyed.size(); ++i)
        conversations[i] = std::move(keyed[i].second);
}

}  // namespace MirrorOrders
