#pragma once

#include "platform/PowerAssertions.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

class Clock;
class ClockTimer;

/// Keeps the machine awake while the phone holds it in remote mode: takes the power
/// assertions, gives them back when remote mode ends, when the app terminates, or at the
/// latest six hours after they were taken or last renewed. Every step goes to
/// "vestibrook-sleep.log" in the private runtime folder. Main thread only.
class SleepManager {
public:
    enum class AssertionKind { remoteAccess, idleSystemSleep, systemSleep };

    static constexpr double maxDuration = 21600.0;  // seconds
    static constexpr int assertionLevelOn = 255;

    SleepManager(std::shared_ptr<PowerAssertions> assertions, std::shared_ptr<Clock> clock);
    /// Gives back whatever is still held, without logging.
    ~SleepManager();
    Q_DISABLE_COPY_MOVE(SleepManager)

    /// The one instance, never released.
    [[nodiscard]] static SleepManager& shared();

    /// The assertion type and the name given to the system for a kind.
    [[nodiscard]] static QString assertionType(AssertionKind kind);
    [[nodiscard]] static QString assertionName(AssertionKind kind);

    [[nodiscard]] bool isAssertionActive() const { return m_isAssertionActive; }

    /// Takes the assertions unless they are held.
    void activateAssertions();
    /// Gives back every held assertion.
    void releaseAllAssertions();
    /// Pushes the expiry back to six hours from now while the assertions are held.
    void renewExpiry();

    /// Told true after an activation and false after a release.
    std::function<void(bool)> onStateChanged;

private:
    void startExpiryTimer();
    void log(const QString& message) const;

    std::shared_ptr<PowerAssertions> m_assertions;
    std::shared_ptr<Clock> m_clock;
    std::map<AssertionKind, PowerAssertions::AssertionId> m_assertionIds;
    bool m_isAssertionActive = false;
    std::unique_ptr<ClockTimer> m_expiryTimer;
};
