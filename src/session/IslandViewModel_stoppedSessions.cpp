#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/Defaults.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr std::chrono::seconds kStopLifetime{600};
const QString kStoppedSessionsKey = QStringLiteral("Vestibrook.StoppedSessions.v1");

bool isRemembered(const QDateTime& stoppedAt, const QDateTime& now)
{
    return stoppedAt.msecsTo(now) < std::chrono::milliseconds(kStopLifetime).count();
}

/// The stored stops, as seconds since 1970 with a fraction; absent unless every value is a number.
std::optional<QHash<QString, QDateTime>> decodeStops(const QByteArray& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    QHash<QString, QDateTime> stops;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->isDouble())
            return std::nullopt;
        stops.insert(it.key(), QDateTime::fromMSecsSinceEpoch(qint64(it->toDouble() * 1000.0), Qt::UTC));
    }
    return stops;
}

}  // namespace

void IslandViewModel::restoreStoppedSessions()
{
    const auto stored = decodeStops(Defaults::standard()->data(kStoppedSessionsKey));
    if (!stored)
        return;
    const QDateTime now = m_clock->now();
    for (auto it = stored->cbegin(); it != stored->cend(); ++it) {
        if (!isRemembered(*it, now))
            continue;
        m_book.stoppedSessionIds.insert(it.key(), *it);
        scheduleStopExpiry(it.key(), *it);
    }
    saveStoppedSessions();
}

void IslandViewModel::saveStoppedSessions()
{
    const QDateTime now = m_clock->now();
    m_book.stoppedSessionIds.removeIf([&](const auto& entry) { return !isRemembered(entry.value(), now); });
    m_book.loggedStoppedUserOnlySuppressions.removeIf([&](const auto& entry) {
        const auto stop = m_book.stoppedSessionIds.constFind(entry.key());
        return stop == m_book.stoppedSessionIds.cend() || *stop != entry.value();
    });
    QJsonObject saved;
    for (auto it = m_book.stoppedSessionIds.cbegin(); it != m_book.stoppedSessionIds.cend(); ++it)
        saved.insert(it.key(), static_cast<double>(it->toMSecsSinceEpoch()) / 1000.0);
    Defaults::standard()->set(kStoppedSessionsKey, QJsonDocument(saved).toJson(QJsonDocument::Compact));
}

void IslandViewModel::rememberStoppedSession(const QString& sessionId, const QDateTime& at)
{
    if (sessionId.isEmpty())
        return;
    m_book.stoppedSessionIds.insert(sessionId, at);
    saveStoppedSessions();
    scheduleStopExpiry(sessionId, at);
}

void IslandViewModel::scheduleStopExpiry(const QString& sessionId, const QDateTime& at)
{
    // A restored stop expires at its own time, not ten minutes after the restart.
    const auto left = std::max<qint64>(0, m_clock->now().msecsTo(at.addSecs(kStopLifetime.count())));
    m_stopExpiryTimers.insert(sessionId, m_clock->startTimer(std::chrono::milliseconds(left), false, [this, sessionId, at] {
        m_stopExpiryTimers.remove(sessionId);
        if (m_book.stoppedSessionIds.value(sessionId) == at) {
            m_book.stoppedSessionIds.remove(sessionId);
            saveStoppedSessions();
        }
    }));
}

void IslandViewModel::forgetStoppedSession(const QString& sessionId)
{
    if (sessionId.isEmpty())
        return;
    m_book.stoppedSessionIds.remove(sessionId);
    m_book.loggedStoppedUserOnlySuppressions.remove(sessionId);
    saveStoppedSessions();
}
