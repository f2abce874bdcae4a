#include "backend/ConversationChanges.h"
#include "backend/ConversationEventEmitter.h"
#include "transcripts/Caches.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"

#include "support/EventLoop.h"
#include "support/FakeProcTree.h"
#include "support/Recordings.h"
#include "support/TempHome.h"

#include "LiveDesk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

/// One stored event, as the phone reads it back.
struct StoredEvent {
    // The tests expect these to count up from 0 within a session, across emitters as well.
    qint64 seq;
    QString kind;
    QJsonObject payload;
};

class ConversationEventsLiveTest : public ::testing::Test {
protected:
    TempHome home;
    BackendStandin& standin = BackendStandin::shared();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    // Built from `clock`, so it has to stay declared after it.
    Desk desk{clock, true};

    // The reader's caches are not part of the fixture, so they are cleared here to keep one test's
    // transcripts from showing up in the next.
    void TearDown() override { ConversationReader::resetCachesForTesting(); }

    // Gives back an emitter that has finished seeding. If the wait runs out, the test is marked
    // failed but still receives the emitter, because EXPECT does not stop it.
    [[nodiscard]] std::shared_ptr<ConversationEventEmitter> emitter() const
    {
        auto made = ConversationEventEmitter::create(desk.uploader->client(), desk.account);
        EXPECT_TRUE(waitUntil([&] { return made->isSeeded(); }));
        return made;
    }

    [[nodiscard]] QList<StoredEvent> events(const QString& sessionId) const
    {
        QList<StoredEvent> stored;
        const QJsonArray rows = standin
                                    .service("GET", "conversation_events?select=*&order=event_seq&session_id=eq."
                                                        + sessionId + "&user_id=eq." + desk.account)
                                    .json.toArray();
        for (const QJsonValue& row : rows)
            stored.append({row["event_seq"].toInteger(), row["kind"].toString(), row["payload"].toObject()});
        return stored;
    }

    [[nodiscard]] static QStringList kinds(const QList<StoredEvent>& events)
    {
        QStringList kinds;
        for (const StoredEvent& event : events)
            kinds << event.kind;
        return kinds;
    }

    // Compares each number with its position in the sorted list, which catches gaps and repeats
    // alike: 0, 1, 3 fails at index 2, and so does 0, 1, 1.
    static void expectNumberedFromZero(const QList<StoredEvent>& events)
    {
        for (qsizetype i = 0; i < events.size(); ++i)
            EXPECT_EQ(events[i].seq, i) << "event " << i << " " << events[i].kind.toStdString();
    }
};

/// A recorded agent run replayed into its transcript one line at a time, read as the app reads it.
struct Replay {
    // Also selects the code path: "claude" means Claude's folder and reader, and any other name
    // means Codex's. It ends up in the test's name too, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // Path handed to agentRecording; its last part is reused as the transcript's file name.
    const char* recording;
    const char* prompt;
    // The text the last text_complete of the run must carry, in full.
    const char* reply;
};

class RecordedRunEventsTest : public ConversationEventsLiveTest, public ::testing::WithParamInterface<Replay> {
protected:
    FakeProcTree processes;  // no agent runs: the records are the transcripts' alone
    // Takes `processes` by reference, so it is declared after it and destroyed before it.
    ScopedSystemProcessTable system{processes};

    // Codex transcripts go into a folder for today's local date, not the recording's: on 5 March
    // 2027 that is /2027/03/05/. Claude's go into one fixed project folder.
    [[nodiscard]] QString transcriptPath(const Replay& run, const QString& sessionFile) const
    {
        const QDateTime now = QDateTime::currentDateTime();
        if (QLatin1String(run.name) == QLatin1String("claude"))
            return ConversationReader::claudeProjectsDirectory() + QStringLiteral("/-home-dev-project/") + sessionFile;
        return ConversationReader::codexSessionsDirectory() + now.date().toString(QStringLiteral("/yyyy/MM/dd/")) + sessionFile;
    }

    // Does one refresh pass from scratch and returns the session found, or nothing when the
    // transcript yields no session yet or Claude's reader fails. The temporary home holds a single
    // transcript, so the first result is the one wanted.
    [[nodiscard]] static std::optional<ConversationInfo> read(const Replay& run)
    {
        // Without this, a pass could be answered from what the previous one cached instead of from
        // the line just added.
        ConversationReader::resetCachesForTesting();
        // The ten-minute window follows the real clock, unlike the clock given to Claude's reader
        // below, which stands at the recorded time.
        const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-600);
        // Claude's records judge a working session by how old its entries are: the clock stands
        // just after the recording's last line, as it did while the agent wrote it.
        const auto recorded = std::make_shared<FakeClock>(QDateTime(QDate(2026, 12, 13), QTime(18, 27, 9), Qt::UTC));
        const QList<ConversationInfo> found =
            QLatin1String(run.name) == QLatin1String("claude")
                ? ConversationReader::readRecentClaudeConversations(since, recorded).value_or(QList<ConversationInfo>())
                : ConversationReader::readCodexConversations(since, false);
        return found.isEmpty() ? std::nullopt : std::optional(found.constFirst());
    }
};

}  // namespace

// Every line the agent wrote is one more refresh pass; then the app restarts and reads the run
// once more. The numbers go on after the stored ones, without a gap or a repeat.
TEST_P(RecordedRunEventsTest, EmitsTheRunsEventsInOrderAcrossARestart)
{
    const Replay run = GetParam();
    QFile source(agentRecording(QLatin1String(run.recording)));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // A recording that ends in a newline leaves an empty last piece here, which the loop skips.
    const QList<QByteArray> lines = source.readAll().split('\n');
    const QString path = transcriptPath(run, QFileInfo(source.fileName()).fileName());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile transcript(path);
    ASSERT_TRUE(transcript.open(QIODevice::WriteOnly));

    QString sessionId;
    {
        // This emitter lives only inside the block, so it is gone before the restart below creates
        // its successor.
        const auto first = emitter();
        ConversationChangeDetector changes;
        for (const QByteArray& line : lines) {
            if (line.isEmpty())
                continue;
            transcript.write(line + '\n');
            // read() opens the file on its own, so the line must leave QFile's buffer before the
            // pass starts.
            transcript.flush();
            // The first lines may not make up a session yet; such passes emit nothing and the
            // replay goes on.
            if (const auto record = read(run)) {
                sessionId = record->sessionId;
                changes.emitConversationChanges({*record}, *first);
            }
        }
        // Events still waiting for the timer would be missing from the rows read next.
        QCoro::waitFor(first->flush());
    }
    ASSERT_FALSE(sessionId.isEmpty());
    const QList<StoredEvent> before = events(sessionId);
    expectNumberedFromZero(before);
    const QStringList seen = kinds(before);
    SCOPED_TRACE(seen.join(' ').toStdString());
    // A prompt, an answer and a turn end are the least a run can leave. Stopping here also keeps
    // constFirst and constLast below off an empty list.
    ASSERT_GE(seen.size(), 3);
    EXPECT_EQ(seen.constFirst(), "user_message");
    EXPECT_EQ(before.constFirst().payload, QJsonObject({{"text", run.prompt}}));
    EXPECT_EQ(seen.count("turn_complete"), 1);
    EXPECT_EQ(seen.constLast(), "turn_complete");
    EXPECT_FALSE(seen.contains("turn_aborted"));
    // Searched from the back because the answer may be stored several times as it grows, and only
    // the last one has to hold the whole reply.
    const auto answer = std::find_if(before.crbegin(), before.crend(),
                                     [](const StoredEvent& event) { return event.kind == "text_complete"; });
    ASSERT_NE(answer, before.crend());
    EXPECT_EQ(answer->payload, QJsonObject({{"block_id", "assistant-main"}, {"text_final", run.reply}}));
    // QJsonObject returns its keys sorted, so the expected list is in alphabetical order.
    EXPECT_EQ(before.constLast().payload.keys(),
              QStringList({"cache_read_tokens", "in_tokens", "out_tokens", "stop_reason"}));
    EXPECT_EQ(before.constLast().payload["stop_reason"], "done");

    // A restart: a new emitter and a new memory of what was seen, so the run counts as new.
    const auto restarted = ConversationEventEmitter::create(desk.uploader->client(), desk.account);
    ConversationChangeDetector fresh;
    fresh.emitConversationChanges({*read(run)}, *restarted);  // before the seed has answered
    ASSERT_TRUE(waitUntil([&] { return restarted->isSeeded(); }));
    QCoro::waitFor(restarted->flush());
    const QList<StoredEvent> after = events(sessionId);
    // The check covers old and new rows together: if the first emitter stored 0 to 4, the
    // restarted one must go on with 5, 6 and 7, although its events were handed over before it was
    // seeded.
    expectNumberedFromZero(after);
    // The finished run is now seen in a single pass, so it yields one event of each kind, without
    // the steps in between.
    EXPECT_EQ(kinds(after.mid(before.size())), QStringList({"user_message", "text_complete", "turn_complete"}));
}

// The last argument names each test after its replay, so the runs end in /claude and /codex.
INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordedRunEventsTest,
    ::testing::Values(
        Replay{"claude", "claude-print/transcripts/-home-dev-project/fc179327-4626-4200-9cca-6f8cb8524db0.jsonl",
               "Create hello.txt and notes.md, then check does-not-exist.txt",
               "Done: hello.txt and notes.md are in place."},
        Replay{"codex",
               "codex-exec/sessions/2026/12/13/rollout-2026-12-13T18-27-44-01a270a9-2a26-79d0-becd-d3f2c16e51b8.jsonl",
               "Create hello.txt, then check does-not-exist.txt",
               "Done: hello.txt is in place (and does-not-exist.txt really does not exist)."}),
    [](const auto& info) { return std::string(info.param.name); });

// What each sequence of records a session shows on successive passes emits.
TEST_F(ConversationEventsLiveTest, ChangesBetweenPassesDecideTheEvents)
{
    // What one session shows in one pass. The defaults describe a working Claude session without
    // prompt or answer, so a case spells out only what matters to it.
    struct Pass {
        std::optional<QString> prompt{};
        std::optional<QString> answer{};
        /// Seconds after the first prompt that this pass's prompt was sent.
        std::optional<int> sentAt{};
        SessionState state = SessionState::active;
        bool lastEntryIsUser = false;
        QString lastMsgType = QStringLiteral("working");
        AgentType agent = AgentType::claude;
    };
    struct Case {
        const char* name;
        QList<Pass> passes;
        // The kinds of all events stored for the session over all its passes, in exact order; an
        // empty list means that nothing may be stored.
        QStringList expected;
    };
    // An e followed by a combining accent. As a QString it differs from the single character
    // U+00E9, yet the case below expects one user_message, so prompts have to be compared in a
    // normalized form.
    const QString decomposed = QStringLiteral("Cafe\u0301");
    // An unchanged completed state ends a turn once; a return to active, or a later prompt time,
    // allows another turn_complete. With prompt A sent at 0 and again at 30 seconds, the second
    // pass adds only turn_complete, since the prompt and answer texts are unchanged. With the time
    // still 0 and the answer grown from "B" to "B and C", it adds only text_complete. A
    // turn_aborted needs an earlier pass whose turn was still open, so neither a first sight nor a
    // finished turn gives one.
    const QList<Case> cases = {
        {"same prompt twice", {{.prompt = "A"}, {.prompt = "A"}}, {"user_message"}},
        {"prompt gone and back", {{.prompt = "A"}, {.prompt = ""}, {.prompt = "A"}}, {"user_message", "user_message"}},
        {"composed and decomposed alike", {{.prompt = QStringLiteral("Caf\u00e9")}, {.prompt = decomposed}},
         {"user_message"}},
        {"completed, completed, active, completed",
         {{.prompt = "A", .state = SessionState::completed},
          {.prompt = "A", .state = SessionState::completed},
          {.prompt = "A", .state = SessionState::active},
          {.prompt = "A", .state = SessionState::completed}},
         {"user_message", "turn_complete", "turn_complete"}},
        {"no turn before the first prompt", {{.state = SessionState::completed}}, {}},
        {"cut off by a prompt", {{}, {.lastEntryIsUser = true}}, {"turn_aborted"}},
        {"a prompt after a finished turn", {{.lastMsgType = "done"}, {.lastEntryIsUser = true, .lastMsgType = "done"}},
         {}},
        {"a prompt after a completed session",
         {{.state = SessionState::completed, .lastMsgType = "done"}, {.lastEntryIsUser = true}},
         {}},
        {"user entry on first sight", {{.lastEntryIsUser = true}}, {}},
        {"Gemini never", {{.prompt = "A", .agent = AgentType::gemini}, {.prompt = "B", .agent = AgentType::gemini}},
         {}},
        {"first sight of a finished turn",
         {{.prompt = "A", .answer = "B", .state = SessionState::completed}},
         {"user_message", "text_complete", "turn_complete"}},
        {"a whole turn between two passes",
         {{.prompt = "A", .answer = "B", .sentAt = 0, .state = SessionState::completed},
          {.prompt = "C", .answer = "D", .sentAt = 30, .state = SessionState::completed}},
         {"user_message", "text_complete", "turn_complete", "user_message", "text_complete", "turn_complete"}},
        {"the same prompt sent again between two passes",
         {{.prompt = "A", .answer = "B", .sentAt = 0, .state = SessionState::completed},
          {.prompt = "A", .answer = "B", .sentAt = 30, .state = SessionState::completed}},
         {"user_message", "text_complete", "turn_complete", "turn_complete"}},
        {"a finished turn read again with more of its answer",
         {{.prompt = "A", .answer = "B", .sentAt = 0, .state = SessionState::completed},
          {.prompt = "A", .answer = "B and C", .sentAt = 0, .state = SessionState::completed}},
         {"user_message", "text_complete", "turn_complete", "text_complete"}},
    };
    const QDateTime firstPrompt = QDateTime::currentDateTimeUtc();
    const auto events = emitter();
    ConversationChangeDetector changes;
    // Points into `cases`, which is const and outlives the map, so the pointers stay valid.
    QHash<QString, const Case*> bySession;
    qsizetype longest = 0;
    for (const Case& c : cases) {
        // A fresh id per case keeps the rows of the cases apart in the shared table.
        bySession.insert(uniqueId("change-"), &c);
        longest = std::max(longest, c.passes.size());
    }
    // The cases run side by side: pass n hands over the n-th record of every session in one call,
    // so the detector must also keep the sessions apart.
    for (qsizetype pass = 0; pass < longest; ++pass) {
        QList<ConversationInfo> read;
        for (auto it = bySession.cbegin(); it != bySession.cend(); ++it) {
            // A case with fewer passes drops out of the later reads, and its absence must not
            // cause an event.
            if (pass >= it.value()->passes.size())
                continue;
            const Pass& p = it.value()->passes[pass];
            read << ConversationInfo{.lastUserMessage = p.prompt,
                                     .lastAssistantMessage = p.answer,
                                     .sessionId = it.key(),
                                     .state = p.state,
                                     .agentType = p.agent,
                                     .lastMsgType = p.lastMsgType,
                                     .lastUserMessageTime = p.sentAt ? std::optional(firstPrompt.addSecs(*p.sentAt))
                                                                     : std::nullopt,
                                     .lastEntryIsUser = p.lastEntryIsUser};
        }
        changes.emitConversationChanges(read, *events);
    }
    QCoro::waitFor(events->flush());
    for (auto it = bySession.cbegin(); it != bySession.cend(); ++it)
        EXPECT_EQ(kinds(this->events(it.key())), it.value()->expected) << it.value()->name;
}

// Fifty waiting events go at once, in one batch; fewer wait for the flush interval.
TEST_F(ConversationEventsLiveTest, AFullBatchGoesWithoutWaitingForTheTimer)
{
    // With an hour between flushes, the timer cannot be what sends the fifty events.
    auto events = ConversationEventEmitter::create(desk.uploader->client(), desk.account,
                                                   {.flushInterval = 1h, .maxBatchSize = 50});
    ASSERT_TRUE(waitUntil([&] { return events->isSeeded(); }));
    const QString sid = uniqueId("batch-");
    for (int i = 0; i < 50; ++i)
        events->emitTurnAborted(sid, 0);
    ASSERT_TRUE(waitUntil([&] { return this->events(sid).size() == 50; }));
    events->emitTurnAborted(sid, 0);
    // Gives an event sent too early time to arrive; checking at once would pass even if it were on
    // its way.
    processEventsFor(300ms);
    EXPECT_EQ(this->events(sid).size(), 50);  // the 51st waits for its timer
}
