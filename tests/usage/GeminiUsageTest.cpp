#include "UsageTestSupport.h"

#include "support/Fifos.h"
#include "support/LogCapture.h"
#include "usage/GeminiUsageSource.h"

#include <QDir>
#include <QUrlQuery>

namespace {

const QByteArray kGeminiTokenPath = "/token";
const QByteArray kLoadPath = "/v1internal:loadCodeAssist";
const QByteArray kQuotaPath = "/v1internal:retrieveUserQuota";

QString idToken(const QString& email)
{
    return "h." + QString::fromLatin1(UsageTest::json({{"email", email}}).toBase64(QByteArray::Base64UrlEncoding
                                                                          | QByteArray::OmitTrailingEquals))
           + ".s";
}

class GeminiUsageTest : public UsageTest {
protected:
    GeminiUsageTest()
    {
        // A Gemini CLI installed under a prefix of the test's own, its launcher a relative link.
        tempHome.write("prefix/lib/node_modules/@google/gemini-cli/bundle/chunk-1.js",
                       "const OAUTH_CLIENT_ID = 'client+id';\nconst OAUTH_CLIENT_SECRET = \"s&cret\";\n");
        QDir().mkpath(tempHome.path("prefix/bin"));
        QFile::link("../lib/node_modules/@google/gemini-cli/dist/index.js", tempHome.path("prefix/bin/gemini"));
        launchers = {tempHome.path("prefix/bin/gemini")};
    }

    void writeCreds(qint64 expiryOffsetMs) const
    {
        const QString path = tempHome.write(
            ".gemini/oauth_creds.json",
            json({{"access_token", "old"},
                  {"refresh_token", "1//r+t"},
                  {"id_token", idToken("me@gmail.com")},
                  {"expiry_date", double(QDateTime::currentMSecsSinceEpoch() + expiryOffsetMs)}}));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
    void answerQuota()
    {
        const QString reset = QDateTime::currentDateTimeUtc().addSecs(2 * 3600 + 5 * 60 + 30).toString(Qt::ISODate);
        standIn.answer("POST", kLoadPath,
                       {{200, json({{"cloudaicompanionProject", "proj-1"}, {"currentTier", QJsonObject{{"id", "free-tier"}}}})}});
        standIn.answer("POST", kQuotaPath,
                       {{200, json({{"buckets", QJsonArray{QJsonObject{{"modelId", "gemini-pro"}, {"remainingFraction", 0.4}},
                                                           QJsonObject{{"modelId", "Gemini-2.5-PRO"},
                                                                       {"remainingFraction", 0.25},
                                                                       {"resetTime", reset}},
                                                           QJsonObject{{"modelId", "gemini-flash-lite"}, {"remainingFraction", 0.999}},
                                                           QJsonObject{{"modelId", "gemini-flash"}}}}})}});
    }
    std::pair<std::optional<AgentUsage>, QMap<QString, QString>> fetch()
    {
        GeminiUsageSource source(launchers);
        return fetchFrom(source);
    }

    QStringList launchers;
};

TEST_F(GeminiUsageTest, QuotaGivesTiersAndPlan)
{
    writeCreds(3'600'000);
    answerQuota();
    const auto [usage, errors] = fetch();
    ASSERT_TRUE(usage) << errors.value("gemini").toStdString();
    EXPECT_EQ(usage->sessionPct, 75);
    EXPECT_NEAR(usage->sessionResetIn, 7530, 2);
    EXPECT_EQ(usage->weeklyPct, 0);
    ASSERT_EQ(usage->modelTiers.size(), 2);
    EXPECT_EQ(usage->modelTiers[0].resetDescription, "Resets in 2h 5m");
    EXPECT_EQ(usage->modelTiers[1].name, "Flash Lite");
    EXPECT_EQ(usage->modelTiers[1].resetDescription, std::nullopt);
    EXPECT_EQ(usage->planName, "Free");
    EXPECT_TRUE(standIn.requestsTo(kGeminiTokenPath).isEmpty());
    EXPECT_EQ(standIn.requestsTo(kQuotaPath).value(0).body, R"({"project":"proj-1"})");
    EXPECT_EQ(standIn.requestsTo(kQuotaPath).value(0).headers.value("authorization"), "Bearer old");
}

TEST_F(GeminiUsageTest, ExpiredTokenIsRefreshedWithAnEncodedForm)
{
    writeCreds(-1000);
    answerQuota();
    standIn.answer("POST", kGeminiTokenPath, {{200, json({{"access_token", "new"}, {"expires_in", 3600}})}});
    const auto [usage, errors] = fetch();
    ASSERT_TRUE(usage);
    const QUrlQuery form(QString::fromUtf8(standIn.requestsTo(kGeminiTokenPath).value(0).body));
    EXPECT_EQ(form.queryItemValue("client_id", QUrl::FullyDecoded), "client+id");
    EXPECT_EQ(form.queryItemValue("client_secret", QUrl::FullyDecoded), "s&cret");
    EXPECT_EQ(form.queryItemValue("refresh_token", QUrl::FullyDecoded), "1//r+t");
    EXPECT_EQ(standIn.requestsTo(kQuotaPath).value(0).headers.value("authorization"), "Bearer new");
    const QJsonObject creds = QJsonDocument::fromJson(tempHome.read(".gemini/oauth_creds.json")).object();
    EXPECT_EQ(creds.value("access_token"), "new");
    EXPECT_EQ(creds.value("refresh_token"), "1//r+t");
    EXPECT_NEAR(creds.value("expiry_date").toDouble(), double(QDateTime::currentMSecsSinceEpoch() + 3'600'000), 5000);
    EXPECT_TRUE(creds.value("id_token").isString());
    const QFile::Permissions mode = QFile::permissions(tempHome.path(".gemini/oauth_creds.json"));
    EXPECT_EQ(mode & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
}

TEST_F(GeminiUsageTest, FailuresAreReportedUnderGemini)
{
    EXPECT_EQ(fetch().second.value("gemini"), "~/.gemini/oauth_creds.json not found");
    writeCreds(-1000);
    standIn.answer("POST", kGeminiTokenPath, {{401, "{}"}});
    EXPECT_EQ(fetch().second.value("gemini"), "Token refresh failed");
    launchers = {tempHome.path("nowhere/bin/gemini")};
    LogCapture log;
    EXPECT_EQ(fetch().second.value("gemini"), "Token refresh failed");
    EXPECT_TRUE(log.contains("[UsageDataProvider] Could not extract Gemini OAuth client credentials"));
    writeCreds(3'600'000);
    standIn.answer("POST", kQuotaPath, {{500, "{}"}});
    EXPECT_EQ(fetch().second.value("gemini"), "Quota API request failed");
    standIn.answer("POST", kQuotaPath, {{200, "{not json"}});
    EXPECT_EQ(fetch().second.value("gemini"), "Quota API request failed");
}

// A FIFO where the CLI's source would lie is passed over at once, never waited on: the client's
// credentials come from the next place they can be.
TEST_F(GeminiUsageTest, AFifoAmongTheCliFilesIsPassedOverWithoutWaiting)
{
    const QString cli = QStringLiteral("prefix/lib/node_modules/@google/gemini-cli");
    const QByteArray source = tempHome.read(cli + QStringLiteral("/bundle/chunk-1.js"));
    const QString fifo = tempHome.path(cli + QStringLiteral("/bundle/chunk-1.js"));
    ASSERT_TRUE(QFile::remove(fifo));
    ASSERT_TRUE(makeFifo(fifo));
    tempHome.write(cli + QStringLiteral("/node_modules/@google/gemini-cli-core/dist/src/code_assist/oauth2.js"), source);

    const auto [credentials, waited] = runLettingFifoReadersGo(
        {fifo}, [this] { return GeminiUsageSource::findOAuthClientCredentials(launchers); });
    EXPECT_FALSE(waited);
    EXPECT_EQ(credentials, std::pair(QStringLiteral("client+id"), QStringLiteral("s&cret")));
}

TEST_F(GeminiUsageTest, QuotaFiguresOutsideTheirRangeAreClamped)
{
    constexpr int kYear = 366 * 86'400;
    writeCreds(3'600'000);
    standIn.answer("POST", kLoadPath, {{200, "{}"}});
    standIn.answer("POST", kQuotaPath,
                   {{200, reproducer("usage-gemini-reset-far-future.json")},
                    {200, reproducer("usage-gemini-used-pct-negative.json")},
                    {200, R"({"buckets":[{"modelId":"gemini-pro","remainingFraction":-1e300}]})"}});

    const auto farFuture = fetch().first;
    ASSERT_TRUE(farFuture);
    EXPECT_EQ(farFuture->sessionPct, 50);
    EXPECT_EQ(farFuture->sessionResetIn, kYear);
    EXPECT_EQ(farFuture->modelTiers.value(0).resetDescription, "Resets in 8784h 0m");

    const auto moreThanAllLeft = fetch().first;
    ASSERT_TRUE(moreThanAllLeft);
    EXPECT_EQ(moreThanAllLeft->weeklyPct, 0);
    EXPECT_EQ(moreThanAllLeft->modelTiers.value(0).usedPct, 0);

    const auto farOverdrawn = fetch().first;
    ASSERT_TRUE(farOverdrawn);
    EXPECT_EQ(farOverdrawn->sessionPct, 100);
}

TEST(GeminiPlanNames, TierAndAddress)
{
    EXPECT_EQ(GeminiUsageSource::planName(QStringLiteral("free-tier"), QStringLiteral("a@work.example")), "Workspace");
    EXPECT_EQ(GeminiUsageSource::planName(QStringLiteral("free-tier"), std::nullopt), "Workspace");
    EXPECT_EQ(GeminiUsageSource::planName(QStringLiteral("standard-tier"), std::nullopt), "Paid");
    EXPECT_EQ(GeminiUsageSource::planName(std::nullopt, QStringLiteral("a@b.c")), "a@b.c");
    EXPECT_EQ(GeminiUsageSource::emailFromIDToken(idToken("x@y.z")), "x@y.z");
    EXPECT_EQ(GeminiUsageSource::emailFromIDToken(QStringLiteral("nodots")), std::nullopt);
}

}  // namespace
