/*
 * Keeps a timer per request under a key made of the session id, the request id and a fixed suffix.
 * Arming, asking and cancelling build the key the same way and so meet on the same entry, while
 * cancelling a whole session picks its entries by the two ends of the key.
 */
#include "session/CodexMcpCandidates.h"

#include "platform/DebugTrace.h"
#include "session/KeyedTimers.h"

#include <QStringList>

namespace {

const QLatin1String kSuffix(":mcp-candidate");

// Session "s1" and request "42" give "s1:42:mcp-candidate".
QString candidateKey(const QString& sessionId, const QString& requestId)
{
    return sessionId + u':' + requestId + kSuffix;
}

}  // namespace

CodexMcpCandidates::CodexMcpCandidates(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {}

CodexMcpCandidates::~CodexMcpCandidates() = default;

void CodexMcpCandidates::arm(const QString& sessionId, const QString& requestId, double delaySecs,
                             std::function<void()> work)
{
    startKeyedTimer(*m_clock, m_timers, candidateKey(sessionId, requestId), delaySecs, std::move(work));
}

bool CodexMcpCandidates::isArmed(const QString& sessionId, const QString& requestId) const
{
    return m_timers.contains(candidateKey(sessionId, requestId));
}

void CodexMcpCandidates::cancel(const QString& sessionId, const std::optional<QString>& requestId,
                                const QString& reason)
{
    // The colon is part of the prefix: without it, cancelling "s1" would also take the checks of
    // "s12".
    const QString prefix = sessionId + u':';
    // Keys are gathered first, because removing entries while walking the hash would upset the
    // iteration.
    QStringList selected;
    for (auto it = m_timers.cbegin(); it != m_timers.cend(); ++it) {
        const bool chosen = requestId ? it.key() == candidateKey(sessionId, *requestId)
                                      : it.key().startsWith(prefix) && it.key().endsWith(kSuffix);
        if (chosen)
            selected << it.key();
    }
    for (const QString& key : selected)
        m_timers.remove(key);  // a destroyed timer never fires
    if (!selected.isEmpty())
        debugLog(QStringLiteral("PERM-CODEX-MCP-CANDIDATE-CANCEL sid=") + sessionId + QStringLiteral(" count=") +
                 QString::number(selected.size()) + QStringLiteral(" reason=") + reason);
}
