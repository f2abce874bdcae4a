/*
 * Takes the power assertions as one set and gives them back together. Activation fills
 * m_assertionIds, sets the active flag and starts the expiry timer; release empties the map,
 * clears the flag and drops the timer. An expiry goes through the same release method, so the
 * listener hears of it like any other release. Nothing can be renewed before an activation has
 * succeeded.
 */
#include "services/SleepManager.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SoftAssert.h"

#include <QLocale>
#include <QTime>

namespace {

// Only kinds listed here are ever taken, so a new enumerator must be added to this array as well.
constexpr SleepManager::AssertionKind kKinds[] = {SleepManager::AssertionKind::remoteAccess,
                                                   SleepManager::AssertionKind::idleSystemSleep,
                                                   SleepManager::AssertionKind::systemSleep};

// The locale's time with seconds and without a zone ("3:04:05 PM").
QString mediumTime(const QTime& time)
{
    // Drops the zone letter "t" but keeps text inside quotes, where a "t" is literal. "h:mm:ss AP
    // t" becomes "h:mm:ss AP " and simplified() trims the space left behind.
    const QString longFormat = QLocale().timeFormat(QLocale::LongFormat);
    QString format;
    bool quoted = false;
    for (const QChar c : longFormat) {
        if (c == u'\'')
            quoted = !quoted;
        if (quoted || c != u't')
            format += c;
    }
    return QLocale().toString(time, format.simplified());
}

}  // namespace

SleepManager::SleepManager(std::shared_ptr<PowerAssertions> assertions, std::shared_ptr<Clock> clock)
    : m_assertions(std::move(assertions)), m_clock(std::move(clock))
{
}

SleepManager::~SleepManager()
{
    // The map is empty after a normal release, so no id is given back twice. onStateChanged is not
    // called from here.
    for (const auto& [kind, id] : m_assertionIds)
        (void)m_assertions->release(id);
}

SleepManager& SleepManager::shared()
{
    // The destructor never runs for this instance, so the code gives its assertions back only
    // through releaseAllAssertions.
    static SleepManager* manager = new SleepManager(PowerAssertions::system(), Clock::system());  // never released
    return *manager;
}

QString SleepManager::assertionType(AssertionKind kind)
{
    switch (kind) {
    case AssertionKind::remoteAccess: return QStringLiteral("NetworkClientActive");
    case AssertionKind::idleSystemSleep: return QStringLiteral("PreventUserIdleSystemSleep");
    case AssertionKind::systemSleep: return QStringLiteral("PreventSystemSleep");
    }
    return {};
}

QString SleepManager::assertionName(AssertionKind kind)
{
    switch (kind) {
    case AssertionKind::remoteAccess: return QStringLiteral("Vestibrook Remote Mode - remote commands active");
    case AssertionKind::idleSystemSleep: return QStringLiteral("Vestibrook Remote Mode - preventing idle system sleep");
    case AssertionKind::systemSleep: return QStringLiteral("Vestibrook Remote Mode - preventing system sleep on AC power");
    }
    return {};
}

void SleepManager::activateAssertions()
{
    VB_ASSERT_MAIN_THREAD(return);
    // A second pass would overwrite the ids in the map, and the first set could then no longer be
    // released.
    if (m_isAssertionActive)
        return;
    QStringList activated;
    // Each kind stands alone: if one of the three fails, the other two are still held and the
    // manager counts as active.
    for (const AssertionKind kind : kKinds) {
        const QString type = assertionType(kind);
        const auto created = m_assertions->create(type, assertionLevelOn, assertionName(kind));
        if (created.status == PowerAssertions::kSuccess) {
            m_assertionIds[kind] = created.id;
            log(QStringLiteral("IOPMAssertion activated kind=%1 id=%2").arg(type).arg(created.id));
            activated << type;
        } else {
            log(QStringLiteral("IOPMAssertion creation failed kind=%1 result=%2").arg(type).arg(created.status));
        }
    }
    // With nothing held, the flag stays false, no timer starts and the listener is not told, so a
    // later call tries again.
    if (activated.isEmpty()) {
        log(QStringLiteral("No IOPMAssertions could be activated"));
        return;
    }
    m_isAssertionActive = true;
    startExpiryTimer();
    log(QStringLiteral("IOPMAssertions activated: ") + activated.join(QStringLiteral(", ")));
    log(QStringLiteral("Note: macOS may still sleep for lid close, low battery, thermal, or explicit user sleep."));
    // Called last, so a listener that releases at once finds the flag, ids and timer already in
    // place.
    if (onStateChanged)
        onStateChanged(true);
}

void SleepManager::releaseAllAssertions()
{
    VB_ASSERT_MAIN_THREAD(return);
    if (!m_isAssertionActive)
        return;
    // The ids are moved out and the flag cleared before the listener runs, so a nested release
    // call returns early and one from the listener finds nothing to do.
    const auto held = std::exchange(m_assertionIds, {});
    m_isAssertionActive = false;
    m_expiryTimer.reset();
    for (const auto& [kind, id] : held) {
        // The result is only logged; an id whose release fails is not kept for another try.
        const int status = m_assertions->release(id);
        log(QStringLiteral("IOPMAssertion released kind=%1 id=%2 result=%3").arg(assertionType(kind)).arg(id).arg(status));
    }
    if (onStateChanged)
        onStateChanged(false);
}

void SleepManager::renewExpiry()
{
    // After an expiry or release there is nothing to extend; only a new activation takes the
    // assertions again.
    if (!m_isAssertionActive)
        return;
    startExpiryTimer();
    log(QStringLiteral("Expiry timer reset"));
}

void SleepManager::startExpiryTimer()
{
    // 21600.0 s gives 21,600,000 ms, and the log line's 21600 / 3600 gives "6h". Assigning the new
    // timer replaces the old one, so a renewal counts the full time again from now.
    const auto duration = std::chrono::milliseconds(qint64(maxDuration * 1000));
    m_expiryTimer = m_clock->startTimer(duration, false, [this] {
        log(QStringLiteral("Auto-expiry after %1h").arg(qint64(maxDuration) / 3600));
        releaseAllAssertions();
    });
}

void SleepManager::log(const QString& message) const
{
    (void)Log::appendRuntimeLine(QStringLiteral("vestibrook-sleep.log"),
                                 mediumTime(m_clock->now().toLocalTime().time()) + QStringLiteral(" [SleepManager] ") +
                                     message);
}
