#include "ui/OnboardingScan.h"

#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

const QDateTime kNow(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);

class OnboardingScanTest : public TempHomeTest {
protected:
    /// A file under the fake home, last modified `age` seconds before the scan (negative: after it).
    void file(const QString& relative, qint64 age = 3600)
    {
        QFile f(tempHome.write(relative, "{}"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(kNow.addSecs(-age), QFileDevice::FileModificationTime));
    }

    OnboardingScanSummary scan() const { return OnboardingScan::scanLocalSessions(tempHome.home(), kNow); }
};

TEST_F(OnboardingScanTest, EmptyHomeFindsNothing)
{
    EXPECT_EQ(scan(), OnboardingScanSummary{});
}

TEST_F(OnboardingScanTest, CountsEachAgentsFilesActivityAndProjects)
{
    // Claude: one project with three transcripts (one fresh), one with notes only, deeper and
    // upper-case names ignored.
    file(".claude/projects/A/one.jsonl", 300);
    file(".claude/projects/A/two.jsonl");
    file(".claude/projects/A/three.jsonl");
    file(".claude/projects/A/sub/deeper.jsonl", 0);
    file(".claude/projects/A/LOUD.JSONL", 0);
    file(".claude/projects/B/notes.txt", 0);
    // Codex: any depth; the key is the file's folder minus one, so two days share a month.
    file(".codex/sessions/2025/06/01/rollout-a.jsonl", 600);  // exactly the limit: active
    file(".codex/sessions/2025/06/02/rollout-b.jsonl", 601);
    file(".codex/sessions/2025/07/01/rollout-c.jsonl");
    file(".codex/sessions/loose.jsonl");
    // Gemini: ".json" chats only, in a "chats" folder; a date in the future counts as active.
    file(".gemini/tmp/H/chats/session-1.json", -30);
    file(".gemini/tmp/H/chats/session-2.jsonl", 0);
    file(".gemini/tmp/K/logs.json", 0);

    OnboardingScanSummary expected;
    expected.claudeCount = 3;
    expected.claudeActiveCount = 1;
    expected.codexCount = 4;
    expected.codexActiveCount = 1;
    expected.geminiCount = 1;
    expected.geminiActiveCount = 1;
    expected.activeCount = 3;
    expected.totalCount = 8;
    expected.projectCount = 5;  // A, 2025/06, 2025/07, ~/.codex, H/chats
    EXPECT_EQ(scan(), expected);
}

TEST_F(OnboardingScanTest, SymbolicLinksBelowTheRootsAreNotFollowed)
{
    TempHome elsewhere;
    file(".claude/projects/A/one.jsonl");
    elsewhere.write(QStringLiteral("outside/x.jsonl"), "{}");
    elsewhere.write(QStringLiteral("outside/2025/01/y.jsonl"), "{}");
    ASSERT_TRUE(QFile::link(elsewhere.path(QStringLiteral("outside")), tempHome.path(QStringLiteral(".claude/projects/L"))));
    QDir().mkpath(tempHome.path(QStringLiteral(".codex/sessions")));
    ASSERT_TRUE(QFile::link(elsewhere.path(QStringLiteral("outside")), tempHome.path(QStringLiteral(".codex/sessions/2026"))));
    // A loop would never end if links were followed.
    ASSERT_TRUE(QFile::link(tempHome.path(QStringLiteral(".codex/sessions")),
                            tempHome.path(QStringLiteral(".codex/sessions/loop"))));

    const OnboardingScanSummary summary = scan();
    EXPECT_EQ(summary.claudeCount, 1);
    EXPECT_EQ(summary.codexCount, 0);
    EXPECT_EQ(summary.projectCount, 1);
}

}  // namespace
