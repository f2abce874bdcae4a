#include "session/StoppedSessions.h"

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "session/SessionStore.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

namespace {

constexpr std::chrono::seconds kStopLifetime{600};
// Each write of the settings file is synced to disk, on the main thread.
constexpr std::chrono::milliseconds kStopsWriteDelay{500};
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

/// A stop past its lifetime, or a traced suppression that no longer names the session's stop.
bool hasStaleStopNote(const SessionNotes& notes, const QDateTime& now)
{
    const bool expired = notes.stop.at && !isRemembered(*notes.stop.at, now);
    return expired || (notes.stop.loggedUserOnlySuppression && notes.stop.loggedUserOnlySuppression != notes.stop.at);
}

void tidyStopNotes(SessionNotes& notes, const QDateTime& now)
{
    if (notes.stop.at && !isRemembered(*notes.stop.at, now))
        notes.stop.at.reset();
    if (notes.stop.loggedUserOnlySuppression != notes.stop.at)
        notes.stop.loggedUserOnlySuppression.reset();
}

}  // namespace

StoppedSessions::StoppedSessions(std::shared_ptr<Clock> clock, SessionStore& store)
    : m_clock(std::move(clock)), m_store(store)
{
}

StoppedSessions::~StoppedSessions()
{
    write();
}

void StoppedSessions::restore()
{
    const auto stored = decodeStops(Defaults::standard()->data(kStoppedSessionsKey));
    if (!stored)
        return;
    const QDateTime now = m_clock->now();
    for (auto it = stored->cbegin(); it != stored->cend(); ++it) {
        if (!isRemembered(*it, now))
            continue;
        m_store.set(it.key(), &StopNotes::at, *it);
        scheduleExpiry(it.key(), *it);
    }
    save();
}

void StoppedSessions::save()
{
    const QDateTime now = m_clock->now();
    bool stale = false;
    m_store.forEachNotes([&](const QString&, const SessionNotes& notes) { stale = stale || hasStaleStopNote(notes, now); });
    // A sweep copies every session's notes; this runs on each stop, so only when there is something to tidy.
    if (stale)
        m_store.sweep([&](const QString&, SessionNotes& notes) { tidyStopNotes(notes, now); });
    QJsonObject saved;
    m_store.forEachNotes([&](const QString& sessionId, const SessionNotes& notes) {
        if (notes.stop.at)
            saved.insert(sessionId, static_cast<double>(notes.stop.at->toMSecsSinceEpoch()) / 1000.0);
    });
    m_unwritten = QJsonDocument(saved).toJson(QJsonDocument::Compact);
    if (!m_writeTimer)
        m_writeTimer = m_clock->startTimer(kStopsWriteDelay, false, [this] { write(); });
}

void StoppedSessions::write()
{
    m_writeTimer.reset();
    if (auto stops = std::exchange(m_unwritten, std::nullopt))
        Defaults::standard()->set(kStoppedSessionsKey, *stops);
}

void StoppedSessions::remember(const QString& sessionId, const QDateTime& at)
{
    if (sessionId.isEmpty())
        return;
    m_store.set(sessionId, &StopNotes::at, at);
    save();
    scheduleExpiry(sessionId, at);
}

void StoppedSessions::noteInferredStop(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &StopNotes::at, at);
}

void StoppedSessions::noteUserOnlySuppressionTraced(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &StopNotes::loggedUserOnlySuppression, at);
}

void StoppedSessions::scheduleExpiry(const QString& sessionId, const QDateTime& at)
{
    // A restored stop expires at its own time, not ten minutes after the restart.
    m_toExpire.insert(sessionId, at);
    // A timer armed for an earlier stop stays: when it fires it arms again for the next one.
    if (!m_expiryTimer || at < m_expiryArmedFor)
        armExpiry();
}

// One timer for every remembered stop: a burst of sessions ending holds one timer, not one each.
void StoppedSessions::armExpiry()
{
    if (m_toExpire.isEmpty()) {
        m_expiryTimer.reset();
        return;
    }
    m_expiryArmedFor = *std::min_element(m_toExpire.cbegin(), m_toExpire.cend());
    const auto left = std::max<qint64>(0, m_clock->now().msecsTo(m_expiryArmedFor.addSecs(kStopLifetime.count())));
    m_expiryTimer = m_clock->startTimer(std::chrono::milliseconds(left), false, [this] { expireDue(); });
}

void StoppedSessions::expireDue()
{
    const QDateTime now = m_clock->now();
    bool expired = false;
    for (auto it = m_toExpire.begin(); it != m_toExpire.end();) {
        if (isRemembered(*it, now)) {
            ++it;
            continue;
        }
        if (m_store.notes(it.key()).stop.at.value_or(QDateTime()) == *it) {
            m_store.reset(it.key(), &StopNotes::at);
            expired = true;
        }
        it = m_toExpire.erase(it);
    }
    if (expired)
        save();
    armExpiry();
}

bool StoppedSessions::isStoppedAt(const QString& sessionId, const QDateTime& at) const
{
    const auto stopped = m_store.notes(sessionId).stop.at;
    return stopped.has_value() && *stopped == at;
}

void StoppedSessions::forget(const QString& sessionId)
{
    if (sessionId.isEmpty())
        return;
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.stop.at.reset();
        notes.stop.loggedUserOnlySuppression.reset();
    });
    save();
}
