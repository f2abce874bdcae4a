/*
 * Checks how readClaudeSubAgents lists a session's sub-agents from pairs of files: a .meta.json
 * for type and description, and a .jsonl transcript for activity and tokens. The fixture writes
 * such pairs under a temporary home, dates the transcripts relative to a fake clock and hands that
 * same clock to the reader, so ages are exact and no test has to wait.
 */
#include "ClaudeTranscriptFixtures.h"
#include "support/FakeClock.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/claude/ClaudeInternal.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace claude_fixture;

namespace {

const QString kSession = QStringLiteral("0b5c2d9e-1111-4222-8333-944455556666");

// ASSERT_TRUE returns from the function it stands in, so this helper must return void, and a
// failure here is recorded without ending the calling test.
void setModified(const QString& path, const QDateTime& when)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

class ClaudeSubAgentsTest : public TempHomeTest {
protected:
    QString project() const { return tempHome.path(QStringLiteral(".claude/projects/-home-dev-project")); }
    QString subagents() const { return project() + QLatin1Char('/') + kSession + QStringLiteral("/subagents"); }

    // A sub-agent whose transcript last changed `age` seconds before the clock's now.
    QString addAgent(const QString& name, const QByteArray& meta, std::optional<int> age)
    {
        const QString base
            = QStringLiteral(".claude/projects/-home-dev-project/") + kSession + QStringLiteral("/subagents/") + name;
        const QString metaPath = tempHome.write(base + QStringLiteral(".meta.json"), meta);
        // Without an age the metadata stands alone, which sets up a sub-agent that has no
        // transcript.
        if (age) {
            const QString transcript
                = tempHome.write(base + QStringLiteral(".jsonl"), line(reply(QStringLiteral("done"))));
            setModified(transcript, clock->now().addSecs(-*age));
        }
        return metaPath;
    }

    // gtest builds a new fixture for each test, so the clock starts at that test's real time. The
    // exact finishedAt checks need now() to stay put between addAgent and the comparison.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
};

}  // namespace

TEST_F(ClaudeSubAgentsTest, RunningFinishedAndStaleSubAgents)
{
    // Two of these five qualify: 10 seconds old counts as running and 120 as finished, while 600
    // is too old to list. A missing transcript or unparsable metadata also drops the entry, even
    // at 5 seconds.
    addAgent(QStringLiteral("agent-run"), R"({"agentType":"Explore","description":"Find callers"})", 10);
    addAgent(QStringLiteral("agent-fin"), R"({"agentType":7})", 120);
    addAgent(QStringLiteral("agent-old"), R"({"agentType":"Plan"})", 600);
    addAgent(QStringLiteral("agent-nofile"), R"({"agentType":"Plan"})", std::nullopt);
    addAgent(QStringLiteral("agent-bad"), "not json", 5);
    tempHome.write(
        QStringLiteral(".claude/projects/-home-dev-project/") + kSession + QStringLiteral("/subagents/notes.txt"), "x");

    QList<SubAgentInfo> agents = readClaudeSubAgents(project(), kSession, std::nullopt, clock);
    // Running first, so the checks below don't depend on the order in which the reader returns the
    // agents.
    std::sort(agents.begin(), agents.end(),
              [](const SubAgentInfo& a, const SubAgentInfo& b) { return a.isRunning > b.isRunning; });
    ASSERT_EQ(agents.size(), 2);

    EXPECT_EQ(agents[0].agentType, QStringLiteral("Explore"));
    EXPECT_EQ(agents[0].description, QStringLiteral("Find callers"));
    EXPECT_TRUE(agents[0].isRunning);
    EXPECT_FALSE(agents[0].finishedAt);
    EXPECT_EQ(agents[0].contextTokens, 10 + 30 + 40);
    EXPECT_TRUE(agents[0].createdAt.isValid());

    // Here agentType is the number 7, which is not a string, and the description is absent.
    EXPECT_EQ(agents[1].agentType, QStringLiteral("unknown"));
    EXPECT_EQ(agents[1].description, QString());
    EXPECT_FALSE(agents[1].isRunning);
    EXPECT_EQ(agents[1].finishedAt, clock->now().addSecs(-120));
}

TEST_F(ClaudeSubAgentsTest, OnlySubAgentsOfTheCurrentTurnAreListed)
{
    const QString meta = addAgent(QStringLiteral("agent-a"), R"({"agentType":"Explore"})", 10);
    const auto created = detail::fileCreationDate(meta);
    ASSERT_TRUE(created);

    // The bound is inclusive and applies to the metadata's creation, not to the transcript's last
    // change: that is set 10 seconds before the clock's now, earlier than the bound, yet the agent
    // is listed.
    EXPECT_EQ(readClaudeSubAgents(project(), kSession, *created, clock).size(), 1);             // started at the prompt
    EXPECT_EQ(readClaudeSubAgents(project(), kSession, created->addSecs(1), clock).size(), 0);  // an earlier turn
    EXPECT_EQ(readClaudeSubAgents(project(), kSession, std::nullopt, clock).size(), 1);
}

TEST_F(ClaudeSubAgentsTest, MissingFolderAndUnsafeSessionIdsGiveNothing)
{
    EXPECT_TRUE(readClaudeSubAgents(project(), kSession, std::nullopt, clock).isEmpty());

    // A session id from outside must not walk out of the project folder.
    tempHome.write(QStringLiteral(".claude/projects/subagents/x.meta.json"), R"({"agentType":"Evil"})");
    // With ".." as the id, project/../subagents spells the folder these two files are in, so a
    // listed agent would mean the id had been followed as a path.
    tempHome.write(QStringLiteral(".claude/projects/subagents/x.jsonl"), "{}\n");
    for (const char* id : {"..", ".", "", "a/b", "../-home-dev-project"})
        EXPECT_TRUE(readClaudeSubAgents(project(), QString::fromLatin1(id), std::nullopt, clock).isEmpty()) << id;
}

TEST_F(ClaudeSubAgentsTest, RecordedSubAgentIsReadFromItsMetadataAndTranscript)
{
    const QString source = agentRecording(QStringLiteral("claude-subagent/transcripts/-home-dev-project/8afa5a2a-a067-42f6-86d9-b08a30ee876e/subagents/"));
    const QString session = QStringLiteral("8afa5a2a-a067-42f6-86d9-b08a30ee876e");
    const QString target = project() + QLatin1Char('/') + session + QStringLiteral("/subagents/");
    ASSERT_TRUE(QDir().mkpath(target));
    for (const char* name : {"agent-ab104e702db58af40.meta.json", "agent-ab104e702db58af40.jsonl"})
        ASSERT_TRUE(QFile::copy(source + QLatin1String(name), target + QLatin1String(name)));
    // QFile::copy carries the source's permissions over, so a read-only recording would make the
    // ReadWrite open in setModified fail.
    QFile::setPermissions(target + QStringLiteral("agent-ab104e702db58af40.jsonl"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Written a moment ago, but its metadata says it finished.
    setModified(target + QStringLiteral("agent-ab104e702db58af40.jsonl"), clock->now().addSecs(-5));

    const QList<SubAgentInfo> agents = readClaudeSubAgents(project(), session, std::nullopt, clock);
    ASSERT_EQ(agents.size(), 1);
    EXPECT_EQ(agents[0].agentType, QStringLiteral("general-purpose"));
    EXPECT_EQ(agents[0].description, QStringLiteral("Count files"));
    EXPECT_FALSE(agents[0].isRunning);
    // The end time is still the transcript's modification time.
    EXPECT_EQ(agents[0].finishedAt, clock->now().addSecs(-5));
    EXPECT_EQ(agents[0].contextTokens, 12);
}
