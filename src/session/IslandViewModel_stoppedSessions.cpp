/*
 * Keeps a `stoppedAt` note for each stopped session in the store and mirrors those notes as JSON
 * in the defaults, so that a stop outlives a restart. Each method that changes the notes ends in a
 * save, and the save first drops notes past their lifetime. Restoring or remembering a stop also
 * starts a one-shot timer that clears the note once its time is over.
 */
#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "session/SessionStore.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr std::chrono::seconds kStopLifetime{600};
const QString kStoppedSessionsKey = QStringLiteral("Vestibrook.StoppedSessions.v1");

// At exactly 600 s a stop is already forgotten. A stop dated after `now` has a negative age and is
// still remembered.
bool isRemembered(const QDateTime& stoppedAt, const QDateTime& now)
{
    return stoppedAt.msecsTo(now) < std::chrono::milliseconds(kStopLifetime).count();
}

/// The stored stops, as seconds since 1970 with a fraction; absent unless every value is a number.
std::optional<QHash<QString, QDateTime>> decodeStops(const QByteArray& data)
{
    // Missing or malformed data parses to a null document, so a first start leaves by the same way
    // as unreadable data.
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
        m_store->set(it.key(), &SessionNotes::stoppedAt, *it);
        scheduleStopExpiry(it.key(), *it);
    }
    // Rewrites the stored value without the entries skipped above as expired.
    saveStoppedSessions();
}

void IslandViewModel::saveStoppedSessions()
{
    const QDateTime now = m_clock->now();
    QJsonObject saved;
    m_store->sweep([&](const QString& sessionId, SessionNotes& notes) {
        if (notes.stoppedAt && !isRemembered(*notes.stoppedAt, now))
            notes.stoppedAt.reset();
        // The trace mark belongs to one stop time. Once the stop is gone or replaced, the mark
        // goes too, so a new stop is traced again.
        if (notes.loggedUserOnlySuppressionStop != notes.stoppedAt)
            notes.loggedUserOnlySuppressionStop.reset();
        if (notes.stoppedAt)
            saved.insert(sessionId, static_cast<double>(notes.stoppedAt->toMSecsSinceEpoch()) / 1000.0);
    });
    Defaults::standard()->set(kStoppedSessionsKey, QJsonDocument(saved).toJson(QJsonDocument::Compact));
}

void IslandViewModel::rememberStoppedSession(const QString& sessionId, const QDateTime& at)
{
    if (sessionId.isEmpty())
        return;
    m_store->set(sessionId, &SessionNotes::stoppedAt, at);
    saveStoppedSessions();
    scheduleStopExpiry(sessionId, at);
}

void IslandViewModel::scheduleStopExpiry(const QString& sessionId, const QDateTime& at)
{
    // A restored stop expires at its own time, not ten minutes after the restart.
    const auto left = std::max<qint64>(0, m_clock->now().msecsTo(at.addSecs(kStopLifetime.count())));
    // A stop restored 400 s after it was made gets 200 s here; one already past its time gets 0.
    m_stopExpiryTimers.insert(sessionId, m_clock->startTimer(std::chrono::milliseconds(left), false, [this, sessionId, at] {
        m_stopExpiryTimers.remove(sessionId);
        // A later stop of the same session has another time and must not be cleared by this
        // earlier stop's timer.
        if (m_store->notes(sessionId).stoppedAt.value_or(QDateTime()) == at) {
            m_store->reset(sessionId, &SessionNotes::stoppedAt);
            saveStoppedSessions();
        }
    }));
}

void IslandViewModel::forgetStoppedSession(const QString& sessionId)
{
    if (sessionId.isEmpty())
        return;
    // The expiry timer keeps running; when it fires, the emptied note no longer equals its time
    // and nothing happens.
    m_store->update(sessionId, [](SessionNotes& notes) {
        notes.stoppedAt.reset();
        notes.loggedUserOnlySuppressionStop.reset();
    });
    saveStoppedSessions();
}
