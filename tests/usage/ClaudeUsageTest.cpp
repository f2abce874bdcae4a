#include "UsageTestSupport.h"

#include "platform/Paths.h"
#include "support/HostileTranscripts.h"
#include "usage/ClaudeUsageSource.h"
#include "usage/UsageEndpoints.h"

#include <QDir>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

namespace {

const QByteArray kClaudeUsagePath = "/api/oauth/usage";

class ClaudeUsageTest : public UsageTest {
protected:
    ClaudeUsageTest() { QDir().mkpath(tempHome.path(".claude")); }

    void writeCredentials(const QByteArray& token, const QByteArray& tier = "default_claude_max_20x") const
    {
        tempHome.write(".claude/.credentials.json",
                       R"({"claudeAiOauth":{"accessToken":")" + token + R"(","expiresAt":)"
                           + QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 3'600'000)
                           + R"(,"rateLimitTier":")" + tier + R"("}})");
    }
    static HttpStandIn::Answer windows(double fiveHour, double sevenDay)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return {200, json({{"five_hour", QJsonObject{{"utilization", fiveHour}, {"resets_at", double(now + 3600)}}},
                           {"seven_day", QJsonObject{{"utilization", sevenDay}, {"resets_at", double(now + 86400)}}}})};
    }
    /// A fetch of the app's one source, which keeps the endpoint's last answer and back-off.
    AgentUsage fetch()
    {
        const std::optional<AgentUsage> usage = fetchFrom(*source).first;
        EXPECT_TRUE(usage);
        return usage.value_or(AgentUsage{});
    }

    std::unique_ptr<ClaudeUsageSource> source = std::make_unique<ClaudeUsageSource>(secrets.vault);
};

TEST_F(ClaudeUsageTest, EndpointAnswerGivesWindowsAndPlanAndIsCachedOnDisk)
{
    writeCredentials("sk-ant-oat01-secret");
    standIn.answer("GET", kClaudeUsagePath, {windows(0.25, 0.5)});
    const AgentUsage usage = fetch();
    EXPECT_EQ(usage.agent, "claude");
    EXPECT_EQ(usage.sessionPct, 25);
    EXPECT_EQ(usage.weeklyPct, 50);
    EXPECT_NEAR(usage.sessionResetIn, 3600, 2);
    EXPECT_EQ(usage.planName, "Max 20x");
    EXPECT_EQ(usage.estimatedCostToday, 0.0);
    ASSERT_EQ(standIn.requests().size(), 1);
    EXPECT_EQ(standIn.requests()[0].headers.value("authorization"), "Bearer sk-ant-oat01-secret");
    EXPECT_EQ(standIn.requests()[0].headers.value("anthropic-beta"), "oauth-2025-04-20");
    const QFileInfo cache(tempHome.path(".cache/Vestibrook/claude-oauth-usage.json"));
    ASSERT_TRUE(cache.exists());
    EXPECT_EQ(cache.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    // A new process starts from the disk cache when the endpoint fails.
    source = std::make_unique<ClaudeUsageSource>(secrets.vault);
    standIn.answer("GET", kClaudeUsagePath, {{500, "{}"}});
    EXPECT_EQ(fetch().sessionPct, 25);
}

TEST_F(ClaudeUsageTest, FailedAnswersFallBackToTheLastGoodOne)
{
    writeCredentials("sk-ant-oat01-secret");
    standIn.answer("GET", kClaudeUsagePath, {windows(0.1, 0.2), {500, "oops"}, {200, "not json"}, {200, "[1]"}});
    EXPECT_EQ(fetch().sessionPct, 10);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fetch().sessionPct, 10);
    EXPECT_EQ(standIn.requests().size(), 4);
}

TEST_F(ClaudeUsageTest, TooManyRequestsBacksOffForRetryAfterButAtLeastFiveMinutes)
{
    writeCredentials("sk-ant-oat01-secret");
    standIn.answer("GET", kClaudeUsagePath, {{429, "{}", {{"Retry-After", "120"}}}});
    const AgentUsage usage = fetch();
    EXPECT_EQ(usage.sessionPct, 0);
    EXPECT_EQ(usage.planName, "Max 20x");  // from the credentials
    fetch();
    EXPECT_EQ(standIn.requests().size(), 1);
}

TEST_F(ClaudeUsageTest, CredentialsFromTheStoreUnderThisUsersAccount)
{
    const QString user = QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
    FakeKeychain store;
    store.items.insert({"Claude Code-credentials", user},
                       R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-stored","rateLimitTier":"team_x"}})");
    SecretVault startSecrets(store, AppSecrets::all());
    startSecrets.load();
    source = std::make_unique<ClaudeUsageSource>(startSecrets);
    standIn.answer("GET", kClaudeUsagePath, {windows(0.3, 0.3)});
    EXPECT_EQ(fetch().planName, "Team");
    EXPECT_EQ(ClaudeUsageSource::planName(startSecrets), "Team") << "the island's plan badge";
    ASSERT_EQ(standIn.requests().size(), 1);
    EXPECT_EQ(standIn.requests()[0].headers.value("authorization"), "Bearer sk-ant-oat01-stored");
}

TEST_F(ClaudeUsageTest, UnacceptableTokensMakeNoRequest)
{
    // Without the vendor's prefix, and expired (milliseconds, a second ago).
    writeCredentials("not-a-token", "max");
    EXPECT_EQ(fetch().planName, std::nullopt) << "credentials that were not read tell no plan";
    tempHome.write(".claude/.credentials.json",
                   R"({"accessToken":"sk-ant-oat01-old","expiresAt":)"
                       + QByteArray::number(QDateTime::currentMSecsSinceEpoch() - 1000) + "}");
    fetch();
    EXPECT_TRUE(standIn.requests().isEmpty());
}

TEST_F(ClaudeUsageTest, RateLimitFileWinsOverTheEndpoint)
{
    writeCredentials("sk-ant-oat01-secret");
    standIn.answer("GET", kClaudeUsagePath, {windows(0.9, 0.9)});
    const auto runtimeFile = Paths::runtimeFile("vestibrook-rl.json");
    ASSERT_TRUE(runtimeFile);
    QFile file(*runtimeFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"five_hour":{"used_percentage":12},"seven_day":{"used_percentage":40}})");
    file.close();
    const AgentUsage usage = fetch();
    EXPECT_EQ(usage.sessionPct, 12);
    EXPECT_EQ(usage.weeklyPct, 40);
    EXPECT_NEAR(usage.sessionResetIn, 3600, 2);  // the file has no reset time: the endpoint's
}

TEST_F(ClaudeUsageTest, ALineNestedDeeperThanJsonAllowsIsSkippedAndTheOthersCount)
{
    // A million levels once overflowed the stack of the day's usage count at every start.
    tempHome.write(".claude/projects/-home-dev-project/s.jsonl",
                   claudeReplyNested(1, 5) + claudeReplyNested(1'000'000, 1000) + claudeReplyNested(1000, 7));
    const AgentUsage usage = fetch();
    EXPECT_EQ(usage.inputTokens, 12);
    EXPECT_EQ(usage.outputTokens, 2);
}

TEST_F(ClaudeUsageTest, NoClaudeFolderIsAnError)
{
    QDir(tempHome.path(".claude")).removeRecursively();
    const auto [usage, errors] = fetchFrom(*source);
    EXPECT_FALSE(usage);
    EXPECT_EQ(errors.value("claude"), "~/.claude not found");
}

TEST(UsagePlanNames, TiersAndCost)
{
    EXPECT_EQ(ClaudeUsageSource::planDisplayName(std::nullopt), "Pro");
    EXPECT_EQ(ClaudeUsageSource::planDisplayName(QString()), "Pro");
    EXPECT_EQ(ClaudeUsageSource::planDisplayName(QStringLiteral("DEFAULT_CLAUDE_MAX_20X")), "Max 20x");
    EXPECT_EQ(ClaudeUsageSource::planDisplayName(QStringLiteral("max")), "Max 5x");
    EXPECT_EQ(ClaudeUsageSource::planDisplayName(QStringLiteral("enterprise")), "Enterprise");
}

TEST(UsageEndpoints, BearerTokensGoOverHttpsOrToThisMachineOnly)
{
    EXPECT_TRUE(mayCarryBearerToken(QUrl("https://api.example.com/x")));
    EXPECT_TRUE(mayCarryBearerToken(QUrl("http://127.0.0.1:8080/x")));
    EXPECT_TRUE(mayCarryBearerToken(QUrl("http://[::1]/x")));
    EXPECT_TRUE(mayCarryBearerToken(QUrl("http://localhost/x")));
    EXPECT_FALSE(mayCarryBearerToken(QUrl("http://api.example.com/x")));
    EXPECT_FALSE(mayCarryBearerToken(QUrl("ftp://127.0.0.1/x")));
    EXPECT_FALSE(mayCarryBearerToken(QUrl("not a url")));
}

}  // namespace
