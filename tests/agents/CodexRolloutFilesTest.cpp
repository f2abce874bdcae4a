/*
 * Pins two things: when one snapshot of a rollout file counts as progress over another, and how
 * the file of a thread is found and waited on. The first is a plain table of marker pairs. The
 * second writes real files under a temporary home and runs lookup, marker capture and waiting
 * against them. Lookups remember paths between calls, so the fixture clears that memory before
 * each test.
 */
#include "agents/CodexRolloutFiles.h"
#include "support/TempHome.h"

#include <QFile>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using CodexRolloutFiles::CodexRolloutProgressMarker;

namespace {

const QString kRolloutThread = QStringLiteral("01a274c8-c352-7780-a732-925253cbe11e");
// A fixed instant keeps offsets such as 50 ms and 51 ms exact, whatever the clock says.
const QDateTime kAt = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);

struct ProgressCase {
    const char* name;
    CodexRolloutProgressMarker baseline;
    CodexRolloutProgressMarker current;
    bool progress;
};

class RolloutProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(RolloutProgressTest, AMarkerShowsProgressOnlyWhenTheFileMoved)
{
    EXPECT_EQ(GetParam().current.showsProgressSince(GetParam().baseline), GetParam().progress);
}

CodexRolloutProgressMarker marker(const char* path, std::optional<qint64> afterMs, quint64 size)
{
    return {.path = QString::fromLatin1(path),
            .modifiedAt = afterMs ? std::optional(kAt.addMSecs(*afterMs)) : std::nullopt,
            .size = size};
}

// A new path, a larger size or a date more than 50 ms later counts as progress. Size 9 to 10 does,
// 9 to 5 at the same date does not. A date missing now proves nothing, but one that was missing in
// the baseline and is present now counts.
INSTANTIATE_TEST_SUITE_P(
    Markers, RolloutProgressTest,
    ::testing::Values(ProgressCase{"noFileYet", {}, {}, false},
                      ProgressCase{"fileAppeared", {}, marker("/a", 0, 0), true},
                      ProgressCase{"otherFile", marker("/a", 0, 9), marker("/b", 0, 9), true},
                      ProgressCase{"grew", marker("/a", 0, 9), marker("/a", 0, 10), true},
                      ProgressCase{"shrankSameDate", marker("/a", 0, 9), marker("/a", 0, 5), false},
                      ProgressCase{"rewrittenAt50ms", marker("/a", 0, 9), marker("/a", 50, 9), false},
                      ProgressCase{"rewrittenAt51ms", marker("/a", 0, 9), marker("/a", 51, 9), true},
                      ProgressCase{"unreadableDate", marker("/a", 0, 9), marker("/a", std::nullopt, 9), false},
                      ProgressCase{"baselineWithoutDate", marker("/a", std::nullopt, 9), marker("/a", 0, 9), true}),
    [](const auto& info) { return std::string(info.param.name); });

class CodexRolloutFilesTest : public TempHomeTest {
protected:
    void SetUp() override { CodexRolloutFiles::forgetCachedRolloutPaths(); }

    // The day is part of the directory, so two calls with different days leave two files for the
    // same thread id.
    QString rollout(const QString& day)
    {
        return tempHome.write(QStringLiteral(".codex/sessions/%1/rollout-%2.jsonl").arg(day, kRolloutThread),
                              R"({"type":"session_meta","payload":{"cwd":"/proj"}})"
                              "\n");
    }
};

TEST_F(CodexRolloutFilesTest, AThreadsRolloutIsLookedUpOnceAndAgainOnlyWhenItVanished)
{
    const QString first = rollout(QStringLiteral("2026/12/14"));
    EXPECT_EQ(CodexRolloutFiles::findCodexRolloutFile(kRolloutThread, QStringLiteral("/proj")), first);
    const QString second = rollout(QStringLiteral("2026/12/13"));
    EXPECT_EQ(CodexRolloutFiles::findCodexRolloutFile(kRolloutThread, std::nullopt), first)
        << "the remembered path, not a new walk of the sessions tree";
    // A remembered path is still matched against the requested directory: the file's first line
    // says /proj, so /elsewhere finds nothing.
    EXPECT_EQ(CodexRolloutFiles::findCodexRolloutFile(kRolloutThread, QStringLiteral("/elsewhere")), std::nullopt);
    QFile::remove(first);
    EXPECT_EQ(CodexRolloutFiles::findCodexRolloutFile(kRolloutThread, std::nullopt), second);
}

TEST_F(CodexRolloutFilesTest, TheProgressWaitSeesAnAppendAndGivesUpAtItsTimeout)
{
    const QString path = rollout(QStringLiteral("2026/12/14"));
    const CodexRolloutProgressMarker baseline = CodexRolloutFiles::captureCodexRolloutProgressMarker(kRolloutThread, std::nullopt);
    EXPECT_EQ(baseline.path, path);
    EXPECT_FALSE(QCoro::waitFor(CodexRolloutFiles::waitForCodexRolloutProgress(kRolloutThread, std::nullopt, baseline, 0ms)));
    EXPECT_FALSE(QCoro::waitFor(CodexRolloutFiles::waitForCodexRolloutProgress(kRolloutThread, std::nullopt, baseline, 100ms, 20ms)));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("{}\n");
    file.close();
    // The append adds three bytes, so the size alone shows progress even if the date moved by 50
    // ms or less.
    EXPECT_TRUE(QCoro::waitFor(CodexRolloutFiles::waitForCodexRolloutProgress(kRolloutThread, std::nullopt, baseline, 1s, 20ms)));
}

}  // namespace
