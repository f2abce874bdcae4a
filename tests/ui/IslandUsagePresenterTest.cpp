/*
 * Tests how usage percentages, reset times and plan names become the texts the island shows. Plain
 * tests call the static text and disk helpers directly; fixture tests build a presenter over a
 * session store, a usage provider and a plan cache, with the disk replaced by the `facts` member.
 * The presenter loads those facts asynchronously, so a test sets its inputs first, lets
 * `presenter()` wait for the load, then reads `items()` and `sections()`. Tests that change
 * `facts` afterwards call `reload()` or build a new presenter.
 */
#include "ui/IslandUsagePresenter.h"

#include "session/DisplayState.h"
#include "session/SessionStore.h"
#include "usage/ClaudePlanCache.h"
#include "usage/UsageDataProvider.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeUsageSnapshot.h"
#include "support/Fifos.h"
#include "support/TempHome.h"

#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>

using ConversationReader::RateLimitInfo;

namespace {

// The using declaration makes `publishUsage` public here, so a test can hand in usage directly
// instead of going through a refresh.
struct PublishingProvider final : UsageDataProvider {
    using UsageDataProvider::UsageDataProvider;
    using UsageDataProvider::publishUsage;
};

// Reset times are fixed: 5400 s reads as 1h30m, and 90061 s is one day, one hour, one minute and
// one second. Leaving out `plan` gives no plan at all, while passing `QString()` gives a plan that
// is present but empty.
AgentUsage usage(const QString& agent, int session, int weekly, std::optional<QString> plan = std::nullopt)
{
    AgentUsage u;
    u.agent = agent;
    u.sessionPct = session;
    u.sessionResetIn = 5400;
    u.weeklyPct = weekly;
    u.weeklyResetIn = 90061;
    u.planName = std::move(plan);
    return u;
}

// An index past the end yields an empty map, so a missing row fails the comparison instead of
// crashing the test.
QVariantMap field(const QVariantList& list, int index)
{
    return list.value(index).toMap();
}

class IslandUsagePresenterTest : public ::testing::Test {
protected:
    // A reload that the test's last signal started may still be reading `facts` on a pool thread.
    ~IslandUsagePresenterTest() override { QThreadPool::globalInstance()->waitForDone(); }

    // Declaration order matters: `provider` is built from `snapshot.coordinator`, so the snapshot
    // must come first and is destroyed later.
    SessionStore sessions{std::make_shared<FakeClock>()};
    DisplayState display;
    FakeUsageSnapshot snapshot;
    PublishingProvider provider{snapshot.coordinator};
    // Atomic because the cache runs its lookup on another thread while the test reads the count.
    std::atomic<int> planLookups = 0;
    ClaudePlanCache plans{[this] {
        ++planLookups;
        return QStringLiteral("Max 5x");
    }};
    IslandUsagePresenter::DiskFacts facts;

    // Connects only after construction, so it relies on the first `changed` arriving later, while
    // `waitUntil` runs. A signal sent from inside the constructor would be missed and the wait
    // would fail.
    std::unique_ptr<IslandUsagePresenter> presenter()
    {
        auto made = std::make_unique<IslandUsagePresenter>(sessions, display, provider, plans, [this] { return facts; });
        bool loaded = false;
        const auto connection = QObject::connect(made.get(), &IslandUsagePresenter::changed, [&] { loaded = true; });
        EXPECT_TRUE(waitUntil([&] { return loaded; }));
        // The lambda refers to the local `loaded`, so it must be disconnected before this method
        // returns; later signals would write to a dead variable.
        QObject::disconnect(connection);
        return made;
    }
};

}  // namespace

TEST(IslandUsageTexts, ResetTextsAndTones)
{
    // Both texts drop leftover seconds, so 59 gives 0m. They differ at zero, and from 86400 on,
    // where the item text keeps counting hours and the label switches to days: 90061 is 25h1m in
    // one and 1d1h in the other, which drops the minute.
    const QList<std::tuple<int, QString, QString>> resets{
        {0, "now", "0m"},          {59, "0m", "0m"},         {3599, "59m", "59m"},
        {3600, "1h0m", "1h0m"},    {5400, "1h30m", "1h30m"}, {86399, "23h59m", "23h59m"},
        {86400, "24h0m", "1d0h"}, {90000, "25h0m", "1d1h"}, {90061, "25h1m", "1d1h"}};
    for (const auto& [seconds, item, label] : resets) {
        EXPECT_EQ(IslandUsagePresenter::resetShortText(seconds), item) << seconds;
        EXPECT_EQ(IslandUsagePresenter::resetLabelText(seconds), label) << seconds;
    }
    // The values sit on both sides of each step: 0 is dim, 1 to 49 green, 50 to 79 yellow, and 80
    // upwards red.
    const QList<std::pair<int, QString>> tones{{0, "dim"},     {1, "green"},    {49, "green"}, {50, "yellow"},
                                               {79, "yellow"}, {80, "red"},     {100, "red"}};
    for (const auto& [percent, tone] : tones)
        EXPECT_EQ(IslandUsagePresenter::itemTone(percent), tone) << percent;
}

TEST(IslandUsageTexts, CodexAuthLabel)
{
    // Only a string `auth_mode` gives a specific label: `chatgpt` becomes Plus and `apikey` passes
    // through unchanged. A number, a missing key, an array at the root, broken JSON and no file
    // all fall back to "connected".
    const QList<std::pair<std::optional<QByteArray>, QString>> cases{
        {QByteArray(R"({"auth_mode":"chatgpt"})"), "Plus"},
        {QByteArray(R"({"auth_mode":"apikey"})"), "apikey"},
        {QByteArray(R"({"auth_mode":3})"), "connected"},
        {QByteArray(R"({"tokens":{}})"), "connected"},
        {QByteArray("[\"auth_mode\"]"), "connected"},
        {QByteArray("not json"), "connected"},
        {std::nullopt, "connected"}};
    for (const auto& [file, label] : cases)
        EXPECT_EQ(IslandUsagePresenter::codexAuthLabel(file), label) << file.value_or("(no file)").toStdString();
}

TEST(IslandUsageDisk, ReadsTheCodexAuthFileUnderHome)
{
    TempHome home;
    EXPECT_FALSE(IslandUsagePresenter::readDiskFacts().codexAuthFileExists);
    home.write(QStringLiteral(".codex/auth.json"), R"({"auth_mode":"chatgpt"})");
    const auto facts = IslandUsagePresenter::readDiskFacts();
    EXPECT_TRUE(facts.codexAuthFileExists);
    EXPECT_EQ(facts.codexAuthLabel, "Plus");
}

// A FIFO named like the Codex auth file is an auth file of no known mode, read without waiting.
TEST(IslandUsageDisk, AFifoInPlaceOfTheCodexAuthFileIsNotWaitedOn)
{
    TempHome home;
    const QString fifo = home.path(QStringLiteral(".codex/auth.json"));
    ASSERT_TRUE(makeFifo(fifo));
    // A blocking open of a FIFO for reading waits until some writer opens it, so a plain read
    // would stall here; `waited` reports whether that happened.
    const auto [facts, waited] = runLettingFifoReadersGo({fifo}, [] { return IslandUsagePresenter::readDiskFacts(); });
    EXPECT_FALSE(waited);
    EXPECT_TRUE(facts.codexAuthFileExists);
    EXPECT_EQ(facts.codexAuthLabel, "connected");
}

TEST_F(IslandUsagePresenterTest, WithoutDataClaudeAloneShowsNothingUsed)
{
    const auto shown = presenter();
    ASSERT_EQ(shown->items().size(), 1);
    EXPECT_EQ(field(shown->items(), 0), (QVariantMap{{"agent", "Claude"}, {"logo", "claude"}, {"pctText", "0%"},
                                                     {"tone", "dim"}, {"reset", "now"}}));
    ASSERT_EQ(shown->sections().size(), 1);
    const QVariantList windows = field(shown->sections(), 0).value("windows").toList();
    // Windows colour zero differently from items: 0% is green here but dim in the item above, and
    // the reset reads 0m instead of now.
    EXPECT_EQ(field(windows, 0), (QVariantMap{{"label", "5h"}, {"pctText", "0%"}, {"tone", "green"}, {"fill", 0.0},
                                              {"reset", "0m"}}));
    EXPECT_EQ(field(windows, 1).value("label"), "7d");
}

TEST_F(IslandUsagePresenterTest, TheLocalCacheWinsOverTheSnapshotZerosIncluded)
{
    provider.publishUsage({{"claude", usage("claude", 40, 90)}});
    // Session 0% with reset 0, then weekly 85% with 86400 s. The zeros count as real values, so
    // the item must show 0% and not the snapshot's 40%.
    facts.rateLimits = RateLimitInfo{0, 0, 85, 86400};
    const auto shown = presenter();
    EXPECT_EQ(field(shown->items(), 0).value("pctText"), "0%");
    const QVariantList windows = field(shown->sections(), 0).value("windows").toList();
    EXPECT_EQ(field(windows, 1).value("pctText"), "85%");
    EXPECT_EQ(field(windows, 1).value("tone"), "red");
    EXPECT_EQ(field(windows, 1).value("reset"), "1d0h");

    // With the cache gone, the snapshot's 40% and 5400 s take over, but only once the asynchronous
    // reload has finished, hence the wait.
    facts.rateLimits.reset();
    shown->reload();
    ASSERT_TRUE(waitUntil([&] { return field(shown->items(), 0).value("pctText") == "40%"; }));
    EXPECT_EQ(field(shown->items(), 0).value("reset"), "1h30m");
}

TEST_F(IslandUsagePresenterTest, CodexShowsWithASessionOrItsAuthFile)
{
    facts.codexAuthFileExists = true;
    facts.codexAuthLabel = QStringLiteral("Plus");
    auto shown = presenter();
    ASSERT_EQ(shown->items().size(), 2);
    EXPECT_EQ(field(shown->items(), 1).value("pctText"), "0%");
    EXPECT_EQ(field(shown->sections(), 1).value("plan"), "Plus");

    facts.codexAuthFileExists = false;
    shown = presenter();
    EXPECT_EQ(shown->items().size(), 1);
    ConversationReader::ConversationInfo codex;
    codex.sessionId = QStringLiteral("c1");
    codex.agentType = ConversationReader::AgentType::codex;
    // Nothing waits after this call, so the presenter must already count the Codex session when
    // `setPublished` returns.
    sessions.setPublished({codex});
    EXPECT_EQ(shown->items().size(), 2);
}

TEST_F(IslandUsagePresenterTest, PlansComeFromTheSnapshotThenTheCachedLookup)
{
    facts.codexAuthFileExists = true;
    facts.codexAuthLabel = QStringLiteral("connected");
    provider.publishUsage({{"claude", usage("claude", 10, 10, QString())}, {"codex", usage("codex", 55, 5, QString())}});
    const auto shown = presenter();
    // Codex: an empty snapshot plan is still the snapshot's; the auth file is not asked.
    EXPECT_EQ(field(shown->sections(), 1).value("plan"), "");
    EXPECT_EQ(field(field(shown->sections(), 1).value("windows").toList(), 0).value("tone"), "yellow");
    // Claude: an empty plan asks the credential store, once, in the background.
    ASSERT_TRUE(waitUntil([&] { return field(shown->sections(), 0).value("plan") == "Max 5x"; }));
    (void)shown->sections();
    // `sections()` was read again after the plan arrived, so a count of one shows that the cached
    // answer is reused.
    EXPECT_EQ(planLookups, 1);

    // A non-empty snapshot plan wins over the "Max 5x" already cached.
    provider.publishUsage({{"claude", usage("claude", 10, 10, QStringLiteral("Team"))}});
    EXPECT_EQ(field(shown->sections(), 0).value("plan"), "Team");
}

TEST(ClaudePlanCache, LooksUpOffTheMainThreadOnce)
{
    // Starts as true, so the later check passes only if the lookup really ran and stored false
    // from another thread.
    std::atomic<bool> onMain = true;
    std::atomic<int> lookups = 0;
    ClaudePlanCache cache([&] {
        onMain = QThread::currentThread() == qApp->thread();
        ++lookups;
        return QStringLiteral("Pro");
    });
    // The first call starts the lookup and returns empty at once instead of blocking; later calls
    // pick up the result.
    EXPECT_EQ(cache.plan(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return cache.plan().has_value(); }));
    EXPECT_EQ(cache.plan(), "Pro");
    EXPECT_FALSE(onMain);
    EXPECT_EQ(lookups, 1);
}
