#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "platform/Paths.h"
#include "transcripts/claude/ClaudeTurns.h"
#include "transcripts/codex/CodexTurns.h"

#include "LiveDesk.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"
#include "support/FakeMirrorHost.h"
#include "support/FakeRemoteCommandRoutes.h"
#include "support/HttpStandIn.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::ConversationTurnData;
using ConversationReader::SessionState;

namespace {

// A file that cannot be opened reads as empty, so a missing recording shows up in a caller's check
// for content rather than here.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The one transcript of a recorded run: a Claude transcript or a Codex rollout.
QString recordedTranscript(const QString& run)
{
    QDirIterator it(agentRecording(run), {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    // A recording can hold more .jsonl files than the one wanted, a subagent's transcript for one,
    // so the path decides. Without a match the result is an empty path.
    while (it.hasNext()) {
        const QString path = it.next();
        if ((path.contains(QLatin1String("/transcripts/")) && !path.contains(QLatin1String("/subagents/")))
            || path.contains(QLatin1String("/rollout-")))
            return path;
    }
    return {};
}

QStringList syncLogLines()
{
    // Empty parts are skipped so that a line break at the end of the log does not become the last
    // entry; tests look at last() for the latest message. No runtime folder gives no lines.
    const auto folder = Paths::runtimeDir();
    return folder ? QString::fromUtf8(readAll(*folder + "/vestibrook-sync.log")).split('\n', Qt::SkipEmptyParts)
                  : QStringList();
}

struct Recording {
    const char* run;
    AgentType agent;
};

class TurnsMirrorLiveTest : public ::testing::TestWithParam<Recording> {
protected:
    // Declared first, so the temporary home is there before the other members are built and goes
    // away after them.
    TempHome home;
    TestSettings userSettings;
    BackendStandin& standin = BackendStandin::shared();
    QString account = uniqueId("acct-");
    QString device = uniqueId("desk-");
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
    // Starts at the real time and moves when a test advances it, so the 15 s between turns passes
    // can be tested without waiting for them.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());

    void SetUp() override { credential->replace(standin.pairDevice(account, device, 24 * 3600)); }

    [[nodiscard]] std::unique_ptr<BackendMirror> makeUploader()
    {
        // The two intervals of an hour are far longer than a test, which keeps that timed work out
        // of the way. The 2 s bound how long a run waits for another that is reading the same
        // session.
        auto uploader = std::make_unique<BackendMirror>(
            BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                          .publicKey = standin.anonKey(),
                                          .credential = credential,
                                          .deviceId = device,
                                          .staleCleanupInterval = 1h,
                                          .resubscribeDelay = 1h,
                                          .clock = clock,
                                          .turnParseWaitTimeout = 2s},
            userSettings.manager, nullptr);
        uploader->setUserId(account, false);
        return uploader;
    }

    [[nodiscard]] ConversationInfo conversation(const QString& sessionId, const QString& file, AgentType agent,
                                                SessionState state = SessionState::active) const
    {
        return {.projectName = "project", .projectPath = "/home/dev/project", .sessionFile = file,
                .sessionId = sessionId, .lastModified = clock->now(), .state = state, .agentType = agent};
    }

    static void sync(BackendMirror& uploader, const ConversationInfo& session)
    {
        // The retry test passes true as the second argument: such a run waits for a session that
        // another run is reading, while one with false skips it.
        QCoro::waitFor(uploader.syncConversationTurns({session}, false, 0, true));
    }

    [[nodiscard]] QJsonArray turnRows(const QString& sessionId)
    {
        return standin.service("GET", "conversation_turns?select=*&session_id=eq." + sessionId + "&order=turn_number.asc")
            .json.toArray();
    }

    [[nodiscard]] static QList<ConversationTurnData> readerTurns(const QString& path, AgentType agent)
    {
        auto turns = agent == AgentType::codex ? ConversationReader::parseCodexTurns(path, 19, true, std::nullopt)
                                               : ConversationReader::parseClaudeTurns(path, 19);
        // Callers take first() as the oldest turn and last() as the newest, so the order is made
        // certain here.
        std::sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) { return a.turnNumber < b.turnNumber; });
        return turns;
    }

    /// The stored rows say what the reader says of each turn, and none lies above the newest.
    void expectRowsMatchReader(const QString& sessionId, const QString& path, AgentType agent)
    {
        const QList<ConversationTurnData> turns = readerTurns(path, agent);
        // A failed ASSERT leaves just this helper; the test that called it goes on.
        ASSERT_FALSE(turns.isEmpty());
        QHash<qint64, QJsonObject> rows;
        for (const QJsonValue& row : turnRows(sessionId))
            rows.insert(row["turn_number"].toInteger(), row.toObject());
        // Rows above the newest turn are left over from a longer transcript and must have been
        // deleted. Rows older than the reader's first turn would pass, as the check is on the
        // upper end alone.
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            EXPECT_LE(it.key(), turns.last().turnNumber);
        for (const ConversationTurnData& turn : turns) {
            SCOPED_TRACE(QString("turn %1").arg(turn.turnNumber).toStdString());
            ASSERT_TRUE(rows.contains(turn.turnNumber));
            const QJsonObject row = rows.value(turn.turnNumber);
            EXPECT_EQ(row["user_message"].toString(), turn.userMessage);
            // A null column reads as an empty string, which is also what a turn without an answer
            // is reduced to here. The stored text is expected trimmed.
            EXPECT_EQ(row["assistant_preview"].toString(), turn.assistantPreview.value_or(QString()).trimmed());
            QStringList tools;
            for (const QJsonValue& tool : row["tools"].toArray())
                tools << tool.toString();
            EXPECT_EQ(tools, turn.tools);
            EXPECT_EQ(row["ctx_tokens"].toInteger(), turn.ctxTokens);
            EXPECT_EQ(row["out_tokens"].toInteger(), turn.outTokens);
            EXPECT_EQ(row["model_name"].toString(), ConversationReader::AgentTypes::rawValue(agent));
            EXPECT_EQ(row["device_id"].toString(), device);
            EXPECT_EQ(row["turn_detail"].isNull(), turn.blocks.isEmpty());
        }
    }
};

}  // namespace

TEST_P(TurnsMirrorLiveTest, RowsFollowTheTranscriptAsItGrowsAndShrinks)
{
    const Recording recording = GetParam();
    const QByteArray once = readAll(recordedTranscript(recording.run));
    ASSERT_FALSE(once.isEmpty());
    const QString sid = uniqueId("turns-");
    const QString path = home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid), once);
    auto uploader = makeUploader();
    const ConversationInfo session = conversation(sid, path, recording.agent);

    sync(*uploader, session);
    expectRowsMatchReader(sid, path, recording.agent);
    const qsizetype firstCount = turnRows(sid).size();

    // The same run once more after the first: the new turn's row joins the ones already there.
    home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid), once + once);
    sync(*uploader, session);
    expectRowsMatchReader(sid, path, recording.agent);
    // Exactly one more, though the added turn repeats an earlier prompt: turns are told apart by
    // number, not by text.
    EXPECT_EQ(turnRows(sid).size(), firstCount + 1);

    // Rewritten shorter: the rows of the turns it lost go.
    home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid), once);
    // The path stays the same and the file is half as long. The smaller size tells removed turns
    // from a reading that covered just part of the file, so the surplus row is deleted.
    sync(*uploader, session);
    expectRowsMatchReader(sid, path, recording.agent);
    EXPECT_EQ(turnRows(sid).size(), firstCount);
}

INSTANTIATE_TEST_SUITE_P(Recordings, TurnsMirrorLiveTest,
                         ::testing::Values(Recording{"claude-print", AgentType::claude},
                                           Recording{"claude-subagent", AgentType::claude},
                                           Recording{"claude-interrupt", AgentType::claude},
                                           Recording{"claude-tui-deny", AgentType::claude},
                                           Recording{"codex-exec", AgentType::codex},
                                           Recording{"codex-tui", AgentType::codex},
                                           Recording{"codex-interrupt", AgentType::codex},
                                           Recording{"codex-tui-deny", AgentType::codex}),
                         [](const auto& info) {
                             std::string name = info.param.run;
                             // GoogleTest names may hold letters, digits and underscores, but no
                             // dashes.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

namespace {

/// A recorded rollout grown past the size from which only its tail is read: `megabytes` of
/// reasoning records between its session record and its turns.
QByteArray largeRollout(const QByteArray& recorded, int megabytes)
{
    // The position after the first line break, so the session record keeps its own line and stays
    // in front of the filler.
    const qsizetype firstLineEnd = recorded.indexOf('\n') + 1;
    // Each record is a little over 1 MiB: 1 << 20 characters plus the JSON around them. Fifty come
    // to more than 52,428,800 bytes, above the 50,000,000 the test asks for. The raw string stops
    // inside an open quote, which the last part closes.
    const QByteArray filler = R"({"timestamp":"2026-12-13T18:27:47.000Z","type":"response_item","payload":{"type":"reasoning","encrypted_content":")"
                              + QByteArray(1 << 20, 'r') + "\"}}\n";
    QByteArray bytes = recorded.left(firstLineEnd);
    bytes.reserve(recorded.size() + qsizetype(megabytes) * filler.size());
    for (int i = 0; i < megabytes; ++i)
        bytes += filler;
    return bytes + recorded.mid(firstLineEnd);
}

}  // namespace

// These tests borrow the fixture's helpers but take no recording as a parameter, so GetParam()
// must not be called in them.
class TurnsSeedLiveTest : public TurnsMirrorLiveTest {};

TEST_F(TurnsSeedLiveTest, ALargeRolloutContinuesTheBackendsNumbering)
{
    const QByteArray recorded = readAll(recordedTranscript("codex-tui"));
    const QString sid = uniqueId("seed-");
    const QString path = home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid), largeRollout(recorded, 50));
    ASSERT_GT(QFileInfo(path).size(), 50'000'000);
    // Another run of this app uploaded seven turns of the session before.
    QJsonArray stored;
    for (int turn = 1; turn <= 7; ++turn)
        stored.append(QJsonObject{{"session_id", sid}, {"turn_number", turn}, {"user_id", account},
                                  {"device_id", device}, {"user_message", QStringLiteral("earlier prompt %1").arg(turn)},
                                  {"assistant_preview", QStringLiteral("earlier answer %1").arg(turn)}});
    ASSERT_EQ(standin.service("POST", "conversation_turns", stored).status, 201);

    auto uploader = makeUploader();
    sync(*uploader, conversation(sid, path, AgentType::codex));

    const QList<ConversationTurnData> recordedTurns = readerTurns(recordedTranscript("codex-tui"), AgentType::codex);
    ASSERT_EQ(recordedTurns.size(), 1);
    const QJsonArray rows = turnRows(sid);
    // Seven stored rows and the recording's one turn. Had the count started over, that turn would
    // have been written as number 1, over "earlier prompt 1".
    ASSERT_EQ(rows.size(), 8);
    const QJsonObject newest = rows.last().toObject();
    EXPECT_EQ(newest["turn_number"].toInteger(), 8);
    EXPECT_EQ(newest["user_message"].toString(), recordedTurns.first().userMessage);
    EXPECT_EQ(rows.first().toObject()["assistant_preview"].toString(), "earlier answer 1");
    const QStringList log = syncLogLines();
    // The log shows how the number came about: the seven rows were fetched once, and the reading,
    // which did not cover the whole file, counted on from 7 to 8. The $ keeps 7 from matching 70.
    EXPECT_EQ(log.filter(QRegularExpression("turn-seed remote sid=" + sid + " rows=7 latest=7$")).size(), 1);
    EXPECT_EQ(log.filter(QRegularExpression("turn-parse start sid=" + sid + " .* fullScan=false seed=7$")).size(), 1);
}

TEST_F(TurnsSeedLiveTest, APhoneSentPromptKeepsItsCommandThroughLaterUploadsAndARestart)
{
    const QByteArray once = readAll(recordedTranscript("claude-print"));
    const QString sid = uniqueId("turns-");
    const QString path = home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid), once);
    auto uploader = makeUploader();
    const QList<ConversationTurnData> turns = readerTurns(path, AgentType::claude);
    ASSERT_FALSE(turns.isEmpty());
    // The phone sends the first prompt, and the session's terminal takes it.
    auto routes = std::make_shared<FakeRemoteCommandRoutes>();
    // Without this entry the command would find no terminal for the session, and its row could not
    // end as completed by typing.
    routes->terminals.insert(sid, {"/dev/pts/77", std::nullopt});
    uploader->setRemoteCommandRoutes(routes);
    fakeHost(*uploader);  // starts its work
    // The phone's row is inserted after the join, so that a listener is there for it.
    ASSERT_TRUE(commandChannelJoined());
    const QString commandId = uniqueId("cmd-");
    standin.phone(account, "POST", "remote_commands",
                  QJsonObject{{"id", commandId}, {"user_id", account}, {"session_id", sid},
                              {"prompt", turns.first().userMessage}, {"agent_type", "claude"}});
    ASSERT_EQ(finishedCommandRow(commandId)["status"], "completed");

    // The command's prompt is the first turn's own text, which is what lets the turn be recognised
    // as the phone's.
    sync(*uploader, conversation(sid, path, AgentType::claude));
    EXPECT_EQ(turnRows(sid).at(0)["source_command_id"].toString(), commandId);

    // The agent goes on: the turn is written again with the next one.
    home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid), once + once);
    sync(*uploader, conversation(sid, path, AgentType::claude));
    const QJsonArray rows = turnRows(sid);
    ASSERT_EQ(rows.size(), turns.size() + 1);
    EXPECT_EQ(rows.at(0)["source_command_id"].toString(), commandId);
    // The added turn has the very same prompt, so matching by text alone would mark it too; one
    // command belongs to one turn.
    EXPECT_TRUE(rows.last()["source_command_id"].isNull()) << "the prompt typed here came from no command";

    // The app restarts, knowing no command, and the agent goes on once more.
    uploader.reset();
    auto restarted = makeUploader();
    home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid), once + once + once);
    sync(*restarted, conversation(sid, path, AgentType::claude));
    const QJsonArray afterRestart = turnRows(sid);
    ASSERT_EQ(afterRestart.size(), turns.size() + 2);
    // The new uploader has no memory of the command, so the id has to survive from the row already
    // stored; writing the turn anew must not set it to null.
    EXPECT_EQ(afterRestart.at(0)["source_command_id"].toString(), commandId);
    EXPECT_EQ(afterRestart.at(0)["user_message"].toString(), turns.first().userMessage);
}

TEST_F(TurnsSeedLiveTest, AnUnchangedTranscriptIsNotReadAgainNorTwiceInOneRun)
{
    const QString sid = uniqueId("guard-");
    const QString path = home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid),
                                    readAll(recordedTranscript("claude-print")));
    auto uploader = makeUploader();
    const ConversationInfo session = conversation(sid, path, AgentType::claude);
    sync(*uploader, session);
    sync(*uploader, session);
    const QStringList log = syncLogLines();
    // Two syncs, one reading: the second finds the file as it was and stops before parsing. The
    // space after the id ends the match there.
    EXPECT_EQ(log.filter(QRegularExpression("turn-parse start sid=" + sid + " ")).size(), 1);
    EXPECT_EQ(log.filter(QRegularExpression("turn-parse skip unchanged sid=" + sid + " ")).size(), 1);
    EXPECT_TRUE(log.last().endsWith("turn-sync skip unchanged conversations=" + sid));

    // The same session twice in one run: the second is being read by the first.
    const QString other = uniqueId("twice-");
    const QString otherPath = home.write(QStringLiteral("transcripts/%1.jsonl").arg(other),
                                         readAll(recordedTranscript("claude-print")));
    const ConversationInfo twice = conversation(other, otherPath, AgentType::claude);
    // With false as the second argument the repeated entry does not wait: it is skipped because
    // the first holds the session while reading it.
    QCoro::waitFor(uploader->syncConversationTurns({twice, twice}, false, 0, true));
    EXPECT_EQ(syncLogLines().filter(QRegularExpression("turn-parse skip inflight sid=" + other + " ")).size(), 1);
}

TEST_F(TurnsSeedLiveTest, AFailedStaleDeleteIsTriedAgainOnTheNextRun)
{
    HttpStandIn backend;
    backend.answer("POST", "/rest/v1/conversation_turns", {{.status = 201, .body = {}}});
    // The first deletion is refused with 503, the second accepted with 204. This scripted backend
    // belongs to the test alone, so fixed ids will do.
    backend.answer("DELETE", "/rest/v1/conversation_turns",
                   {{.status = 503, .body = R"({"message":"busy"})"}, {.status = 204, .body = {}}});
    BackendMirror uploader(BackendMirror::Environment{.baseAddress = backend.baseUrl(),
                                                            .publicKey = "anon",
                                                            .credential = credential,
                                                            .deviceId = "desk",
                                                            .staleCleanupInterval = 1h,
                                                            .resubscribeDelay = 1h,
                                                            .clock = clock},
                              userSettings.manager, nullptr);
    uploader.setUserId("acct", false);
    const QString path = home.write("transcripts/failed-delete.jsonl", readAll(recordedTranscript("claude-print")));
    const ConversationInfo session = conversation("failed-delete", path, AgentType::claude);
    const auto deletes = [&] {
        qsizetype count = 0;
        for (const HttpStandIn::Request& request : backend.requests())
            count += request.method == "DELETE" ? 1 : 0;
        return count;
    };

    sync(uploader, session);
    ASSERT_EQ(deletes(), 1);
    EXPECT_EQ(syncLogLines().filter("turn-upsert failed sessions=failed-delete").size(), 1);
    sync(uploader, session);  // the transcript did not change, yet the stale rows are still owed
    EXPECT_EQ(deletes(), 2);
    // The deletion went through in the run before, so nothing is owed and the unchanged transcript
    // is skipped; the count stays at 2.
    sync(uploader, session);
    EXPECT_EQ(deletes(), 2);
    EXPECT_TRUE(syncLogLines().last().endsWith("turn-sync skip unchanged conversations=failed-delete"));
}

TEST_F(TurnsSeedLiveTest, ARetryWaitsForTheRunHoldingItsSessionWithoutHoldingUpThatRun)
{
    const QString sid = uniqueId("wait-");
    const QString path = home.write(QStringLiteral("transcripts/%1.jsonl").arg(sid),
                                    readAll(recordedTranscript("claude-interrupt")));
    auto uploader = makeUploader();
    const ConversationInfo session = conversation(sid, path, AgentType::claude);
    // Both on the main thread: a wait that blocked it would starve the first run until the time-out.
    auto first = uploader->syncConversationTurns({session}, false, 0, true);
    // A QCoro task runs from the moment it is called up to its first suspension, so the first run
    // already holds the session here and the retry has something to wait for.
    auto retry = uploader->syncConversationTurns({session}, true, 0, true);
    // The retry is awaited first: it can finish because the event loop keeps the first run going
    // meanwhile.
    QCoro::waitFor(retry);
    QCoro::waitFor(first);
    QStringList waits = syncLogLines().filter("turn-parse wait ");
    // Drops what stands before the first space, so that the messages alone are compared.
    for (QString& line : waits)
        line = line.section(' ', 1);
    // One wait, ended by the first run being done. After it the retry finds nothing new in the
    // transcript and skips the reading.
    EXPECT_EQ(waits, QStringList({"turn-parse wait inflight sid=" + sid, "turn-parse wait done sid=" + sid}));
    EXPECT_EQ(syncLogLines().filter("turn-parse skip unchanged sid=" + sid).size(), 1);
}

TEST_F(TurnsSeedLiveTest, SessionPassesSyncFinishedTurnsAtOnceAndRecentOnesEveryFifteenSeconds)
{
    const QByteArray once = readAll(recordedTranscript("claude-print"));
    const QString done = uniqueId("done-");
    const QString working = uniqueId("working-");
    const QString donePath = home.write("transcripts/" + done + ".jsonl", once);
    const QString workingPath = home.write("transcripts/" + working + ".jsonl", once);
    auto uploader = makeUploader();
    // The state is what sets the two sessions apart here; their transcripts start with the same
    // bytes.
    ConversationInfo finished = conversation(done, donePath, AgentType::claude, SessionState::completed);
    ConversationInfo active = conversation(working, workingPath, AgentType::claude);
    // Each pass changes the working session's row, so that every pass writes and runs its follow-ups.
    const auto pass = [&](std::chrono::seconds later) {
        clock->advance(later);
        active.outputTokens += 1;
        QCoro::waitFor(uploader->syncSessions({finished, active}));
    };

    pass(0s);
    EXPECT_EQ(turnRows(done).size(), 1) << "a finished session's turns go with its row";
    EXPECT_EQ(turnRows(working).size(), 1) << "the first pass syncs the turns of recent sessions";

    home.write("transcripts/" + working + ".jsonl", once + once);
    // 14 s after the first pass is still too early; the next pass adds 1 s and reaches 15 s
    // exactly, which is enough.
    pass(14s);
    EXPECT_EQ(turnRows(working).size(), 1) << "within 15 s no turns pass runs";
    pass(1s);
    EXPECT_EQ(turnRows(working).size(), 2);

    home.write("transcripts/" + working + ".jsonl", once + once + once);
    // The last turns pass was 2 s before the coming one, so without this call the third turn would
    // have to wait.
    uploader->forceNextTurnsUpload();
    pass(2s);
    EXPECT_EQ(turnRows(working).size(), 3) << "a forced turns pass runs at the next session pass";
}
