/*
 * Follows Claude sessions from files on disk to the records shown for them: which transcripts are
 * candidates, what is read from a file's head and tail, and which state a session gets. The
 * fixture puts transcripts under a temporary home and swaps in a fake process tree and clock, so a
 * session's age and the processes that seem to run are set by the test. Two paths build records:
 * one from a given candidate, and a pass over recent sessions that also weighs live processes.
 * Both read through caches that outlive a test, so these must be reset before a path is reused.
 */
#include "ClaudeTranscriptFixtures.h"
#include "platform/Defaults.h"
#include "support/FakeClock.h"
#include "support/FakeProcTree.h"
#include "support/TestFiles.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace claude_fixture;

namespace {

// Log lines show just the first eight characters, which is why `6f1e2d3c` turns up in the expected
// texts below.
const QString kId = QStringLiteral("6f1e2d3c-aaaa-4bbb-8ccc-0123456789ab");

QJsonObject interruptEntry(int second)
{
    return entry(QStringLiteral("user"),
                 {{"content", QJsonArray{text(QStringLiteral("[Request interrupted by user]"))}}}, second);
}

// An assistant text with no stop reason, so the turn still counts as under way.
QJsonObject streaming(int second)
{
    return assistant({text(QStringLiteral("Thinking out loud"))}, QString(), second);
}

QJsonObject toolCall(int second)
{
    return assistant({toolUse(QStringLiteral("Bash"), {{"command", "make test"}})}, QStringLiteral("tool_use"), second);
}

// An access request that no transcript here answers, so it is still waiting when the record is
// made.
QJsonObject accessRequest(int second)
{
    return assistant({toolUse(QStringLiteral("mcp__computer-use__request_access"), {{"app", "Safari"}},
                              QStringLiteral("toolu_access"))},
                     QStringLiteral("tool_use"), second);
}

// Gives each test empty caches and a process table of its own. The caches are cleared on both
// sides, so that nothing leaks in from an earlier test or out to a later one.
class ClaudeSessionsTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString projects() const { return tempHome.path(QStringLiteral(".claude/projects")); }

    // The id becomes the file name, and the folder may hold slashes, which is how sub-agent
    // transcripts get below a session's own folder. Returns the full path.
    QString writeTranscript(const QString& folder, const QString& id, const QByteArray& content)
    {
        return tempHome.write(
            QStringLiteral(".claude/projects/") + folder + QLatin1Char('/') + id + QStringLiteral(".jsonl"), content);
    }

    // Moves the process table's listing clock on, so that a changed fake tree is read again.
    void nextListing() { steady += std::chrono::seconds(10); }

    FakeProcTree tree;
    std::chrono::steady_clock::time_point steady{};
    // Declared last because it uses the two members above: they are built before it and destroyed
    // after it. The lambda reads `steady` at each call, so moving that field on is enough to age a
    // listing.
    ScopedSystemProcessTable system{tree, [this] { return steady; }};
};

}  // namespace

// ── Discovery ─────────────────────────────────────────────────────────────────────────────

TEST_F(ClaudeSessionsTest, CandidatesAreTopLevelTranscriptsNewerThanSince)
{
    const QString withCwd = writeTranscript(QStringLiteral("-home-dev-app"), kId, line(prompt(QStringLiteral("Hi"))));
    writeTranscript(QStringLiteral("-Users-ann--config-x"), QStringLiteral("s2"),
                    R"({"type":"user","message":{"content":"no cwd"}})"
                    "\n");
    // One level too deep: a sub-agent's transcript is not a session of its own.
    writeTranscript(QStringLiteral("-home-dev-app/") + kId + QStringLiteral("/subagents"), QStringLiteral("agent-1"),
                    line(prompt(QStringLiteral("sub"))));
    // Two ways to be an observer session: here the folder name tells it, while the next one has an
    // ordinary folder and gives itself away by its cwd.
    writeTranscript(QStringLiteral("-home-dev-mem--claude-mem-observer-sessions-x"), QStringLiteral("s3"), "{}\n");
    QJsonObject observed = prompt(QStringLiteral("watching"));
    observed.insert(QStringLiteral("cwd"), QStringLiteral("/home/dev/.claude-mem/observer-sessions/abc"));
    writeTranscript(QStringLiteral("-home-dev-other"), QStringLiteral("s4"), line(observed));
    // Directly under projects and in no project folder, so it is not a candidate.
    tempHome.write(QStringLiteral(".claude/projects/stray.jsonl"), "{}\n");

    QList<ClaudeSessionCandidate> candidates = collectClaudeSessionCandidates(std::nullopt);
    // The order of the candidates is not part of the contract; sorting by folder puts `-Users`
    // before `-home`, as capitals come first.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.dir < b.dir; });
    ASSERT_EQ(candidates.size(), 2);

    EXPECT_EQ(candidates[0].dir, QStringLiteral("-Users-ann--config-x"));
    EXPECT_FALSE(candidates[0].cwd);
    // With no cwd in the file, the path is worked out from the folder name: a dash becomes a slash
    // and a double dash a slash and a dot, so `-Users-ann--config-x` gives `/Users/ann/.config/x`.
    EXPECT_EQ(candidates[0].projectPath, QStringLiteral("/Users/ann/.config/x"));
    EXPECT_EQ(candidates[0].jsonl, QStringLiteral("s2.jsonl"));

    EXPECT_EQ(candidates[1].cwd, QStringLiteral("/home/dev/project"));
    // The recorded cwd wins over the folder name, which would have given `/home/dev/app`.
    EXPECT_EQ(candidates[1].projectPath, QStringLiteral("/home/dev/project"));
    EXPECT_EQ(candidates[1].path, withCwd);
    EXPECT_EQ(candidates[1].fullDir, projects() + QStringLiteral("/-home-dev-app"));
    EXPECT_FALSE(candidates[1].projectName.isEmpty());

    // Strictly newer than `since`.
    const QDateTime modified = QFileInfo(withCwd).lastModified();
    // Writes back the date just read. QDateTime holds milliseconds, while a file system may keep
    // finer fractions; left alone, the file could be a fraction newer than `modified` and pass the
    // test.
    setModified(withCwd, modified);
    for (const auto& candidate : collectClaudeSessionCandidates(modified))
        EXPECT_NE(candidate.path, withCwd);
}

TEST_F(ClaudeSessionsTest, ObserverSessionsAreRecognisedByFolderOrWorkingDirectory)
{
    EXPECT_TRUE(
        isObserverSession(QStringLiteral("/home/dev/.claude-mem/observer-sessions/1"), QStringLiteral("/t.jsonl")));
    // Only matches once `x/..` is resolved, so the path has to be cleaned before it is compared.
    EXPECT_TRUE(
        isObserverSession(QStringLiteral("/home/dev/x/../.claude/observer-sessions"), QStringLiteral("/t.jsonl")));
    EXPECT_TRUE(isObserverSession(QStringLiteral("~/.claude/observer-sessions/1"), QStringLiteral("/t.jsonl")));
    // Without a cwd the transcript's folder name decides. The double dash stands for the dot of
    // `.claude`; the last check has a single dash, which means a plain `claude` folder, and is
    // refused.
    EXPECT_TRUE(isObserverSession(std::nullopt, QStringLiteral("/p/-home-dev--claude-observer-sessions/t.jsonl")));
    EXPECT_FALSE(
        isObserverSession(QStringLiteral("/home/dev/project"), QStringLiteral("/p/-home-dev-project/t.jsonl")));
    EXPECT_FALSE(isObserverSession(std::nullopt, QStringLiteral("/p/-home-dev-claude-observer-sessions/t.jsonl")));
}

TEST_F(ClaudeSessionsTest, HeadFieldIsTheFirstStringValueEvenOnACutLine)
{
    const QString path = tempHome.write(QStringLiteral("h.jsonl"),
                                        R"({"type":"mode"}
{"cwd":42}
{"cwd":"/first","entrypoint":"cli"}
{"cwd":"/second"}
)");
    // The number 42 comes first but is no string, so the search goes on to the next line, and
    // "/second" is never reached.
    EXPECT_EQ(readJSONLHeadStringField(QStringLiteral("cwd"), path), QStringLiteral("/first"));
    EXPECT_EQ(readJSONLHeadStringField(QStringLiteral("entrypoint"), path), QStringLiteral("cli"));
    EXPECT_FALSE(readJSONLHeadStringField(QStringLiteral("version"), path));

    // The only line holding the key runs past the head: its text is scanned instead.
    const QByteArray longLine = R"({"cwd" : "/a \"quoted\" \u00e9", "pad":")" + QByteArray(300'000, 'x') + "\"}\n";
    const QString cut = tempHome.write(QStringLiteral("cut.jsonl"), longLine);
    EXPECT_EQ(readJSONLHeadStringField(QStringLiteral("cwd"), cut), QStringLiteral("/a \"quoted\" \u00e9"));
    EXPECT_FALSE(readJSONLHeadStringField(QStringLiteral("cwd"), tempHome.path(QStringLiteral("missing.jsonl"))));

    // The head is read in pieces: a line that runs across them is still read whole.
    const QByteArray padding = R"({"type":"attachment","pad":")" + QByteArray(20'000, 'x') + "\"}\n";
    const QString pieces = tempHome.write(QStringLiteral("pieces.jsonl"),
                                          padding + R"({"type":"user","pad":")" + QByteArray(20'000, 'y')
                                              + R"(","cwd":"/across"})" + "\n" + padding);
    EXPECT_EQ(readJSONLHeadStringField(QStringLiteral("cwd"), pieces), QStringLiteral("/across"));

    // A message parse that read the whole file answers from its own bytes, as the head read
    // does: a key past the head's bytes is not seen.
    const QString late = tempHome.write(QStringLiteral("late.jsonl"),
                                        R"({"pad":")" + QByteArray(300'000, 'x') + "\"}\n" + R"({"cwd":"/late"})" + "\n");
    // Reads each file cold, then again after a full parse, and wants the same answer. The second
    // reset matters: without it the answer could come from the first head read and the parse would
    // go untested.
    for (const QString& file : {path, cut, pieces, late}) {
        resetCachesForTesting();
        const std::optional<QString> read = readJSONLHeadStringField(QStringLiteral("cwd"), file);
        resetCachesForTesting();
        (void)parseClaudeMessages(file);
        EXPECT_EQ(readJSONLHeadStringField(QStringLiteral("cwd"), file), read) << qPrintable(file);
    }
}

TEST_F(ClaudeSessionsTest, StopConfirmationLooksAtTheLast8192Bytes)
{
    const QByteArray marker = R"({"type":"system","subtype": "turn_duration"})"
                              "\n";
    // Puts the marker's first byte exactly `fromEnd` bytes before the end: marker, filler of
    // `fromEnd` less the marker and one, then a newline. So 8000 lies inside the last 8192 bytes
    // and 9000 outside. `fromEnd` must be larger than the marker, or the filler's length would go
    // negative.
    const auto withMarkerAt = [&](int fromEnd) -> QByteArray {
        return QByteArray(20'000, 'p') + '\n' + marker + QByteArray(fromEnd - marker.size() - 1, 'x') + '\n';
    };
    EXPECT_TRUE(claudeTailHasStopConfirmation(tempHome.write(QStringLiteral("a.jsonl"), withMarkerAt(8000))));
    EXPECT_FALSE(claudeTailHasStopConfirmation(tempHome.write(QStringLiteral("b.jsonl"), withMarkerAt(9000))));
    EXPECT_FALSE(claudeTailHasStopConfirmation(QString()));
    EXPECT_FALSE(claudeTailHasStopConfirmation(tempHome.path(QStringLiteral("missing.jsonl"))));
}

TEST_F(ClaudeSessionsTest, TranscriptByIdPrefersTheNewestMatchIncludingSubAgents)
{
    const QString older = writeTranscript(QStringLiteral("-p"), QStringLiteral("abc"), "{}\n");
    const QString newer = writeTranscript(QStringLiteral("-q"), QStringLiteral("abcdef"), "{}\n");
    const QString sub = writeTranscript(QStringLiteral("-q/abcdef/subagents"), QStringLiteral("agent-9"), "{}\n");
    // Matches the prefix and keeps its fresh date, so it is the newest of all; it must lose
    // because its folder is hidden.
    writeTranscript(QStringLiteral(".hidden"), QStringLiteral("abczzz"), "{}\n");
    const QDateTime base = QDateTime::currentDateTimeUtc();
    setModified(older, base.addSecs(-100));
    setModified(newer, base.addSecs(-50));
    setModified(sub, base.addSecs(-10));

    // The id is trimmed and taken as a prefix, so both `abc` and `abcdef` match. The later date
    // decides, not the exact name.
    EXPECT_EQ(findClaudeTranscriptPath(QStringLiteral(" abc\n")), newer);
    EXPECT_FALSE(findClaudeTranscriptPath(QStringLiteral("abcdefg")));
    EXPECT_EQ(findClaudeTranscriptPath(QStringLiteral("agent")), sub);
    // Blank ids, and ids with a path or a space in them, find nothing. An empty prefix would
    // otherwise match any transcript.
    for (const char* id : {"", "  ", "../abc", "a b"})
        EXPECT_FALSE(findClaudeTranscriptPath(QString::fromLatin1(id))) << id;
}

// ── Records of the per-project lists ─────────────────────────────────────────────────────

TEST_F(ClaudeSessionsTest, BuiltRecordStateFollowsTheTurnAndItsAge)
{
    // `age` is the number of seconds between the candidate's date and the clock;
    // `interruptionMark` says whether the record must show the interrupt text as the last user
    // message.
    struct Case {
        const char* name;
        QByteArray transcript;
        int age;
        SessionState state;
        const char* lastMsgType;
        bool interruptionMark;
    };
    const QByteArray finished = lines({prompt(QStringLiteral("Go"), 0), reply(QStringLiteral("Done."), 1)});
    // The reply comes before the prompt, so it doesn't count as an answer to it.
    const QByteArray unanswered = lines({reply(QStringLiteral("Hi"), 0), prompt(QStringLiteral("Go"), 1)});
    const QByteArray streamingText = lines({prompt(QStringLiteral("Go"), 0), streaming(1)});
    // A tool result follows the interrupt, so the interrupt has to be found although it isn't the
    // last entry.
    const QByteArray interrupted = lines(
        {prompt(QStringLiteral("Go"), 0), toolCall(1), interruptEntry(2), toolResults({QStringLiteral("toolu_1")}, 3)});
    // 600 seconds still counts as recent and 601 doesn't: a finished turn goes from completed to
    // idle there, and an unanswered prompt starts to read as interrupted. A turn gone quiet at 300
    // seconds is completed if it has a reply and idle if not. A pending access request stays in
    // the permission state even at 900.
    const Case cases[] = {
        {"finished", finished, 30, SessionState::completed, "done", false},
        {"finished at 600 s", finished, 600, SessionState::completed, "done", false},
        {"finished long ago", finished, 601, SessionState::idle, "done", false},
        {"working recently", streamingText, 30, SessionState::active, "working", false},
        {"working quiet with a reply", streamingText, 300, SessionState::completed, "done", false},
        {"working quiet without a reply", unanswered, 300, SessionState::idle, "done", false},
        {"prompt unanswered at 600 s", unanswered, 600, SessionState::idle, "done", false},
        {"prompt unanswered past 600 s", unanswered, 601, SessionState::idle, "done", true},
        {"interrupted", interrupted, 100, SessionState::completed, "done", true},
        {"access request", lines({prompt(QStringLiteral("Go"), 0), accessRequest(1)}), 900, SessionState::permission,
         "done", false},
    };
    auto clock = std::make_shared<FakeClock>();
    for (const Case& c : cases) {
        // Each case writes to the same path, so what was remembered of the previous transcript has
        // to go first.
        resetCachesForTesting();
        const QString path = writeTranscript(QStringLiteral("-home-dev-project"), kId, c.transcript);
        // The age is set through the candidate's date alone; the file on disk keeps the time it
        // was written.
        const ClaudeSessionCandidate candidate{
            QStringLiteral("-home-dev-project"), projects() + QStringLiteral("/-home-dev-project"),
            kId + QStringLiteral(".jsonl"),      path,
            clock->now().addSecs(-c.age),        QStringLiteral("/home/dev/project"),
            QStringLiteral("/home/dev/project"), QStringLiteral("project")};
        const ConversationInfo record = buildClaudeConversation(candidate, clock);
        EXPECT_EQ(record.state, c.state) << c.name;
        EXPECT_EQ(record.lastMsgType, QLatin1String(c.lastMsgType)) << c.name;
        // Compares two booleans, so a mark that shows up where none is expected fails as well.
        EXPECT_EQ(record.lastUserMessage == QStringLiteral("[Request interrupted by user]"), c.interruptionMark)
            << c.name;
        // The interrupt takes the place of the whole tail: the reply and tool call before it must
        // not be shown beside it.
        if (c.interruptionMark) {
            EXPECT_FALSE(record.lastAssistantMessage) << c.name;
            EXPECT_FALSE(record.lastToolUse) << c.name;
            EXPECT_TRUE(record.lastEntryIsUser) << c.name;
        }
        EXPECT_EQ(record.sessionId, kId);
        EXPECT_EQ(record.originator, QStringLiteral("cli"));
    }
}

// ── The recent-session pass ──────────────────────────────────────────────────────────────

TEST_F(ClaudeSessionsTest, RecentPassNeedsTheProjectsFolderAndClaudeSwitchedOn)
{
    // Has to run before the first transcript is written, since that creates the projects folder.
    // Without the folder there is no result at all, which is not the same as an empty list.
    EXPECT_FALSE(readRecentClaudeConversations(QDateTime::currentDateTimeUtc().addSecs(-3600)));

    writeTranscript(QStringLiteral("-home-dev-project"), kId, line(prompt(QStringLiteral("Hi"))));
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-3600);
    EXPECT_EQ(readRecentClaudeConversations(cutoff)->size(), 1);
    EXPECT_EQ(readRecentClaudeConversations(QDateTime::currentDateTimeUtc().addSecs(3600))->size(), 0);

    // Switching Claude off gives an empty list and not a missing one, though the folder and a
    // matching transcript are still there.
    Defaults::suite(QStringLiteral("com.vestibrook.settings"))
        ->set(QStringLiteral("agentEnabled"), QVariantMap{{QStringLiteral("claude"), false}});
    const auto disabled = readRecentClaudeConversations(cutoff);
    ASSERT_TRUE(disabled);
    EXPECT_TRUE(disabled->isEmpty());
}

TEST_F(ClaudeSessionsTest, RecentPassDecidesStaleAndInterruptedTurns)
{
    // `claudeRunning` and `transcriptOpen` are the two signs of life the pass can find in the fake
    // tree. `logLine` is null where a case expects no particular line.
    struct Case {
        const char* name;
        QByteArray transcript;
        int quiet;  // seconds since the last entry
        bool claudeRunning;
        bool transcriptOpen;
        SessionState state;
        const char* lastMsgType;
        const char* logLine;
    };
    // Every transcript's last entry is at second 2; the file is dated then too.
    const QByteArray unanswered = lines({reply(QStringLiteral("Hi"), 0), prompt(QStringLiteral("Go"), 2)});
    const QByteArray midTool = lines({prompt(QStringLiteral("Go"), 0), toolCall(2)});
    const QByteArray streamingText = lines({prompt(QStringLiteral("Go"), 0), streaming(2)});
    // A running claude keeps a tool call working up to 21600 seconds, six hours; one second later
    // only an open transcript does. A streaming turn quiet for 61 seconds ends unless claude runs,
    // and is idle rather than completed once past 600. An unanswered prompt at 120 seconds is
    // active only with claude running, but its message type stays "working" either way.
    const Case cases[] = {
        {"unanswered prompt, quiet 601 s", unanswered, 601, false, false, SessionState::idle, "done",
         "[ClaudeInterrupt] sid=6f1e2d3c transcript tail interrupted -> marking done"},
        {"unanswered prompt, quiet 120 s, claude runs", unanswered, 120, true, false, SessionState::active, "working",
         nullptr},
        {"unanswered prompt, quiet 120 s, nothing runs", unanswered, 120, false, false, SessionState::completed,
         "working", nullptr},
        {"tool call, claude runs, 21600 s", midTool, 21'600, true, false, SessionState::active, "working", nullptr},
        {"tool call, claude runs, 21601 s", midTool, 21'601, true, false, SessionState::idle, "done",
         "[StaleWorking] sid=6f1e2d3c age=21601 mid-tool dead (fd=closed proc=dead) -> marking done"},
        {"tool call, transcript open, 21601 s", midTool, 21'601, false, true, SessionState::active, "working", nullptr},
        {"streaming, 61 s, nothing runs", streamingText, 61, false, false, SessionState::completed, "done",
         "[StaleWorking] sid=6f1e2d3c age=61 streaming stale -> marking done"},
        {"streaming, 601 s, nothing runs", streamingText, 601, false, false, SessionState::idle, "done", nullptr},
        {"streaming, 61 s, claude runs", streamingText, 61, true, false, SessionState::active, "working",
         "[StaleWorking] sid=6f1e2d3c age=61 silent but alive (fd=0 proc=1) -> keep working"},
        {"finished 30 s ago", lines({prompt(QStringLiteral("Go"), 0), reply(QStringLiteral("Done."), 2)}), 30, false,
         false, SessionState::completed, "done", "[State] session=6f1e2d3c state=completed msgType=done age=30"},
        {"access request", lines({prompt(QStringLiteral("Go"), 0), accessRequest(2)}), 30, false, false,
         SessionState::permission, "working", nullptr},
    };
    for (const Case& c : cases) {
        resetCachesForTesting();
        // The fake tree changes with each case, and without a later listing time the table could
        // answer from the one before.
        nextListing();
        QDir(projects()).removeRecursively();
        const QString path = writeTranscript(QStringLiteral("-home-dev-project"), kId, c.transcript);
        setModified(path, time(2));
        // Takes away the last case's process, which would otherwise keep this case's turn alive.
        tree.remove(4100);
        if (c.claudeRunning || c.transcriptOpen) {
            // An open transcript is held by a process named `node`, so that case can't pass on the
            // process name.
            FakeProcess process(4100, c.claudeRunning ? QStringLiteral("claude") : QStringLiteral("node"));
            if (c.transcriptOpen)
                process.open(path);
            tree.add(process);
        }
        // Counts from the last entry, so the age in the log equals `quiet`: 61 seconds after
        // second 2 is logged as age=61.
        auto clock = std::make_shared<FakeClock>(time(2).addSecs(c.quiet));

        // Created anew for each case and before the pass, so a line logged for an earlier case
        // can't satisfy this one.
        LogCapture log;
        // The cutoff is two seconds before the file's date, so the transcript always qualifies and
        // only its state is under test.
        const auto records = readRecentClaudeConversations(time(0), clock);
        ASSERT_TRUE(records) << c.name;
        ASSERT_EQ(records->size(), 1) << c.name;
        const ConversationInfo& record = records->first();
        EXPECT_EQ(record.state, c.state) << c.name;
        EXPECT_EQ(record.lastMsgType, QLatin1String(c.lastMsgType)) << c.name;
        if (c.logLine) {
            EXPECT_TRUE(log.contains(QLatin1String(c.logLine))) << c.name << "\n"
                                                                << log.lines().join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_TRUE(log.contains(QStringLiteral("[State] session=6f1e2d3c"))) << c.name;
    }
}

TEST_F(ClaudeSessionsTest, RecentRecordOfAnInterruptedTailShowsTheInterrupt)
{
    // The tool result shares its second with the interrupt and comes after it, so the order in the
    // file has to tell them apart, not the time.
    const QString path = writeTranscript(QStringLiteral("-home-dev-project"), kId,
                                         lines({reply(QStringLiteral("Hi"), 0), prompt(QStringLiteral("Go"), 1),
                                                interruptEntry(2), toolResults({QStringLiteral("toolu_1")}, 2)}));
    setModified(path, time(2));
    const auto records = readRecentClaudeConversations(time(0), std::make_shared<FakeClock>(time(100)));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1);
    const ConversationInfo& record = records->first();
    EXPECT_EQ(record.lastUserMessage, QStringLiteral("[Request interrupted by user]"));
    EXPECT_FALSE(record.lastAssistantMessage);
    EXPECT_TRUE(record.lastEntryIsUser);
    EXPECT_EQ(record.lastMsgType, QStringLiteral("done"));
    // 98 seconds after the file's date, so the interrupted turn is completed and not yet idle.
    EXPECT_EQ(record.state, SessionState::completed);
    EXPECT_EQ(record.sessionFile, path);
    EXPECT_EQ(record.projectPath, QStringLiteral("/home/dev/project"));
    EXPECT_EQ(record.lastModified, time(2));
    // This pass leaves the originator unset, unlike buildClaudeConversation above, which gives
    // "cli".
    EXPECT_FALSE(record.originator);
    EXPECT_EQ(record.contextWindowSize, 0);
}

TEST_F(ClaudeSessionsTest, HistoryLimitBuildsOnlyTheRecordsItCanKeepYetDecidesEverySession)
{
    // Oldest by its prompt, yet waiting on an access request, so always kept.
    setModified(writeTranscript(QStringLiteral("-home-dev-project"), QStringLiteral("waiting"),
                                lines({prompt(QStringLiteral("Go"), 0), accessRequest(2)})),
                time(2));
    // The files are dated at seconds 102, 202, 302 and 402, so a higher number means a newer
    // session.
    for (int k = 1; k <= 4; ++k) {
        const QString path = writeTranscript(QStringLiteral("-home-dev-project"), QStringLiteral("done-%1").arg(k),
                                             lines({prompt(QStringLiteral("Go"), 100 * k),
                                                    reply(QStringLiteral("Done."), 100 * k + 2)}));
        setModified(path, time(100 * k + 2));
    }
    const auto clock = std::make_shared<FakeClock>(time(5000));
    // Sorted, because only the choice of sessions is checked and not their order.
    const auto ids = [](const QList<ConversationInfo>& records) {
        QStringList sorted;
        for (const ConversationInfo& record : records)
            sorted << record.sessionId;
        sorted.sort();
        return sorted;
    };

    LogCapture log;
    const auto limited = readRecentClaudeConversations(time(0), clock, nullptr, 3);
    ASSERT_TRUE(limited);
    // The waiting session takes one of the three places whatever its age, and the two newest
    // finished ones fill the rest.
    EXPECT_EQ(ids(*limited), (QStringList{"done-3", "done-4", "waiting"}));
    // Sessions dropped by the limit still have their state decided and logged. These ids have
    // fewer than eight characters, so they appear whole.
    for (const QString id : {"waiting", "done-1", "done-2", "done-3", "done-4"})
        EXPECT_TRUE(log.contains(QStringLiteral("[State] session=") + id)) << id.toStdString();

    EXPECT_EQ(readRecentClaudeConversations(time(0), clock)->size(), 5);
    // A limit equal to the number of sessions drops none, the same as no limit.
    EXPECT_EQ(readRecentClaudeConversations(time(0), clock, nullptr, 5)->size(), 5);
}
