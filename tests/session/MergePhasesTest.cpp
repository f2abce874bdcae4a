/*
 * Checks the merge phases one call at a time: each test builds gathered records, stored notes and
 * previously published records, runs one phase, and compares the change it returns. Times in the
 * records and notes are offsets from one fixed instant, which is also handed to the phases as the
 * current time, so limits can be probed to the second. The state phases and the transcript gates
 * are table-driven, with rows feeding a single parameterised body that compares the decision and
 * then looks for side effects. The remaining tests build their own lists, since those phases work
 * on whole lists or take extra arguments.
 */
#include "session/MergePhases.h"

#include "session/CodexParents.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <functional>

using MergePhases::StateChange;

namespace {

// Must stay above the other constants here: namespace-scope objects in one source file are
// initialised in order of definition, and kWorking, kPublishedActive and the case table compute
// their times from this one.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// The age goes in as seconds and is subtracted in milliseconds, so 2.5 would put lastModified 2500
// ms before kNow. The session file is derived from sid, which gives each sid its own key in the
// file-keyed snapshot maps. The agent type keeps its default and the reply is "All done."; cases
// that need something else overwrite the field afterwards.
ConversationInfo record(const QString& sid, double ageSecs, SessionState state, const QString& lastMsgType)
{
    return {.projectName = QStringLiteral("project"), .projectPath = QStringLiteral("/home/dev/project"),
            .lastAssistantMessage = QStringLiteral("All done."),
            .sessionFile = QStringLiteral("/home/dev/.claude/projects/project/") + sid + QStringLiteral(".jsonl"),
            .sessionId = sid, .lastModified = kNow.addMSecs(static_cast<qint64>(-ageSecs * 1000)), .state = state,
            .lastMsgType = lastMsgType};
}

/// A pass over one session: what it gathered, the notes it holds, what was published before.
struct PassFixture {
    RefreshSnapshot snapshot;
    SessionStore store{std::make_shared<FakeClock>()};
    // Keyed by session id; an empty table stands for sessions that have not been published yet.
    QHash<QString, ConversationInfo> previous;

    // Call it once the arranging is done. The tests build it inside the phase call, with the
    // fixture outliving that call, so nothing depends on whether the view copies or refers to
    // these members.
    [[nodiscard]] MergePhases::MergeView view() const
    {
        return {.snapshot = snapshot, .store = store, .previous = previous, .now = kNow};
    }
};

// One row of the state table. The phase is stored as a std::function, so phases with the same
// signature can share a single test body, and each row names the one it exercises.
struct StateCase {
    const char* name;
    ConversationInfo fresh;
    std::optional<ConversationInfo> previous;
    // May be empty. The test body checks it before calling, because calling an empty std::function
    // throws std::bad_function_call.
    std::function<void(PassFixture&)> arrange;
    std::function<StateChange(const ConversationInfo&, const MergePhases::MergeView&)> phase;
    std::optional<SessionState> state;  // absent: the record is left alone
    bool settled = false;
    // Extra checks, run after the record has been compared with state. A row that gives a state
    // may therefore dereference c.record here, as the body has already stopped if it was absent.
    // The void return type is required by the ASSERT macros, which return from the lambda only.
    std::function<void(const StateChange&)> check;
};

// GoogleTest finds this through argument-dependent lookup, so it has to live in the same namespace
// as StateCase. A failing row is then printed by name and not as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

const ConversationInfo kDone = record(QStringLiteral("s1"), 120, SessionState::completed, QStringLiteral("done"));
// The prompt is 3 s old and the file was written 2 s ago, so any stop noted earlier than 3 s ago
// lies before the prompt.
const ConversationInfo kWorking = [] {
    ConversationInfo working = record(QStringLiteral("s1"), 2, SessionState::active, QStringLiteral("working"));
    working.lastUserMessageTime = kNow.addSecs(-3);
    return working;
}();
// Active, yet still carrying a completion time from 900 s ago. A phase that completes the session
// can thus be checked for keeping that earlier time and not stamping a new one.
const ConversationInfo kPublishedActive = [] {
    ConversationInfo published = record(QStringLiteral("s1"), 200, SessionState::active, QStringLiteral("working"));
    published.completedAt = kNow.addSecs(-900);
    return published;
}();

// Writes the note under the id "s1", so it only affects rows whose fresh record uses that id.
void stoppedAt(PassFixture& f, qint64 secsAgo)
{
    f.store.set(QStringLiteral("s1"), &StopNotes::at, kNow.addSecs(-secsAgo));
}

// Each name doubles as the GoogleTest parameter name, so it must be unique and made of letters,
// digits and underscores. Designated initialisers have to follow the declaration order of
// StateCase.
const StateCase kStateCases[] = {
    {.name = "UserOnlyTurnBeforeTheStopCompletesAndTracesOnce",
     .fresh = [] {
         ConversationInfo r = record(QStringLiteral("s1"), 5, SessionState::active, QStringLiteral("working"));
         r.lastEntryIsUser = true;
         // The prompt came 11 s ago and the stop 10 s ago, so the stop falls after the prompt and
         // ends this turn.
         r.lastUserMessageTime = kNow.addSecs(-11);
         return r;
     }(),
     .previous = {}, .arrange = [](PassFixture& f) { stoppedAt(f, 10); },
     .phase = MergePhases::completeStoppedUserOnly, .state = SessionState::completed, .settled = true,
     .check =
         [](const StateChange& c) {
             // The completion takes the time of the stop, 10 s back, and not the time of the pass.
             EXPECT_EQ(c.record->completedAt, kNow.addSecs(-10));
             EXPECT_EQ(c.userOnlyStopTraced, kNow.addSecs(-10));
             // Has to be an ASSERT, since first() must not be called on an empty list.
             ASSERT_EQ(c.log.size(), 1);
             EXPECT_EQ(c.log.first().text, QStringLiteral("STOPPED-USERONLY-SUPPRESS sid=s1"));
         }},
    {.name = "UserPromptAfterTheStopIsANewTurn",
     .fresh = [] {
         ConversationInfo r = record(QStringLiteral("s1"), 1, SessionState::active, QStringLiteral("working"));
         r.lastEntryIsUser = true;
         // One second old against a stop 10 s ago: the prompt is 9 s newer than the stop, so the
         // phase must leave the record alone.
         r.lastUserMessageTime = kNow.addSecs(-1);
         return r;
     }(),
     .previous = {}, .arrange = [](PassFixture& f) { stoppedAt(f, 10); },
     .phase = MergePhases::completeStoppedUserOnly, .state = {}, .settled = false, .check = {}},
    {.name = "OpenQuestionKeepsTheSessionActiveWithItsTool",
     .fresh = kDone,
     .previous = [] {
         // The fresh record has no tool set, so the tool expected in the result can only come from
         // this published one.
         ConversationInfo p = kPublishedActive;
         p.lastToolUse = QStringLiteral("AskUserQuestion");
         return p;
     }(),
     .arrange = [](PassFixture& f) { f.store.set(QStringLiteral("s1"), &QuestionNotes::askedAt, kNow); },
     .phase = MergePhases::holdQuestionOrAbortedTurn, .state = SessionState::active, .settled = true,
     .check = [](const StateChange& c) { EXPECT_EQ(c.record->lastToolUse, QStringLiteral("AskUserQuestion")); }},
    {.name = "AbortedCodexTurnIsCancelledAndItsStopRemembered",
     .fresh = [] {
         // A cancelled turn yields no record, so state is absent in this row, yet the change still
         // carries what has to be noted. The two parts of a change are independent.
         ConversationInfo r = record(QStringLiteral("s1"), 5, SessionState::completed, QStringLiteral("cancelled"));
         r.agentType = AgentType::codex;
         return r;
     }(),
     .previous = {}, .arrange = {}, .phase = MergePhases::holdQuestionOrAbortedTurn, .state = {}, .settled = false,
     .check =
         [](const StateChange& c) {
             EXPECT_TRUE(c.turnCancelled);
             // The remembered stop is the time of the pass, although the record itself was written
             // 5 s earlier.
             EXPECT_EQ(c.stopRemembered, kNow);
         }},
    {.name = "StopConfirmedByTheTailCommitsTheCompletion",
     .fresh = kDone, .previous = kPublishedActive,
     .arrange =
         [](PassFixture& f) {
             // Keyed by the session file and not the session id, so it must use the path that
             // record() built for this session.
             f.snapshot.claudeTails.insert(kDone.sessionFile, ClaudeTailFacts{.stopConfirmed = true});
             // The agent counts as running here too, but with the stop confirmed the 120 s old
             // record completes. In the next row a 20 s old record with a running agent and no
             // confirmed stop stays active.
             f.snapshot.recentlyRunningAgents.insert(AgentType::claude);
         },
     .phase = MergePhases::assignSessionState, .state = SessionState::completed, .settled = false,
     .check =
         [](const StateChange& c) {
             // The time already on the published record survives; completing again does not move
             // it to kNow.
             EXPECT_EQ(c.record->completedAt, kNow.addSecs(-900));
             ASSERT_EQ(c.log.size(), 2);
             EXPECT_TRUE(c.log.last().text.endsWith(QStringLiteral("stopHook=true)")));
             EXPECT_EQ(c.log.last().tag, QByteArray("LongThink-DIAG"));
         }},
    {.name = "FreshDoneWhileTheAgentRunsIsHeldWorkingWithItsCardShownAtOnce",
     .fresh = record(QStringLiteral("s1"), 20, SessionState::completed, QStringLiteral("done")),
     .previous = kPublishedActive,
     .arrange = [](PassFixture& f) { f.snapshot.recentlyRunningAgents.insert(AgentType::claude); },
     .phase = MergePhases::assignSessionState, .state = SessionState::active, .settled = false,
     .check =
         [](const StateChange& c) {
             // The message type is rewritten along with the state, so the held record does not
             // read "done" while it is active.
             EXPECT_EQ(c.record->lastMsgType, QStringLiteral("working"));
             // The hold starts with this pass, not with the record's own time 20 s ago.
             EXPECT_EQ(c.activatedAt, kNow);
             // The reply is handed over separately, so it can be shown although the record itself
             // stays active.
             EXPECT_EQ(c.immediateDoneCard, QStringLiteral("All done."));
         }},
    {.name = "QuietDoneWithNothingHoldingItCompletes",
     .fresh = kDone, .previous = kPublishedActive,
     .arrange = [](PassFixture& f) { f.store.set(QStringLiteral("s1"), &CompactionNotes::lastStartedAt, kNow.addSecs(-600)); },
     .phase = MergePhases::assignSessionState, .state = SessionState::completed, .settled = false,
     .check =
         [](const StateChange& c) {
             // The compaction noted 600 s ago does not hold the session back, and the change
             // reports it as spent while the store itself is left untouched.
             EXPECT_TRUE(c.compactionSpent);
             EXPECT_FALSE(c.activatedAt);
         }},
    {.name = "DoneWithinTheActivationWindowStaysActive",
     .fresh = record(QStringLiteral("s1"), 20, SessionState::completed, QStringLiteral("done")),
     .previous = kPublishedActive,
     .arrange = [](PassFixture& f) { f.store.set(QStringLiteral("s1"), &ActivationNotes::at, kNow.addSecs(-15)); },
     .phase = MergePhases::evaluateLongThink, .state = SessionState::active, .settled = false,
     .check = [](const StateChange& c) { EXPECT_FALSE(c.record->completedAt); }},
    {.name = "CompletedCodexSessionWithoutNewPromptStaysCompleted",
     .fresh = [] {
         // Neither this record nor the published one carries a prompt time, so nothing shows a new
         // turn. The published completion wins even though this reading is newer, 5 s against 60
         // s, and says active.
         ConversationInfo r = record(QStringLiteral("s1"), 5, SessionState::active, QStringLiteral("working"));
         r.agentType = AgentType::codex;
         return r;
     }(),
     .previous = [] {
         ConversationInfo p = record(QStringLiteral("s1"), 60, SessionState::completed, QStringLiteral("done"));
         p.agentType = AgentType::codex;
         return p;
     }(),
     .arrange = {}, .phase = MergePhases::assignSessionState, .state = SessionState::completed, .settled = true,
     .check = {}},
    {.name = "NewPromptAfterTheStopForgetsIt",
     .fresh = kWorking, .previous = {}, .arrange = [](PassFixture& f) { stoppedAt(f, 30); },
     .phase = MergePhases::applyStopFallbacks, .state = {}, .settled = false,
     .check =
         [](const StateChange& c) {
             // The prompt at 3 s ago is 27 s newer than the stop at 30 s ago. The stop is dropped
             // and the record is not rewritten.
             EXPECT_TRUE(c.stopForgotten);
             ASSERT_EQ(c.log.size(), 1);
             EXPECT_EQ(c.log.first().tag, QByteArray("StopClear"));
         }},
    {.name = "StoppedSessionStillReadingActiveShowsCompleted",
     .fresh = [] {
         ConversationInfo r = kWorking;
         // Moves the prompt to 30 s before the stop, the reverse of the row above, so the stop
         // still applies.
         r.lastUserMessageTime = kNow.addSecs(-60);
         // Without a reply the completion has to come from the stop note and cannot lean on
         // message text.
         r.lastAssistantMessage.reset();
         return r;
     }(),
     .previous = {}, .arrange = [](PassFixture& f) { stoppedAt(f, 30); },
     .phase = MergePhases::applyStopFallbacks, .state = SessionState::completed, .settled = false,
     .check = [](const StateChange& c) { EXPECT_FALSE(c.stopForgotten); }},
};

class MergeStatePhaseTest : public testing::TestWithParam<StateCase> {};

}  // namespace

// One phase alone: a gathered record, the notes and what was published in; its decision out.
TEST_P(MergeStatePhaseTest, DecidesTheRecordAndItsNotes)
{
    const StateCase& c = GetParam();
    PassFixture pass;
    // Left out when the row has no published record, which the phase sees as a session missing
    // from previous.
    if (c.previous)
        pass.previous.insert(c.previous->sessionId, *c.previous);
    if (c.arrange)
        c.arrange(pass);
    // Taken after arrange, so the notes a row sets up belong to the baseline. Any difference after
    // the call would mean the phase wrote to the store instead of returning its decision.
    const SessionNotes notesBefore = pass.store.notes(c.fresh.sessionId);
    const StateChange change = c.phase(c.fresh, pass.view());
    EXPECT_EQ(pass.store.notes(c.fresh.sessionId), notesBefore) << "a phase only reads the notes";
    EXPECT_EQ(change.settled, c.settled);
    // An absent state demands an absent record, not merely an unchanged one. Flags and log entries
    // in the change may still be set and are left to check.
    if (c.state) {
        // Stops the body here when the record is missing, which protects the dereference below and
        // those in check.
        ASSERT_TRUE(change.record);
        EXPECT_EQ(change.record->state, *c.state);
    } else {
        EXPECT_FALSE(change.record);
    }
    if (c.check)
        c.check(change);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeStatePhaseTest, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Keeps the order of the list, so comparing the result checks order as well as membership.
QStringList ids(const QList<ConversationInfo>& list)
{
    QStringList out;
    for (const ConversationInfo& c : list)
        out << c.sessionId;
    return out;
}

}  // namespace

// Over 20 top-level sessions every non-Claude one stays and the newest Claude ones fill the
// rest; sub-agents always follow.
TEST(MergePublicationOrder, KeepsOtherAgentsAndTheNewestClaudeSessionsThenSubagents)
{
    QList<ConversationInfo> gathered;
    // Ages run from 100 s for c0 down to 79 s for c21, so the input is oldest first and the
    // expected order is its reverse.
    for (int i = 0; i < 22; ++i)
        gathered << record(QStringLiteral("c%1").arg(i), 100 - i, SessionState::completed, QStringLiteral("done"));
    // Older than all the Claude sessions, so age alone would have dropped it first.
    ConversationInfo codex = record(QStringLiteral("codex"), 500, SessionState::completed, QStringLiteral("done"));
    codex.agentType = AgentType::codex;
    // The newest record of all, and put at the front below, so it reaches the last place only by
    // being a sub-agent.
    ConversationInfo sub = record(QStringLiteral("sub"), 1, SessionState::active, QStringLiteral("working"));
    sub.agentType = AgentType::codex;
    gathered.prepend(sub);
    gathered.append(codex);

    const QStringList order = ids(MergePhases::publicationOrder(gathered, {QStringLiteral("sub")}));
    // There are 23 top-level sessions for 20 places. Codex takes one, which leaves 19 for Claude:
    // c21 down to c3, with c0, c1 and c2 dropped. The sub-agent comes on top of the 20, making 21.
    ASSERT_EQ(order.size(), 21);
    EXPECT_EQ(order.first(), QStringLiteral("c21"));  // newest first
    EXPECT_FALSE(order.contains(QStringLiteral("c0")));
    EXPECT_FALSE(order.contains(QStringLiteral("c1")));
    EXPECT_EQ(order.at(19), QStringLiteral("codex"));  // the oldest, yet kept
    EXPECT_EQ(order.last(), QStringLiteral("sub"));
}

// A working session the scan no longer lists stays while its file is fresh and leaves, traced,
// once the file aged out; a stopped one or one whose file is gone is neither kept nor traced.
TEST(MergeReap, KeepsFreshUnlistedSessionsAndAgesOutStaleOnes)
{
    PassFixture pass;
    QList<ConversationInfo> published;
    // The order of the ids matters, as the dates below pick records by position. All have the same
    // lastModified, 1000 s ago, so the differing outcomes cannot come from that field.
    for (const char* sid : {"fresh", "stale", "gone", "stopped", "listed"})
        published << record(QLatin1String(sid), 1000, SessionState::active, QStringLiteral("working"));
    // 599 s and 601 s sit on either side of the 600 s limit. The missing date stands for a file
    // that is gone, and the last two are as old as the stale one so that only the stop note or the
    // listing sets them apart.
    pass.snapshot.publishedFileDates = {{published.at(0).sessionFile, kNow.addSecs(-599)},
                                        {published.at(1).sessionFile, kNow.addSecs(-601)},
                                        {published.at(2).sessionFile, std::nullopt},
                                        {published.at(3).sessionFile, kNow.addSecs(-601)},
                                        {published.at(4).sessionFile, kNow.addSecs(-601)}};
    pass.store.set(QStringLiteral("stopped"), &StopNotes::at, kNow.addSecs(-700));
    const QHash<QString, ConversationReader::CodexSessionMeta> noMetas;
    const CodexParents parents(noMetas);

    // The second argument holds the sessions still listed. "listed" is in it, so despite its 601 s
    // old file it is neither aged out nor repeated in kept.
    const MergePhases::ReapChange change =
        MergePhases::reapUnlisted(published, {published.at(4)}, {}, parents, pass.view());
    EXPECT_EQ(ids(change.kept), QStringList{QStringLiteral("fresh")});
    EXPECT_EQ(change.agedOut, QSet<QString>{QStringLiteral("stale")});
    ASSERT_EQ(change.log.size(), 1);
    EXPECT_EQ(change.log.first().text,
              QStringLiteral("REAP-STALE-ACTIVE sid=stale droppedFromList (file stale, aged out of scan)"));
}

// The reply noted before an activation is dropped once a different one arrives; a prompt the
// fresh reading lacks is kept from the published record; a fresh activation holds its record.
TEST(MergeReconcile, RewritesOnlyWhatTheNotesLetThrough)
{
    PassFixture pass;
    ConversationInfo answered = record(QStringLiteral("answered"), 300, SessionState::completed, QStringLiteral("done"));
    answered.lastUserMessage = QStringLiteral("fix the build");
    ConversationInfo held = record(QStringLiteral("held"), 300, SessionState::active, QStringLiteral("working"));
    // Differs from the fresh reply "Fixed.", which is what shows that a new answer has arrived and
    // lets the note be dropped.
    pass.store.set(QStringLiteral("answered"), &ActivationNotes::answerBefore, QStringLiteral("Earlier."));
    // Five seconds old, recent enough to keep the published record as it is.
    pass.store.set(QStringLiteral("held"), &ActivationNotes::at, kNow.addSecs(-5));

    ConversationInfo answeredFresh = answered;
    answeredFresh.lastUserMessage.reset();
    answeredFresh.lastAssistantMessage = QStringLiteral("Fixed.");
    ConversationInfo heldFresh = held;
    heldFresh.lastAssistantMessage = QStringLiteral("Working on it.");

    const MergePhases::ReconcileChange change =
        MergePhases::reconcilePublished({answered, held}, {answeredFresh, heldFresh}, pass.view());
    ASSERT_TRUE(change.published);
    EXPECT_EQ(change.published->at(0).lastAssistantMessage, QStringLiteral("Fixed."));
    EXPECT_EQ(change.published->at(0).lastUserMessage, QStringLiteral("fix the build"));
    // Compares the whole record: the fresh reply "Working on it." must not get in while the
    // activation holds.
    EXPECT_EQ(change.published->at(1), held);
    EXPECT_EQ(change.staleRepliesDropped, QStringList{QStringLiteral("answered")});
    ASSERT_EQ(change.log.size(), 1);
    EXPECT_TRUE(change.log.first().text.startsWith(QStringLiteral("staleCheck sid=answered")));

    // With only the held session there is nothing to rewrite, and the result is then an absent
    // list, not an unchanged copy.
    EXPECT_FALSE(MergePhases::reconcilePublished({held}, {heldFresh}, pass.view()).published);
}

// A parked turn is released once its session completed with no sub-agent running; an old one
// is released without a card.
TEST(MergeDeferredDone, ReleasesParkedTurnsWhenNoSubagentRuns)
{
    SessionStore store{std::make_shared<FakeClock>()};
    QList<ConversationInfo> published;
    for (const char* sid : {"recent", "old", "busy"}) {
        ConversationInfo parked = record(QLatin1String(sid), 5, SessionState::completed, QStringLiteral("done"));
        parked.lastAssistantMessage = QStringLiteral("Parked reply.");
        // The parked copy is stored with its reply. The published one is stripped afterwards, so
        // the reply and the "done" checked below can only come from the note.
        store.set(parked.sessionId, &DoneCardNotes::deferred, parked);
        ConversationInfo current = parked;
        current.lastAssistantMessage.reset();
        current.lastMsgType = QStringLiteral("working");
        published << current;
    }
    // Index 1 is "old" and index 2 is "busy", following the loop order. One second past 600 s
    // costs the first its card, and the running sub-agent keeps the second parked.
    published[1].lastModified = kNow.addSecs(-601);
    published[2].runningSubagentCount = 1;

    const QList<MergePhases::DoneRelease> releases = MergePhases::deferredDoneReleases(published, store, kNow);
    ASSERT_EQ(releases.size(), 2);
    // The index refers to the published list passed in, so it holds only as long as that list is
    // not reordered.
    EXPECT_EQ(releases.at(0).index, 0);
    EXPECT_TRUE(releases.at(0).showsCard);
    EXPECT_EQ(releases.at(0).record.lastAssistantMessage, QStringLiteral("Parked reply."));
    EXPECT_EQ(releases.at(0).record.lastMsgType, QStringLiteral("done"));
    // Completion is stamped at the release and not at the parked record's own time, 5 s earlier.
    EXPECT_EQ(releases.at(0).record.completedAt, kNow);
    EXPECT_FALSE(releases.at(1).showsCard);
    ASSERT_EQ(releases.at(1).log.size(), 2);
    // The 601 s comes from the published record; the parked copy is only 5 s old.
    EXPECT_EQ(releases.at(1).log.last().text, QStringLiteral("deferredDone stale release suppressed sid=old age=601s"));
}

// A shown card against what the transcript says since it was set.
TEST(MergeShownPermission, ResolvesOnlyWhatTheTranscriptMovedPast)
{
    using MergePhases::ShownPermission;
    struct Case {
        const char* name;
        AgentType agent;
        const char* lastMsgType;
        SessionState state;
        // With 10 the record is 9 s newer than the card, with 2 it is newer by 1 s but the card is
        // too young, and with 0 the record is 1 s older than the card.
        qint64 setSecsAgo;  // the record was written 1 s ago
        QSet<QString> keys;
        qsizetype cards;
        bool visible;
        ShownPermission expected;
    };
    const QSet<QString> listed{QStringLiteral("k1")};
    // Many rows differ from a neighbour by one input. A finished Claude turn resolves one card but
    // holds two, and a finished Codex turn resolves unless the prompt is on screen. A cancelled
    // Codex turn with listed keys gives partial even with the prompt on screen.
    const Case cases[] = {
        {"claude done after the card", AgentType::claude, "done", SessionState::completed, 10, {}, 1, false,
         ShownPermission::resolve},
        {"claude done with two cards", AgentType::claude, "done", SessionState::completed, 10, {}, 2, false,
         ShownPermission::hold},
        {"claude card under 3 s old", AgentType::claude, "done", SessionState::completed, 2, {}, 1, false,
         ShownPermission::hold},
        {"codex done", AgentType::codex, "done", SessionState::completed, 10, {}, 1, false, ShownPermission::resolve},
        {"codex done, prompt on screen", AgentType::codex, "done", SessionState::completed, 10, {}, 1, true,
         ShownPermission::hold},
        {"codex moved on, keys listed", AgentType::codex, "working", SessionState::active, 10, listed, 2, false,
         ShownPermission::partial},
        {"codex moved on, none listed", AgentType::codex, "working", SessionState::active, 10, {}, 1, false,
         ShownPermission::resolve},
        {"codex still asking", AgentType::codex, "working", SessionState::permission, 10, listed, 1, false,
         ShownPermission::hold},
        {"codex cancelled, keys listed, on screen", AgentType::codex, "cancelled", SessionState::active, 10, listed,
         1, true, ShownPermission::partial},
        {"codex written before the card", AgentType::codex, "working", SessionState::active, 0, {}, 1, false,
         ShownPermission::hold},
    };
    for (const Case& c : cases) {
        PassFixture pass;
        ConversationInfo fresh = record(QStringLiteral("s1"), 1, c.state, QLatin1String(c.lastMsgType));
        fresh.agentType = c.agent;
        pass.store.set(fresh.sessionId, &PermissionCardNotes::setAt, kNow.addSecs(-c.setSecsAgo));
        // All rows share one test, so the row name is attached to the failure. EXPECT lets the
        // remaining rows run.
        EXPECT_EQ(MergePhases::settleShownPermission(fresh, pass.view(), c.keys, c.cards, c.visible), c.expected)
            << c.name;
    }
}

// A hook's activation waits up to 30 s for its session to be listed; a session that finished
// since is not shown working again.
TEST(MergePendingActivations, AppliesSkipsOrExpiresEachInTurn)
{
    SessionStore store{std::make_shared<FakeClock>()};
    // Stores an activation under the hook's key, which need not be the id of the session it is
    // meant for; the payload can name another one.
    const auto pending = [&](const char* key, qint64 secsAgo, const QJsonObject& payload = {}) {
        store.set(QLatin1String(key), &ActivationNotes::pending,
                  PendingActivation{.data = payload, .prompt = QStringLiteral("go on"),
                                    .timestamp = kNow.addSecs(-secsAgo)});
    };
    pending("expired", 31);
    // Not published and still within the 30 s, so it produces no outcome. That is why four pending
    // entries give three outcomes.
    pending("waiting", 10);
    pending("finished", 10);
    // The key matches no published session, so this one can only be applied through the session_id
    // in its payload.
    pending("hook-id", 10, QJsonObject{{QStringLiteral("session_id"), QStringLiteral("listed")}});
    // "finished" completed 5 s ago, after its hook at 10 s, so the activation is outdated.
    // "listed" was last written 60 s ago, before its hook, so the activation is applied.
    const QList<ConversationInfo> published = {
        record(QStringLiteral("finished"), 5, SessionState::completed, QStringLiteral("done")),
        record(QStringLiteral("listed"), 60, SessionState::completed, QStringLiteral("done"))};

    QList<MergePhases::ActivationOutcome> outcomes = MergePhases::pendingActivationOutcomes(published, store, kNow);
    // Sorted by key so that the checks below do not depend on the order in which the outcomes are
    // returned.
    std::sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    ASSERT_EQ(outcomes.size(), 3);
    using Kind = MergePhases::ActivationOutcome::Kind;
    EXPECT_EQ(outcomes.at(0).key, QStringLiteral("expired"));
    EXPECT_EQ(outcomes.at(0).kind, Kind::expired);
    EXPECT_EQ(outcomes.at(1).key, QStringLiteral("finished"));
    EXPECT_EQ(outcomes.at(1).kind, Kind::skipped);
    const MergePhases::ActivationOutcome& applied = outcomes.at(2);
    EXPECT_EQ(applied.kind, Kind::applied);
    EXPECT_EQ(applied.index, 1);
    // The activation keeps the time of the hook, so waiting for the session to be listed does not
    // make it look newer.
    EXPECT_EQ(applied.activatedAt, kNow.addSecs(-10));
    EXPECT_EQ(applied.record.state, SessionState::active);
    EXPECT_EQ(applied.record.lastUserMessage, QStringLiteral("go on"));
    EXPECT_EQ(applied.log.first().text, QStringLiteral("pendingActivation applied sid=hook-id -> listed"));
}

// A Codex edit approval read from the transcript alone is not shown until a card proves it.
TEST(MergeUnverifiedCodexPermissions, FlagsCodexApprovalsWithoutACard)
{
    QList<ConversationInfo> gathered;
    for (const char* sid : {"codex-new", "codex-carded", "claude"}) {
        ConversationInfo waiting = record(QLatin1String(sid), 1, SessionState::permission, QStringLiteral("working"));
        // Agent type follows from the id's prefix, while tool and description are the same for
        // all. Only the agent and the card can make the difference.
        waiting.agentType = QLatin1String(sid).startsWith(QLatin1String("codex")) ? AgentType::codex : AgentType::claude;
        waiting.permissionTool = QStringLiteral("Codex.apply_patch");
        waiting.permissionDescription = QStringLiteral("Codex edit approval");
        gathered << waiting;
    }
    const QList<PermissionInfo> cards{PermissionInfo{.sessionId = QStringLiteral("codex-carded")}};
    // The result holds positions in gathered. Position 1 has a card and position 2 belongs to
    // another agent, which leaves 0.
    EXPECT_EQ(MergePhases::unverifiedCodexPermissions(gathered, cards), QList<qsizetype>{0});
}

namespace {

/// A transcript's request as the gates weigh it; the facts answer as the case says and count
/// their reads.
struct GateCase {
    const char* name;
    // The defaults describe a 2 s old Codex shell command with no screen reading, which on its own
    // is held as screenUnconfirmed. Rows name only what differs, in declaration order.
    AgentType agent = AgentType::codex;
    const char* tool = "Bash";
    const char* description = "rm -rf build";
    double age = 2;
    // Three answers: absent when there is no screen reading, otherwise whether the request was
    // found on the screen. The gates treat absent and false differently from true.
    std::optional<bool> screen{};
    bool alreadyPresent = false;
    bool transcriptMayCreate = true;
    std::optional<QString> originator{};
    bool resolvedAfterUpdate = false;
    bool escalated = false;
    // Five seconds is past the grace period, so rows that do not test the grace are not held by
    // it; 0.4 falls within it.
    double seenFor = 5;
    MergePhases::TranscriptGate gate = MergePhases::TranscriptGate::pass;
    /// The first sighting is noted only when every earlier gate let the request through.
    bool sightingRead = false;
};

void PrintTo(const GateCase& c, std::ostream* os)
{
    *os << c.name;
}

class TranscriptPermissionGate : public testing::TestWithParam<GateCase> {};

// Checks the gate returned and also whether the first-sighting fact was asked for. The count
// exposes a gate that runs too early even when the final answer is right.
TEST_P(TranscriptPermissionGate, HoldsTheRequestAtTheFirstGateThatApplies)
{
    const GateCase& c = GetParam();
    // The same age goes into the record and into the permission below, so the two cannot disagree
    // within a row.
    ConversationInfo waiting = record(QStringLiteral("s"), c.age, SessionState::permission, QStringLiteral("working"));
    waiting.agentType = c.agent;
    waiting.originator = c.originator;
    const QString description = QString::fromUtf8(c.description);
    // The prefix and the trimmed description are given as the full text, so how they are derived
    // is not tested here. The command is filled only for Codex and stays empty for other agents.
    const MergePhases::TranscriptPermission permission{
        .record = waiting, .tool = QLatin1String(c.tool), .description = description, .dedupKey = QStringLiteral("k"),
        .keyWithoutRequestId = QStringLiteral("k"), .transcriptMayCreate = c.transcriptMayCreate, .age = c.age,
        .command = c.agent == AgentType::codex ? description : QString(), .screenState = c.screen,
        .prefix = description, .trimmedDescription = description, .alreadyPresent = c.alreadyPresent,
        .matchingCards = {}, .now = kNow};
    int sightings = 0;
    // The facts are callbacks, asked only if a gate needs them. They capture locals by reference,
    // so they are valid only within this body.
    const MergePhases::TranscriptGateFacts facts{.resolvedAfterUpdate = [&] { return c.resolvedAfterUpdate; },
                                                 .escalatedToolStart = [&] { return c.escalated; },
                                                 .seenForSecs =
                                                     [&] {
                                                         ++sightings;
                                                         return c.seenFor;
                                                     }};
    // The 300 is the age limit in seconds: rows aged 400 are beyond it, the default of 2 is well
    // within.
    EXPECT_EQ(MergePhases::transcriptPermissionGate(permission, 300, facts), c.gate);
    // Expects exactly one read or none, so asking twice within one decision fails as well.
    EXPECT_EQ(sightings, c.sightingRead ? 1 : 0);
}

using Gate = MergePhases::TranscriptGate;
// With this originator a command passes without screen confirmation, and a card already shown
// stands although the screen reading is false. The same inputs without it are held.
const QString kDesktop = QStringLiteral("Codex Desktop");

// Some rows set inputs that later gates would object to, which pins the order. The Gemini row
// fails the screen, creation and grace conditions yet passes unread, as does the shown Desktop
// card. With a sighting of 0.4 s, the request off screen waits while the one on screen passes.
INSTANTIATE_TEST_SUITE_P(
    MergePhases, TranscriptPermissionGate,
    testing::Values(
        GateCase{.name = "ScreenResidueIsAnArtifact", .description = "ctrl + t to view transcript",
                 .gate = Gate::codexArtifact},
        GateCase{.name = "StaleOffScreen", .age = 400, .gate = Gate::stale},
        GateCase{.name = "StaleButOnScreenIsConfirmedAndSeenLongEnough", .age = 400, .screen = true,
                 .gate = Gate::pass, .sightingRead = true},
        GateCase{.name = "OtherAgentsMeetOnlyTheStaleGate", .agent = AgentType::gemini, .screen = false,
                 .transcriptMayCreate = false, .seenFor = 0, .gate = Gate::pass},
        GateCase{.name = "ShownShellCardWhoseCommandLeftTheScreen", .screen = false, .alreadyPresent = true,
                 .gate = Gate::codexScreenGone},
        GateCase{.name = "ShownDesktopCardStands", .screen = false, .alreadyPresent = true, .originator = kDesktop,
                 .gate = Gate::pass},
        GateCase{.name = "AnsweredSinceTheRolloutWrite", .screen = true, .resolvedAfterUpdate = true,
                 .gate = Gate::resolvedAfterUpdate},
        GateCase{.name = "ApprovalOnlyAScreenMayRaise", .tool = "Codex.apply_patch", .screen = true,
                 .transcriptMayCreate = false, .gate = Gate::visibleRequired},
        GateCase{.name = "CommandNoScreenConfirms", .gate = Gate::screenUnconfirmed},
        GateCase{.name = "DesktopCommandNeedsNoScreen", .originator = kDesktop, .gate = Gate::pass,
                 .sightingRead = true},
        GateCase{.name = "ToolAlreadyStartedEscalated", .screen = true, .escalated = true,
                 .gate = Gate::pretoolProgress},
        GateCase{.name = "JustSeenOffScreenWaitsOutItsGrace", .originator = kDesktop, .seenFor = 0.4,
                 .gate = Gate::grace, .sightingRead = true},
        GateCase{.name = "JustSeenOnScreenShows", .screen = true, .seenFor = 0.4, .gate = Gate::pass,
                 .sightingRead = true}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

}  // namespace
