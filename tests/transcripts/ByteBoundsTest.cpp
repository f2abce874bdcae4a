/*
 * Checks two tests that judge transcript bytes without parsing them. The first takes a window of
 * bytes and a file date and tells whether an access request or a later stamp could be in it; the
 * second searches a whole rollout for an escalation marker. Both lean the same way: input they
 * can't judge gets the answer that rules nothing out, so the doubtful cases here matter as much as
 * the plain ones.
 */
#include "transcripts/ByteBounds.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using ConversationReader::detail::WindowBounds;
using ConversationReader::detail::windowBoundsOf;

namespace {

struct BoundsCase {
    const char* name;
    QByteArray window;
    WindowBounds bounds;
};

class WindowBoundsTest : public testing::TestWithParam<BoundsCase> {};

// The file is dated 12:00:00.500; what the parse could find later than that, or a request it
// could find, must show.
TEST_P(WindowBoundsTest, TellsWhatTheParseCouldFind)
{
    const QDateTime fileDate = QDateTime::fromString(QStringLiteral("2026-12-19T12:00:00.500Z"), Qt::ISODateWithMs);
    EXPECT_EQ(windowBoundsOf(GetParam().window, fileDate), GetParam().bounds);
}

constexpr WindowBounds kBoth{.asksNoPermission = true, .datedWithinFile = true};
// The date is doubted while the permission answer still holds, which shows that the two are
// decided apart.
constexpr WindowBounds kNoLaterStamp{.asksNoPermission = true, .datedWithinFile = false};
constexpr WindowBounds kNone{};

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowBoundsTest,
    testing::Values(
        BoundsCase{"stampsUpToTheFileDate",
                   R"({"type":"user","timestamp":"2026-12-19T11:59:00.000Z"})"
                   "\n"
                   R"({"type":"assistant","timestamp" : "2026-12-19T12:00:00.500Z"})"
                   "\n",
                   kBoth},
        BoundsCase{"noStampAtAll", "{\"type\":\"summary\"}\n", kBoth},
        BoundsCase{"stampWithoutMilliseconds", R"({"timestamp":"2026-12-19T12:00:00Z"})", kBoth},
        BoundsCase{"stampQuotedInsideAText",
                   R"({"timestamp":"2026-12-19T11:00:00.000Z","text":"{\"timestamp\":\"2027-01-01T00:00:00.000Z\"}"})",
                   kBoth},
        BoundsCase{"stampAfterTheFileDate", R"({"timestamp":"2026-12-19T12:00:00.501Z"})", kNoLaterStamp},
        BoundsCase{"stampInAnotherZone", R"({"timestamp":"2026-12-19T11:00:00.000+01:00"})", kNoLaterStamp},
        BoundsCase{"stampThatIsNoText", R"({"timestamp":1766145600})", kNoLaterStamp},
        BoundsCase{"lineCutInsideAStamp", R"({"timestamp":"2026-12-19T1)", kNoLaterStamp},
        BoundsCase{"accessRequest",
                   R"({"timestamp":"2026-12-19T11:00:00.000Z","message":{"content":[{"type":"tool_use","name":"mcp__computer-use__request_access"}]}})",
                   {.asksNoPermission = false, .datedWithinFile = true}},
        BoundsCase{"nameSpelledWithAnEscape",
                   R"({"timestamp":"2026-12-19T11:00:00.000Z","name":"mcp__computer-use__request_acces\u0073"})", kNone},
        BoundsCase{"keySpelledWithAnEscape", R"({"time\u0073tamp":"2027-01-01T00:00:00.000Z"})", kNone},
        BoundsCase{"controlCharacterEscape",
                   R"({"timestamp":"2026-12-19T11:00:00.000Z","text":"\u001b[31mred"})", kBoth}),
    [](const testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

}  // namespace

namespace {

using ConversationReader::detail::FileStamp;
using ConversationReader::detail::rolloutMayAskEscalation;

// A rollout is read a piece at a time; a marker cut by a piece's end still shows.
TEST(RolloutEscalationTest, FindsTheMarkerAnywhereInTheFileAndDoubtsAFileThatChanged)
{
    QTemporaryDir dir;
    const auto rollout = [&](const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return std::pair{path, FileStamp{QFileInfo(path).lastModified().toUTC(), quint64(bytes.size())}};
    };
    // 30 bytes short of 256 KiB, so that the text after it straddles that boundary. In "cut",
    // `require_escalated` starts 23 bytes into that text, at 262137, and byte 262144 falls right
    // after `require`.
    const QByteArray filler(256 * 1024 - 30, 'x');
    const auto [plain, plainStamp] = rollout(QStringLiteral("plain.jsonl"), filler + "\"sandbox_permissions\":\"ask\"\n");
    const auto [cut, cutStamp] = rollout(QStringLiteral("cut.jsonl"), filler + "\"sandbox_permissions\":\"require_escalated\"\n");
    const auto [late, lateStamp] = rollout(QStringLiteral("late.jsonl"), filler + filler + filler + "require_escalated");

    EXPECT_FALSE(rolloutMayAskEscalation(plain, plainStamp));
    EXPECT_TRUE(rolloutMayAskEscalation(cut, cutStamp));
    EXPECT_TRUE(rolloutMayAskEscalation(late, lateStamp));
    // A size one byte off is enough for doubt: the same bytes gave false above. A missing file is
    // doubted too.
    EXPECT_TRUE(rolloutMayAskEscalation(plain, FileStamp{plainStamp.modifiedAt, plainStamp.size - 1})) << "not the file the stamp names";
    EXPECT_TRUE(rolloutMayAskEscalation(dir.filePath(QStringLiteral("gone.jsonl")), plainStamp));
}

}  // namespace
