#include "backend/LiveActivityPublisher.h"

#include "backend/BackendClient.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <QCoroTimer>

namespace {

const QString kIdleMarker = QStringLiteral("__vestibrook_idle__");
const QString kFunction = QStringLiteral("update-live-activity");
constexpr qint64 kThrottleMs = 3000;
constexpr qint64 kFreshnessRefreshSecs = 90;
constexpr std::chrono::milliseconds kRetryWait{800};

}  // namespace

void LiveActivityPublisher::log(const QString& message)
{
    Log::console(lcBackend, "Vestibrook", QStringLiteral("live activity ") + message);
}

void LiveActivityPublisher::attach(BackendClient* client, std::shared_ptr<Clock> clock)
{
    m_client = client;
    m_clock = std::move(clock);
}

QCoro::Task<bool> LiveActivityPublisher::send(QJsonObject body, QString sessionId, QString action, bool bypassThrottle)
{
    if (!m_client)
        co_return false;
    const bool push = action == QLatin1String("push");
    if (push && !bypassThrottle && !admitPush(sessionId))
        co_return false;
    const QString shortId = sessionId.left(8);
    const int attempts = push ? 1 : 2;
    const std::weak_ptr<const bool> alive = m_alive;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const BackendResponse answer = co_await m_client->invoke(kFunction, body);
        if (alive.expired())
            co_return false;
        if (answer.ok()) {
            if (attempt > 1)
                log(QStringLiteral("%1 recovered sid=%2 attempt=%3").arg(action, shortId).arg(attempt));
            co_return true;
        }
        const QString error = answer.error->description();
        if (attempt == attempts) {
            log(QStringLiteral("%1 failed sid=%2 err=%3").arg(action, shortId, error));
            break;
        }
        log(QStringLiteral("%1 retry sid=%2 err=%3").arg(action, shortId, error));
        co_await QCoro::sleepFor(kRetryWait);
        if (alive.expired())
            co_return false;
    }
    co_return false;
}

QCoro::Task<> LiveActivityPublisher::pushIdle(QString sessionId, QString characterStyle, QString userId, bool force)
{
    if (!m_client)
        co_return;
    const QString signature = QStringList{QStringLiteral("idle"), QStringLiteral("0"), characterStyle}.join(u'|');
    if (!force && isIdleShown(signature))
        co_return;
    if (userId.isEmpty())
        co_return;
    const QJsonObject content{{QStringLiteral("agentType"), QString()},
                              {QStringLiteral("projectName"), QString()},
                              {QStringLiteral("state"), QStringLiteral("idle")},
                              {QStringLiteral("details"), QString()},
                              {QStringLiteral("inputTokens"), 0},
                              {QStringLiteral("outputTokens"), 0},
                              {QStringLiteral("cacheReadTokens"), 0},
                              {QStringLiteral("runningCount"), 0},
                              {QStringLiteral("characterStyle"), characterStyle}};
    const QJsonObject body{{QStringLiteral("session_id"), sessionId},
                           {QStringLiteral("user_id"), userId},
                           {QStringLiteral("content_state"), content},
                           {QStringLiteral("wake_immediately"), true},
                           {QStringLiteral("stale_after_seconds"), staleAfterSeconds}};
    const std::weak_ptr<const bool> alive = m_alive;
    const bool sent = co_await send(body, sessionId, QStringLiteral("idle"), false);
    if (!alive.expired() && sent)
        recordIdle(signature);
}

bool LiveActivityPublisher::admitPush(const QString& sessionId)
{
    const QDateTime current = m_clock->now();
    const auto last = m_lastPushAt.constFind(sessionId);
    if (last != m_lastPushAt.cend() && last->msecsTo(current) < kThrottleMs)
        return false;
    m_lastPushAt.insert(sessionId, current);
    return true;
}

bool LiveActivityPublisher::isShown(const QString& sessionId, const QString& signature) const
{
    return m_shownSignatures.value(sessionId) == signature;
}

void LiveActivityPublisher::recordSessionPush(const QString& sessionId, const QString& signature)
{
    m_shownSignatures.remove(kIdleMarker);
    m_shownSignatures.insert(sessionId, signature);
}

bool LiveActivityPublisher::isIdleShown(const QString& signature) const
{
    return isShown(kIdleMarker, signature);
}

void LiveActivityPublisher::recordIdle(const QString& signature)
{
    m_shownSignatures = {{kIdleMarker, signature}};
}

bool LiveActivityPublisher::claimFreshnessRefresh(const QDateTime& now)
{
    if (m_lastFreshnessRefresh && m_lastFreshnessRefresh->secsTo(now) < kFreshnessRefreshSecs)
        return false;
    m_lastFreshnessRefresh = now;
    return true;
}

QSet<QString> LiveActivityPublisher::sessionIds() const
{
    QSet<QString> ids;
    for (auto it = m_shownSignatures.cbegin(); it != m_shownSignatures.cend(); ++it)
        ids.insert(it.key());
    for (auto it = m_lastPushAt.cbegin(); it != m_lastPushAt.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

void LiveActivityPublisher::forget(const QString& sessionId)
{
    m_shownSignatures.remove(sessionId);
    m_lastPushAt.remove(sessionId);
}

void LiveActivityPublisher::forgetShown()
{
    m_shownSignatures.clear();
}
