/*
 * Checks how rate-limit figures are chosen and normalised from two JSON sources, the app's own
 * runtime file and another program's cache. Each test writes raw JSON into a temporary home, calls
 * readRateLimits with one fixed instant, and compares the percentages and seconds left. The
 * fixture builds reset times from that same instant, so the expected seconds are exact whatever
 * the real clock says.
 */
#include "transcripts/RateLimits.h"

#include "platform/Paths.h"

#include "support/TempHome.h"

#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace ConversationReader;

namespace {

const QDateTime kReadAt = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

class RateLimitsTest : public TempHomeTest {
protected:
    // WriteOnly truncates, so each call replaces the previous content, and the file is closed on
    // return, before the reader opens it.
    void writeOwn(const QByteArray& content) const
    {
        const auto path = Paths::runtimeFile(QStringLiteral("vestibrook-rl.json"));
        ASSERT_TRUE(path);
        QFile file(*path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void writeOtherAppCache(const QByteArray& content) const
    {
        tempHome.write(QStringLiteral(".tern-lagoon/cache/rl.json"), content);
    }
    // Both arguments are pasted in as raw JSON, so a test can pass "{}" for a window with no
    // figures.
    static QByteArray windows(const QByteArray& fiveHour, const QByteArray& sevenDay)
    {
        return R"({"five_hour":)" + fiveHour + R"(,"seven_day":)" + sevenDay + "}";
    }
    // The reset is an offset from kReadAt: window(12, 3600) gives used_percentage 12 and resets_at
    // 1800003600, read back as 3600 seconds left.
    static QByteArray window(double percent, qint64 resetsInSeconds)
    {
        return QByteArray(R"({"used_percentage":)") + QByteArray::number(percent) + R"(,"resets_at":)"
               + QByteArray::number(kReadAt.toSecsSinceEpoch() + resetsInSeconds) + "}";
    }
};

TEST_F(RateLimitsTest, FirstFileHoldingAnObjectWins)
{
    EXPECT_FALSE(readRateLimits(kReadAt));
    writeOtherAppCache(windows(window(12, 3600), window(40, 86400 * 3)));
    EXPECT_EQ(readRateLimits(kReadAt), (RateLimitInfo{12, 3600, 40, 259200}));
    // An array is valid JSON but not an object, so the other program's figures still show.
    writeOwn("[1, 2]");
    EXPECT_EQ(readRateLimits(kReadAt), (RateLimitInfo{12, 3600, 40, 259200}));
    // An empty object does win: the result is present but blank, and the 12 and 40 in the cache
    // are not used to fill it.
    writeOwn("{}");
    EXPECT_EQ(readRateLimits(kReadAt), RateLimitInfo{});
}

TEST_F(RateLimitsTest, ResetTimesAndTheNearlyResetWeek)
{
    const QByteArray pastIso = kReadAt.addSecs(-10).toString(Qt::ISODate).toUtf8();
    // Epoch milliseconds, 1800007200000, must come out as the same 7200 seconds that a value in
    // seconds would give.
    const QByteArray futureMs = QByteArray::number(kReadAt.addSecs(7200).toMSecsSinceEpoch());
    struct Case {
        QByteArray content;
        // For the week rule, 97 becomes 12 with 36000 seconds left, but stays 97 with two days
        // left or when the five-hour figure is 0 or 30.
        RateLimitInfo expected;
    } cases[] = {
        // A window whose reset has passed shows nothing used.
        {windows(R"({"utilization":0.42,"resets_at":")" + pastIso + "\"}", "{}"), {0, 0, 0, 0}},
        {windows(R"({"utilization":0.42,"resets_at":)" + futureMs + "}", "{}"), {42, 7200, 0, 0}},
        // A week about to reset that still reads exhausted takes the five-hour figure.
        {windows(window(12, 600), window(97, 36000)), {12, 600, 12, 36000}},
        {windows(window(12, 600), window(97, 2 * 86400)), {12, 600, 97, 2 * 86400}},
        {windows(window(0, 600), window(97, 36000)), {0, 600, 97, 36000}},
        {windows(window(30, 600), window(97, 36000)), {30, 600, 97, 36000}},
        // Only the first reset key is read: "soon" means no known reset, so nothing is zeroed.
        {windows(R"({"used_percent":55,"resets_at":"soon","reset_at":)" + QByteArray::number(kReadAt.toSecsSinceEpoch() - 5)
                     + "}",
                 "{}"),
         {55, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        writeOwn(c.content);
        EXPECT_EQ(readRateLimits(kReadAt), c.expected);
    }
}

TEST_F(RateLimitsTest, AnotherProgramsCacheIsReadOnlyWhenItIsOursAndNotALink)
{
    // The target holds valid figures, so the refusal below comes from the link and not from the
    // content.
    const QString target = tempHome.write(QStringLiteral("elsewhere.json"), windows(window(70, 60), "{}"));
    QDir().mkpath(tempHome.path(QStringLiteral(".tern-lagoon/cache")));
    ASSERT_TRUE(QFile::link(target, tempHome.path(QStringLiteral(".tern-lagoon/cache/rl.json"))));
    EXPECT_FALSE(readRateLimits(kReadAt));
    // Giving a file to another owner needs root, so other users skip this part.
    if (::getuid() == 0) {
        const QString shared = tempHome.temp() + QStringLiteral("/tern-lagoon-rl.json");
        ASSERT_TRUE(QFile::copy(target, shared));
        ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), 65534, 65534), 0);
        EXPECT_FALSE(readRateLimits(kReadAt));
    }
}

}  // namespace
