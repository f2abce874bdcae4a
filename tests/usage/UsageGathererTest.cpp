#include "UsageTestSupport.h"

#include "usage/UsageGatherer.h"

namespace {

class UsageGathererTest : public UsageTest {
protected:
    UsageGathererTest()
    {
        const double now = double(QDateTime::currentSecsSinceEpoch());
        tempHome.write(".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-a"}})");
        standIn.answer("GET", "/api/oauth/usage",
                       {{200, json({{"five_hour", QJsonObject{{"utilization", 0.3}, {"resets_at", now + 3600}}},
                                    {"seven_day", QJsonObject{{"utilization", 0.4}, {"resets_at", now + 86400}}}})}});
        tempHome.write(".codex/config.toml", "chatgpt_base_url = \"" + standIn.baseUrl().toUtf8() + "\"\n");
        const QString auth = tempHome.write(".codex/auth.json", json({{"tokens", QJsonObject{{"access_token", "at"}}}}));
        QFile::setPermissions(auth, QFile::ReadOwner | QFile::WriteOwner);
        standIn.answer("GET", "/backend-api/wham/usage",
                       {{200, json({{"rate_limit", QJsonObject{{"primary_window", QJsonObject{{"used_percent", 70}}}}}})}});
    }

    const UsageSnapshotCoordinator::Gather gather =
        UsageGatherer::gathering(std::make_shared<UsageGatherer>(secrets.vault, QStringList{}));
};

TEST_F(UsageGathererTest, EachAnswerIsFiledUnderItsAgentAndAbsentOnesAreLeftOut)
{
    const UsageSnapshotCoordinator::Usage usage = run(gather());
    EXPECT_EQ(usage.keys(), (QStringList{"claude", "codex"}));  // no Gemini credentials
    EXPECT_EQ(usage.value("claude").sessionPct, 30);
    EXPECT_EQ(usage.value("codex").sessionPct, 70);
}

TEST_F(UsageGathererTest, EachGatheringReadsTheAddressesAnewAndTheClaudeAnswerOutlivesIt)
{
    run(gather());
    Defaults::standard()->set(QStringLiteral("usage.claudeApi"), QStringLiteral("http://vendor.example"));
    EXPECT_EQ(run(gather()).value("claude").sessionPct, 30) << "the last answer";
    EXPECT_EQ(standIn.requestsTo("/api/oauth/usage").size(), 1) << "no token sent to a plain-http address";
}

}  // namespace
