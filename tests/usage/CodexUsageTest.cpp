#include "UsageTestSupport.h"

#include "usage/CodexUsageSource.h"

#include <QDir>

namespace {

const QByteArray kCodexUsagePath = "/backend-api/wham/usage";
const QByteArray kCodexTokenPath = "/oauth/token";

class CodexUsageTest : public UsageTest {
protected:
    CodexUsageTest()
    {
        tempHome.write(".codex/config.toml", "chatgpt_base_url = \"" + standIn.baseUrl().toUtf8() + "/\"\n");
    }

    void writeAuth(const QJsonObject& tokens, const QString& authMode = "chatgpt") const
    {
        const QString path = tempHome.write(".codex/auth.json", json({{"auth_mode", authMode}, {"tokens", tokens},
                                                                     {"OPENAI_API_KEY", QJsonValue::Null}}));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
    static HttpStandIn::Answer usageAnswer()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return {200, json({{"plan_type", "plus"},
                           {"rate_limit",
                            QJsonObject{{"primary_window", QJsonObject{{"used_percent", 12}, {"reset_at", now + 600}}},
                                        {"secondary_window", QJsonObject{{"used_percent", 130}, {"reset_at", now - 5}}}}},
                           {"credits", QJsonObject{{"has_credits", true}, {"balance", 12.9}}}})};
    }
    std::pair<std::optional<AgentUsage>, QMap<QString, QString>> fetch()
    {
        CodexUsageSource source;
        return fetchFrom(source);
    }
};

TEST_F(CodexUsageTest, EndpointAnswerWithTheAccountHeader)
{
    writeAuth({{"access_token", "at-1"}, {"account_id", "acct-7"}});
    standIn.answer("GET", kCodexUsagePath, {usageAnswer()});
    const auto [usage, errors] = fetch();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->agent, "codex");
    EXPECT_EQ(usage->sessionPct, 12);
    EXPECT_NEAR(usage->sessionResetIn, 600, 2);
    EXPECT_EQ(usage->weeklyPct, 100);
    EXPECT_EQ(usage->weeklyResetIn, 0);
    EXPECT_EQ(usage->creditsRemaining, 12);
    EXPECT_EQ(usage->planName, "Plus");
    EXPECT_FALSE(usage->estimatedCostToday);
    EXPECT_TRUE(errors.isEmpty());
    ASSERT_EQ(standIn.requests().size(), 1);
    const HttpStandIn::Request& request = standIn.requests()[0];
    EXPECT_EQ(request.headers.value("authorization"), "Bearer at-1");
    EXPECT_EQ(request.headers.value("chatgpt-account-id"), "acct-7");
    EXPECT_EQ(request.headers.value("user-agent"), "Vestibrook");
}

TEST_F(CodexUsageTest, RefusedTokenIsRefreshedOnceAndTheFileRewrittenInPlaceOfTheOld)
{
    writeAuth({{"access_token", "old"}, {"refresh_token", "rt-1"}, {"id_token", "id-1"}});
    standIn.answer("GET", kCodexUsagePath, {{401, "{}"}, usageAnswer()});
    standIn.answer("POST", kCodexTokenPath, {{200, json({{"access_token", "new"}, {"id_token", "id-2"}})}});
    const auto [usage, errors] = fetch();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->sessionPct, 12);
    EXPECT_TRUE(errors.isEmpty());
    ASSERT_EQ(standIn.requestsTo(kCodexUsagePath).size(), 2);
    EXPECT_EQ(standIn.requestsTo(kCodexUsagePath)[1].headers.value("authorization"), "Bearer new");
    const QJsonObject refresh = QJsonDocument::fromJson(standIn.requestsTo(kCodexTokenPath).value(0).body).object();
    EXPECT_EQ(refresh.value("grant_type"), "refresh_token");
    EXPECT_EQ(refresh.value("refresh_token"), "rt-1");

    const QJsonObject auth = QJsonDocument::fromJson(tempHome.read(".codex/auth.json")).object();
    const QJsonObject tokens = auth.value("tokens").toObject();
    EXPECT_EQ(tokens.value("access_token"), "new");
    EXPECT_EQ(tokens.value("refresh_token"), "rt-1");
    EXPECT_EQ(tokens.value("id_token"), "id-2");
    EXPECT_TRUE(auth.contains("OPENAI_API_KEY"));
    EXPECT_TRUE(auth.value("last_refresh").toString().endsWith('Z'));
    const QFile::Permissions mode = QFile::permissions(tempHome.path(".codex/auth.json"));
    EXPECT_EQ(mode & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther),
              QFile::ReadOwner | QFile::WriteOwner);
}

TEST_F(CodexUsageTest, FailuresOtherThanARefusedTokenAreNotRefreshed)
{
    struct Case {
        HttpStandIn::Answer answer;
        std::optional<QString> error;
    } cases[] = {
        {{500, "{}"}, QStringLiteral("API error 500")},
        {{429, "{}", {{"Retry-After", "60"}}}, QStringLiteral("API error 429")},
        {{200, "[1, 2]"}, std::nullopt},
        {{200, "{broken"}, std::nullopt},
    };
    writeAuth({{"access_token", "at"}, {"refresh_token", "rt"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.status);
        standIn.answer("GET", kCodexUsagePath, {c.answer});
        const auto [usage, errors] = fetch();
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->sessionPct, 0);
        EXPECT_EQ(usage->planName, "ChatGPT Plus");  // from "auth_mode"
        EXPECT_EQ(errors.contains("codex") ? std::optional(errors.value("codex")) : std::nullopt, c.error);
    }
    EXPECT_TRUE(standIn.requestsTo(kCodexTokenPath).isEmpty());
}

TEST_F(CodexUsageTest, RefusedTokenWithoutRefreshTokenKeepsTheLocalCounts)
{
    writeAuth({{"access_token", "at"}}, "apikey");
    tempHome.write(".codex/sessions/" + QDate::currentDate().toString("yyyy/MM/dd") + "/rollout-a.jsonl",
                   json({{"type", "event_msg"},
                         {"timestamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                         {"payload", QJsonObject{{"type", "token_count"},
                                                 {"info", QJsonObject{{"last_token_usage",
                                                                       QJsonObject{{"input_tokens", 1000000},
                                                                                   {"output_tokens", 100000},
                                                                                   {"cached_input_tokens", 5}}}}}}}})
                       + "\n");
    standIn.answer("GET", kCodexUsagePath, {{403, "{}"}});
    const auto [usage, errors] = fetch();
    ASSERT_TRUE(usage);
    EXPECT_EQ(errors.value("codex"), "Token expired");
    EXPECT_EQ(usage->planName, "apikey");
    EXPECT_EQ(usage->inputTokens, 1000000);
    EXPECT_EQ(usage->cacheTokens, 5);
    EXPECT_EQ(usage->estimatedCostToday, 3.5);
    EXPECT_TRUE(standIn.requestsTo(kCodexTokenPath).isEmpty());
}

TEST_F(CodexUsageTest, FiguresOutsideTheirRangeAreClamped)
{
    constexpr int kYear = 366 * 86'400;
    struct Case {
        QByteArray answer;
        int pct, resetIn;
    };
    const Case cases[] = {
        {reproducer("usage-codex-reset-at-overflow.json"), 50, kYear},
        {reproducer("usage-codex-used-percent-over-100.json"), 100, 0},
        {R"({"rate_limit":{"primary_window":{"used_percent":-5,"reset_at":-8000000000000000}}})", 0, 0},
    };
    writeAuth({{"access_token", "at-1"}});
    for (const Case& c : cases) {
        standIn.answer("GET", kCodexUsagePath, {{200, c.answer}});
        const auto [usage, errors] = fetch();
        ASSERT_TRUE(usage) << c.answer.constData();
        EXPECT_EQ(usage->sessionPct, c.pct) << c.answer.constData();
        EXPECT_EQ(usage->sessionResetIn, c.resetIn) << c.answer.constData();
    }
}

TEST_F(CodexUsageTest, MissingAuthFileIsAnError)
{
    const auto [usage, errors] = fetch();
    EXPECT_FALSE(usage);
    EXPECT_EQ(errors.value("codex"), "~/.codex/auth.json missing or invalid");
}

TEST_F(CodexUsageTest, BaseUrlFromConfigAndPlanNames)
{
    const std::pair<QByteArray, QString> configs[] = {
        {"chatgpt_base_url = \"https://h.example/backend-api/\"\n", "https://h.example/backend-api"},
        {"chatgpt_base_url=https://h.example\n", "https://h.example/backend-api"},
        {"chatgpt_base_url = \"\"\nchatgpt_base_url = https://h.example/api\n", "https://h.example/api/backend-api"},
        {"# chatgpt_base_url = https://no\n", standIn.baseUrl()},
    };
    for (const auto& [config, expected] : configs) {
        tempHome.write(".codex/config.toml", config);
        EXPECT_EQ(CodexUsageSource::backendBaseURL(), expected) << config.toStdString();
    }
    EXPECT_EQ(CodexUsageSource::planName(std::nullopt), "Free");
    EXPECT_EQ(CodexUsageSource::planName(QStringLiteral("team")), "Team");
    EXPECT_EQ(CodexUsageSource::planName(QStringLiteral("PLUS")), "Plus");
    EXPECT_EQ(CodexUsageSource::planName(QStringLiteral("edu")), "Edu");
}

}  // namespace
