/*
 * Checks how the assertions that keep the machine awake are taken, renewed, and given back on
 * request, after six hours or with the manager. The fake power service records what was created,
 * released and is still held, and can refuse single kinds. The fake clock drives the expiry. What
 * the manager did is also read from its log file, whose order of lines matters in some tests, so
 * the fixture strips the time and compares the messages.
 */
#include "services/SleepManager.h"
#include "platform/Paths.h"
#include "support/FakeClock.h"
#include "support/FakePowerAssertions.h"
#include "support/TempHome.h"

#include <QFile>

using namespace std::chrono_literals;

namespace {

class SleepManagerTest : public TempHomeTest {
protected:
    std::shared_ptr<FakePowerAssertions> power = std::make_shared<FakePowerAssertions>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Built from the power service and the clock, so it has to be declared after them.
    SleepManager manager{power, clock};
    QList<bool> stateChanges;

    void SetUp() override
    {
        // Every notice is kept, so the tests see repeated ones and not just the last state.
        manager.onStateChanged = [this](bool active) { stateChanges.append(active); };
    }

    // The log's messages, without the time in front.
    QStringList logMessages() const
    {
        QFile file(*Paths::runtimeFile(QStringLiteral("vestibrook-sleep.log")));
        // A log that was never written reads as an empty list, which the test of the inactive
        // manager relies on.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList messages;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            const qsizetype at = line.indexOf(QStringLiteral(" [SleepManager] "));
            // The marker must not stand at the very beginning, as the time comes before it.
            EXPECT_GT(at, 0) << line.toStdString();
            // Skips the marker: 14 characters for the bracketed name plus a space on either side
            // make 16.
            messages << line.mid(at + 16);
        }
        return messages;
    }
};

// The second activation finds the manager active and adds nothing, so there are three assertions
// and not six, and one notice.
TEST_F(SleepManagerTest, FullActivationTakesThreeAssertionsOnceAndLogsThemInOrder)
{
    manager.activateAssertions();
    manager.activateAssertions();

    ASSERT_EQ(power->created.size(), 3);
    EXPECT_EQ(power->created[0].type, QStringLiteral("NetworkClientActive"));
    EXPECT_EQ(power->created[0].name, QStringLiteral("Vestibrook Remote Mode - remote commands active"));
    EXPECT_EQ(power->created[1].name, QStringLiteral("Vestibrook Remote Mode - preventing idle system sleep"));
    EXPECT_EQ(power->created[2].name, QStringLiteral("Vestibrook Remote Mode - preventing system sleep on AC power"));
    for (const auto& creation : power->created)
        EXPECT_EQ(creation.level, 255);
    EXPECT_TRUE(manager.isAssertionActive());
    EXPECT_EQ(stateChanges, (QList<bool>{true}));
    // Ids count up from 100 in the order of creation. The summary line comes after the single
    // ones, and the note closes the list.
    EXPECT_EQ(logMessages(),
              (QStringList{
                  "IOPMAssertion activated kind=NetworkClientActive id=100",
                  "IOPMAssertion activated kind=PreventUserIdleSystemSleep id=101",
                  "IOPMAssertion activated kind=PreventSystemSleep id=102",
                  "IOPMAssertions activated: NetworkClientActive, PreventUserIdleSystemSleep, PreventSystemSleep",
                  "Note: macOS may still sleep for lid close, low battery, thermal, or explicit user sleep.",
              }));
}

TEST_F(SleepManagerTest, LogLinesBeginWithTheLocalTime)
{
    manager.activateAssertions();
    QFile file(*Paths::runtimeFile(QStringLiteral("vestibrook-sleep.log")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString first = QString::fromUtf8(file.readLine());
    const QString time = first.left(first.indexOf(QStringLiteral(" [SleepManager] ")));
    // Hours, minutes and seconds (the fake clock sits on a whole hour), no date.
    EXPECT_TRUE(time.contains(QRegularExpression(QStringLiteral("^\\d{1,2}[:.]\\d{2}[:.]00\\b")))) << first.toStdString();
    EXPECT_FALSE(time.contains(QStringLiteral("2026")));
}

// One kind out of three is refused. The other two are enough to count as active, and only these
// two are released.
TEST_F(SleepManagerTest, PartialSuccessCountsAsActiveAndIsReleasedWhole)
{
    power->failures.insert(QStringLiteral("PreventUserIdleSystemSleep"), PowerAssertions::kUnsupported);
    manager.activateAssertions();
    EXPECT_TRUE(manager.isAssertionActive());
    manager.releaseAllAssertions();

    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("IOPMAssertion creation failed kind=PreventUserIdleSystemSleep result=-536870201")));
    EXPECT_TRUE(log.contains(QStringLiteral("IOPMAssertions activated: NetworkClientActive, PreventSystemSleep")));
    EXPECT_TRUE(log.contains(QStringLiteral("IOPMAssertion released kind=NetworkClientActive id=100 result=0")));
    // The id is 101 and not 102, because the refused creation used up none.
    EXPECT_TRUE(log.contains(QStringLiteral("IOPMAssertion released kind=PreventSystemSleep id=101 result=0")));
    EXPECT_EQ(power->released.size(), 2);
    EXPECT_TRUE(power->held.isEmpty());
    EXPECT_FALSE(manager.isAssertionActive());
    EXPECT_EQ(stateChanges, (QList<bool>{true, false}));
}

// With all kinds refused there is nothing to hold, so no state change is announced and no expiry
// timer is started.
TEST_F(SleepManagerTest, NoAssertionAtAllLeavesTheManagerInactive)
{
    for (const char* type : {"NetworkClientActive", "PreventUserIdleSystemSleep", "PreventSystemSleep"})
        power->failures.insert(QLatin1String(type), PowerAssertions::kError);
    manager.activateAssertions();
    EXPECT_FALSE(manager.isAssertionActive());
    EXPECT_TRUE(stateChanges.isEmpty());
    EXPECT_EQ(clock->activeTimers(), 0);
    EXPECT_EQ(logMessages().last(), QStringLiteral("No IOPMAssertions could be activated"));
}

// Neither call has anything to act on, so they leave no trace in the log and announce nothing.
TEST_F(SleepManagerTest, InactiveManagerIgnoresReleaseAndRenewal)
{
    manager.releaseAllAssertions();
    manager.renewExpiry();
    EXPECT_TRUE(logMessages().isEmpty());
    EXPECT_TRUE(stateChanges.isEmpty());
}

// A renewal restarts the full six hours. Renewed at hour 5, the assertions end at hour 11: still
// active at hour 10 and one millisecond before 11, gone at 11.
TEST_F(SleepManagerTest, AssertionsExpireSixHoursAfterTheLastRenewal)
{
    manager.activateAssertions();
    clock->advance(5h);
    manager.renewExpiry();
    clock->advance(5h);
    EXPECT_TRUE(manager.isAssertionActive());  // would have expired at six hours without the renewal
    clock->advance(1h - 1ms);
    EXPECT_TRUE(manager.isAssertionActive());
    clock->advance(1ms);
    EXPECT_FALSE(manager.isAssertionActive());

    const QStringList log = logMessages();
    const qsizetype expiry = log.indexOf(QStringLiteral("Auto-expiry after 6h"));
    ASSERT_GT(expiry, 0);
    // The renewal is the last entry before the expiry, so nothing else was logged in between.
    EXPECT_EQ(log[expiry - 1], QStringLiteral("Expiry timer reset"));
    // The releases follow the expiry line, one for each of the three assertions.
    EXPECT_EQ(log.mid(expiry + 1).filter(QStringLiteral("IOPMAssertion released")).size(), 3);
    EXPECT_EQ(stateChanges, (QList<bool>{true, false}));
}

// The destructor has to release what is held, or the assertions would outlast the manager. Unlike
// an ordinary release, it writes nothing to the log.
TEST_F(SleepManagerTest, DestroyingTheManagerGivesEverythingBackSilently)
{
    {
        SleepManager local(power, clock);
        local.activateAssertions();
    }
    EXPECT_TRUE(power->held.isEmpty());
    EXPECT_EQ(logMessages().filter(QStringLiteral("released")).size(), 0);
}

}  // namespace
