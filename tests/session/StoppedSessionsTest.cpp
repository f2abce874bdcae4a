// Stops the user or the agent just made, remembered for ten minutes across restarts.

#include "session/StoppedSessions.h"

#include "platform/Defaults.h"
#include "session/SessionStore.h"
#include "support/FakeClock.h"
#include "support/TempHome.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

const QString kStoppedStoreKey = QStringLiteral("Vestibrook.StoppedSessions.v1");

class StoppedSessionsTest : public TempHomeTest {
protected:
    void SetUp() override { stopped->restore(); }

    [[nodiscard]] QJsonObject stored() const
    {
        return QJsonDocument::fromJson(Defaults::standard()->data(kStoppedStoreKey)).object();
    }
    void store(const QJsonObject& stops) const
    {
        Defaults::standard()->set(kStoppedStoreKey, QJsonDocument(stops).toJson(QJsonDocument::Compact));
    }
    [[nodiscard]] static double seconds(const QDateTime& at) { return double(at.toMSecsSinceEpoch()) / 1000.0; }
    // The settings file is written within half a second of a change of the stops.
    void letTheWriteHappen() const { clock->advance(std::chrono::milliseconds(500)); }
    void restart()
    {
        stopped.reset();
        notes = std::make_unique<SessionStore>(clock);
        stopped = std::make_unique<StoppedSessions>(clock, *notes);
        stopped->restore();
    }
    [[nodiscard]] QSet<QString> stops() const
    {
        QSet<QString> stoppedIds;
        for (const QString& sid : notes->sessionIds())
            if (notes->notes(sid).stop.at)
                stoppedIds.insert(sid);
        return stoppedIds;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    std::unique_ptr<SessionStore> notes = std::make_unique<SessionStore>(clock);
    std::unique_ptr<StoppedSessions> stopped = std::make_unique<StoppedSessions>(clock, *notes);
};

TEST_F(StoppedSessionsTest, ARestartWithinTenMinutesKeepsTheStop)
{
    const QDateTime now = clock->now();
    store({{"fresh", seconds(now.addSecs(-599))}, {"old", seconds(now.addSecs(-600))}, {"ahead", seconds(now.addSecs(5))}});
    restart();
    EXPECT_EQ(stops(), (QSet<QString>{"fresh", "ahead"}));
    letTheWriteHappen();
    EXPECT_FALSE(stored().contains("old"));  // the save that ends the restore prunes the store
    EXPECT_DOUBLE_EQ(stored().value("fresh").toDouble(), seconds(now.addSecs(-599)));
    clock->advance(std::chrono::milliseconds(500));  // the restored stop expires at its own time
    EXPECT_FALSE(stops().contains("fresh"));
    letTheWriteHappen();
    EXPECT_FALSE(stored().contains("fresh"));

    // A damaged store is ignored and left for the next save to replace.
    store({{"fresh", "yesterday"}});
    restart();
    EXPECT_TRUE(stops().isEmpty());
    EXPECT_EQ(stored().value("fresh").toString(), "yesterday");
}

TEST_F(StoppedSessionsTest, EachStopExpiresTenMinutesAfterItsOwnTime)
{
    const QDateTime start = clock->now();
    stopped->remember("s", start);
    stopped->remember("t", start.addSecs(50));
    clock->advance(std::chrono::seconds(100));
    stopped->remember("s", clock->now());
    clock->advance(std::chrono::seconds(500));  // the first stop's expiry passes
    EXPECT_EQ(stops(), (QSet<QString>{"s", "t"}));
    clock->advance(std::chrono::seconds(50));
    EXPECT_EQ(stops(), (QSet<QString>{"s"}));
    clock->advance(std::chrono::seconds(50));
    EXPECT_TRUE(stops().isEmpty());
    letTheWriteHappen();
    EXPECT_TRUE(stored().isEmpty());
    ASSERT_TRUE(Defaults::standard()->contains(kStoppedStoreKey));
}

TEST_F(StoppedSessionsTest, ForgettingRewritesAndLoggedSuppressionsFollowTheirStop)
{
    const QDateTime at = clock->now();
    stopped->remember("s", at);
    stopped->noteUserOnlySuppressionTraced("s", at);
    stopped->remember("t", at);
    EXPECT_TRUE(notes->notes("s").stop.loggedUserOnlySuppression.has_value());
    stopped->remember("s", at.addSecs(1));
    EXPECT_FALSE(notes->notes("s").stop.loggedUserOnlySuppression.has_value());

    Defaults::standard()->remove(kStoppedStoreKey);
    stopped->forget("never-stopped");
    letTheWriteHappen();
    EXPECT_EQ(stored().keys(), (QStringList{"s", "t"}));
}

// The merge publishes a stop it infers as completed in the same pass; it is kept only in memory
// until some later save writes it, or drops it once 600 s old.
TEST_F(StoppedSessionsTest, AnInferredStopIsSavedAndTidiedOnlyByALaterSave)
{
    const QDateTime at = clock->now();
    stopped->noteInferredStop("esc", at);
    letTheWriteHappen();
    EXPECT_FALSE(stored().contains("esc"));
    EXPECT_TRUE(stopped->isStoppedAt("esc", at));

    clock->advance(std::chrono::seconds(300));
    stopped->remember("t", clock->now());
    letTheWriteHappen();
    EXPECT_TRUE(stored().contains("esc"));
    clock->advance(std::chrono::seconds(301));  // past its 600 s, with no expiry of its own
    EXPECT_TRUE(stopped->isStoppedAt("esc", at));
    stopped->forget("t");
    EXPECT_FALSE(stopped->isStoppedAt("esc", at));
    letTheWriteHappen();
    EXPECT_TRUE(stored().isEmpty());
}

// Every Stop hook saves the stops, and each write of the settings file is synced to disk.
TEST_F(StoppedSessionsTest, ABurstOfStopsIsOneWriteWithinHalfASecondOrAtTheEnd)
{
    const QDateTime at = clock->now();
    for (const char* sid : {"a", "b", "c"})
        stopped->remember(sid, at);
    clock->advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(stored().isEmpty());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(stored().keys(), (QStringList{"a", "b", "c"}));

    stopped->remember("d", at);
    stopped.reset();  // the app quits before the write was due
    EXPECT_EQ(stored().keys(), (QStringList{"a", "b", "c", "d"}));
}

}  // namespace
