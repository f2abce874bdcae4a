/*
 * Checks how repeated records of one session are folded into one before a conversation list goes
 * out, and how refreshed records are reconciled with published ones. One of two records is
 * preferred as the base, the merge fills its gaps from the other, and publishing leaves the result
 * at the id's first place with a trace line. Storing a refresh and settling a finished session by
 * its age are tested separately. Records are built as offsets from one fixed instant, so outcomes
 * turn on the distances between times. Trace checks read the whole log, so they cover everything a
 * test has written so far.
 */
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/TranscriptNames.h"

#include "SessionModelFixture.h"
#include "platform/Paths.h"

#include <QFile>

using namespace std::chrono_literals;
using ConversationReader::SubAgentInfo;

namespace {

// A fixed UTC instant keeps the expected times independent of the machine's clock and time zone.
const QDateTime t0(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);

// Seconds and hours convert to milliseconds without loss, and the offset may be negative: at(-5s)
// is 08:59:55. The fine unit is needed for cases such as 2001ms, just past a two-second margin.
QDateTime at(std::chrono::milliseconds offset)
{
    return t0.addMSecs(offset.count());
}

// Returns the log's lines without their prefix, in the order written. A log that can't be opened
// gives an empty list, so a test expecting no trace also passes when nothing has created the file.
QStringList traceLines()
{
    QFile file(*Paths::runtimeFile(QStringLiteral("vb-debug.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    // The newline after the last entry leaves an empty piece when the text is split, and that
    // piece is skipped. Only the part up to the first ": " is cut off; later occurrences stay in
    // the text.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            lines << QString::fromUtf8(line).section(QStringLiteral(": "), 1);
    return lines;
}

// A placeholder made from a prompt typed at `prompt`: active, the user's entry last, nothing else.
ConversationInfo barePrompt(const QDateTime& prompt, std::optional<QDateTime> modified = std::nullopt)
{
    // Without a separate modified time the file counts as written at the moment of the prompt.
    // Passing one moves the two apart: barePrompt(t0, at(60s)) has a file a minute newer than its
    // prompt.
    ConversationInfo c = sessionRecord(QStringLiteral("s"), modified.value_or(prompt));
    c.lastUserMessage = QStringLiteral("fix the build");
    c.lastUserMessageTime = prompt;
    c.lastEntryIsUser = true;
    return c;
}

// Works on its own copy and keeps the prompt's text and time. Clearing lastEntryIsUser and adding
// an answer takes the record out of the placeholder shape, so it can stand as the rival of a bare
// prompt.
ConversationInfo withState(ConversationInfo c, SessionState state, const QDateTime& modified)
{
    c.state = state;
    c.lastModified = modified;
    c.lastEntryIsUser = false;
    c.lastAssistantMessage = QStringLiteral("done it");
    return c;
}

using PublicationTest = TempHomeTest;

// Two records without an id are not repeats of each other, so this list has nothing to fold.
TEST_F(PublicationTest, AListWithoutRepeatsComesBackAsItIsAndTracesNothing)
{
    const QList<ConversationInfo> list{sessionRecord(QStringLiteral("a"), t0), sessionRecord(QStringLiteral("b"), t0),
                                       sessionRecord(QString(), t0), sessionRecord(QString(), t0)};
    const QList<ConversationInfo> published = publishConversations(list, QStringLiteral("refresh-merged"));
    // Equal contents would not be enough here: the result must still share the input's storage,
    // which shows that the list was not rebuilt.
    EXPECT_TRUE(published.isSharedWith(list));
    EXPECT_TRUE(traceLines().isEmpty());
}

// A occurs at minutes 1, 3 and 2, and its merged record stands at A's first place with the time
// and tokens of minute 3. C, at minutes 1 and 5, ends up at index 4 with 300 seconds. The two
// records with an empty id both survive and leave no trace, and B, seen once, leaves none either.
TEST_F(PublicationTest, RepeatsFoldIntoTheFirstPlaceWithOneTraceLinePerId)
{
    // The minute goes into both the modified time and the token count, so the assertions can tell
    // which record's values came through.
    auto record = [](const char* id, int minute) {
        ConversationInfo c = sessionRecord(QString::fromLatin1(id), t0.addSecs(60 * minute));
        c.inputTokens = minute;
        return c;
    };
    const QList<ConversationInfo> list{record("A", 1), record("B", 1), record("A", 3), record("", 1),
                                       record("", 2),  record("A", 2), record("C", 1), record("C", 5)};
    const QList<ConversationInfo> published = publishConversations(list, QStringLiteral("mark-done"));

    EXPECT_EQ(sessionIds(published), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QString(), QString(),
                                           QStringLiteral("C")}));
    EXPECT_EQ(published[0].lastModified, t0.addSecs(180));
    EXPECT_EQ(published[0].inputTokens, 3);
    EXPECT_EQ(published[4].lastModified, t0.addSecs(300));
    EXPECT_EQ(traceLines(), (QStringList{QStringLiteral("DUP-SID sid=A count=3 reason=mark-done"),
                                         QStringLiteral("DUP-SID sid=C count=2 reason=mark-done")}));
}

// The newer file is the base and decides state, agent type and modified time. What it lacks comes
// from the older record, even a completion time while the merged state is active.
TEST_F(PublicationTest, TheMergedRecordTakesTheBaseAndFillsItsGaps)
{
    ConversationInfo older = sessionRecord(QStringLiteral("s"), t0, SessionState::completed);
    older.lastUserMessage = QStringLiteral("old prompt");
    older.lastAssistantMessage = QStringLiteral("old answer");
    older.lastToolUse = QStringLiteral("Read");
    // The token counts are crossed on purpose: the older record has more input (900 against 100),
    // the newer more output (20 against 10). The expected 900 and 20 show that the larger value is
    // taken field by field, not both from the base.
    older.inputTokens = 900;
    older.outputTokens = 10;
    older.isWorktree = true;
    older.worktreeName = QStringLiteral("wt");
    older.modelName = QStringLiteral("claude-opus-4-1");
    older.completedAt = at(1s);
    older.lastUserMessageTime = at(-5s);
    older.lastMsgType = QStringLiteral("done");
    older.claudeSubAgents = {SubAgentInfo{.agentType = QStringLiteral("explore")}};
    ConversationInfo newer = sessionRecord(QStringLiteral("s"), at(5s), SessionState::active);
    newer.agentType = AgentType::codex;
    newer.lastEntryIsUser = true;
    // A text that is present but empty counts as a gap, so the old prompt is expected in the
    // merged record.
    newer.lastUserMessage = QString();
    newer.inputTokens = 100;
    newer.outputTokens = 20;
    newer.subagentCount = 1;  // not a bare prompt, so the newer file decides
    // Set on the base, yet expected to be false after the merge: this flag is not simply inherited
    // from the base.
    newer.isProgrammaticallySpawned = true;

    // Both argument orders must give the same record, because here the five seconds between the
    // files pick the base, not the position in the call.
    for (const bool newerFirst : {false, true}) {
        SCOPED_TRACE(newerFirst ? "newer first" : "older first");
        const ConversationInfo merged = newerFirst ? mergeDuplicateConversations(newer, older)
                                                   : mergeDuplicateConversations(older, newer);
        EXPECT_EQ(merged.state, SessionState::active);
        EXPECT_EQ(merged.agentType, AgentType::codex);
        EXPECT_TRUE(merged.lastEntryIsUser);
        EXPECT_EQ(merged.lastModified, at(5s));
        EXPECT_EQ(merged.lastUserMessage, QStringLiteral("old prompt"));
        EXPECT_EQ(merged.lastAssistantMessage, QStringLiteral("old answer"));
        EXPECT_EQ(merged.lastToolUse, QStringLiteral("Read"));
        EXPECT_EQ(merged.inputTokens, 900);
        EXPECT_EQ(merged.outputTokens, 20);
        EXPECT_TRUE(merged.isWorktree);
        EXPECT_EQ(merged.worktreeName, QStringLiteral("wt"));
        EXPECT_EQ(merged.modelName, QStringLiteral("claude-opus-4-1"));
        EXPECT_EQ(merged.lastMsgType, QStringLiteral("done"));
        EXPECT_EQ(merged.completedAt, at(1s));
        EXPECT_EQ(merged.lastUserMessageTime, at(-5s));
        EXPECT_EQ(merged.claudeSubAgents.size(), 1);
        EXPECT_EQ(merged.subagentCount, 1);
        EXPECT_FALSE(merged.isProgrammaticallySpawned);
    }
}

// One pair of records for the same session, with the answer to whether the incoming one should be
// the base.
struct PreferenceCase {
    const char* name;
    ConversationInfo existing;
    ConversationInfo incoming;
    bool incomingWins;
    bool decidedByContent;  ///< swapping the two flips the answer
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PreferenceCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const PreferenceCase& c, std::ostream* out)
{
    *out << c.name;
}

class DuplicatePreferenceTest : public ::testing::TestWithParam<PreferenceCase> {};

// The swapped call guards against an answer that comes from argument position. Two identical
// records can't pass it, since swapping them gives the same question again, so that case turns it
// off.
TEST_P(DuplicatePreferenceTest, PicksTheBase)
{
    const PreferenceCase& c = GetParam();
    EXPECT_EQ(prefersIncomingConversation(c.existing, c.incoming), c.incomingWins);
    if (c.decidedByContent) {
        EXPECT_EQ(prefersIncomingConversation(c.incoming, c.existing), !c.incomingWins);
    }
}

// Differs from the idle Claude case below only in agent type and message type, with the same
// times. That difference alone turns the expected answer from the placeholder to this record.
ConversationInfo codexCancelledIdle()
{
    ConversationInfo c = withState(barePrompt(t0), SessionState::idle, t0);
    c.agentType = AgentType::codex;
    c.lastMsgType = QStringLiteral("cancelled");
    return c;
}

// Sets the completion time apart from the modified time, so that a case can put it on either side
// of the rival's prompt.
ConversationInfo withCompletion(ConversationInfo c, const QDateTime& completed)
{
    c.completedAt = completed;
    return c;
}

// Against a placeholder, content outranks file age: a completion at 10 s answers a prompt at 0 s
// although the placeholder's file is 60 s newer, while a completion at 5 s can't answer a prompt
// at 10 s. Otherwise a gap of 2001 ms lets the newer file win even over a permission. With files 1
// s apart, a prompt 3 s newer decides; at 1500 ms compacting beats active. Then the record with
// more content wins, and last the newer time, with a full tie going to the incoming one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicatePreferenceTest,
    ::testing::Values(
        PreferenceCase{"completed after the prompt beats the placeholder whatever the times", barePrompt(t0, at(60s)),
                       withCompletion(withState(barePrompt(t0), SessionState::completed, t0), at(10s)), true, true},
        PreferenceCase{"completed before the prompt loses to the placeholder", barePrompt(at(10s)),
                       withCompletion(withState(barePrompt(t0), SessionState::completed, at(60s)), at(5s)), false,
                       true},
        PreferenceCase{"a permission beats the placeholder", barePrompt(at(60s)),
                       withState(barePrompt(t0), SessionState::permission, t0), true, true},
        PreferenceCase{"a cancelled idle Codex record beats the placeholder", barePrompt(at(60s)),
                       codexCancelledIdle(), true, true},
        PreferenceCase{"an idle Claude record leaves it to the times", barePrompt(at(60s)),
                       withState(barePrompt(t0), SessionState::idle, t0), false, true},
        PreferenceCase{"clearly newer file", sessionRecord(QStringLiteral("s"), t0, SessionState::permission),
                       sessionRecord(QStringLiteral("s"), at(2001ms), SessionState::idle), true, true},
        PreferenceCase{"clearly newer prompt",
                       withState(barePrompt(t0), SessionState::completed, t0),
                       withState(barePrompt(at(3s)), SessionState::completed, at(1s)), true, true},
        PreferenceCase{"livelier state within 2 s", sessionRecord(QStringLiteral("s"), at(1500ms)),
                       sessionRecord(QStringLiteral("s"), t0, SessionState::compacting), true, true},
        PreferenceCase{"richer record", sessionRecord(QStringLiteral("s"), t0, SessionState::completed),
                       withState(sessionRecord(QStringLiteral("s"), t0), SessionState::completed, t0), true, true},
        PreferenceCase{"alike in every rule: the incoming one", sessionRecord(QStringLiteral("s"), t0),
                       sessionRecord(QStringLiteral("s"), t0), true, false},
        PreferenceCase{"alike but older by a second: the existing one", sessionRecord(QStringLiteral("s"), at(1s)),
                       sessionRecord(QStringLiteral("s"), t0), false, false}),
    [](const auto& info) {
        std::string name = info.param.name;
        // Test names may hold only letters, digits and underscores, so "richer record" becomes
        // "richer_record". The cast matters because isalnum is undefined for negative char values.
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

// Length is compared before activity: three finished agents beat two running ones, and only
// between lists of equal length do the running ones win.
TEST(DuplicatePieces, SubAgentListsAndTexts)
{
    const SubAgentInfo running{.isRunning = true};
    const SubAgentInfo finished{};
    const QList<SubAgentInfo> three{finished, finished, finished};
    const QList<SubAgentInfo> twoRunning{running, running};
    EXPECT_EQ(mergeSubAgentLists(twoRunning, three), three);
    EXPECT_EQ(mergeSubAgentLists(QList<SubAgentInfo>{finished, finished}, twoRunning), twoRunning);
    EXPECT_EQ(mergeSubAgentLists(twoRunning, QList<SubAgentInfo>{running, running}), twoRunning);

    // An absent text and a present but empty one are different values here. When neither side has
    // any text, the present empty one is expected in either order, and absent comes back only if
    // both are absent.
    const std::optional<QString> none;
    const std::optional<QString> empty = QString();
    const std::optional<QString> a = QStringLiteral("a");
    const std::optional<QString> b = QStringLiteral("b");
    EXPECT_EQ(firstNonEmptyText(a, b), a);
    EXPECT_EQ(firstNonEmptyText(empty, b), b);
    EXPECT_EQ(firstNonEmptyText(empty, none), empty);
    EXPECT_EQ(firstNonEmptyText(none, empty), empty);
    EXPECT_EQ(firstNonEmptyText(none, none), none);

    EXPECT_EQ(laterOptionalDate(t0, at(1s)), at(1s));
    // A missing date loses to a present one instead of making the result missing.
    EXPECT_EQ(laterOptionalDate(std::nullopt, t0), t0);
    EXPECT_EQ(laterOptionalDate(std::nullopt, std::nullopt), std::nullopt);
}

// The first list is the published one, the second the refresh. B is missing from the refresh and
// drops out, A keeps its place and its published answer although the refresh has another, and C
// goes to the end although the refresh lists it first.
TEST_F(PublicationTest, TheStoreAddsNewSessionsAtTheEndAndKeepsPublishedOnesInPlace)
{
    ConversationInfo a = sessionRecord(QStringLiteral("A"), t0);
    a.lastAssistantMessage = QStringLiteral("published");
    ConversationInfo freshA = a;
    freshA.lastAssistantMessage = QStringLiteral("fresh");
    const QList<ConversationInfo> stored = storeRefreshedConversations(
        {a, sessionRecord(QStringLiteral("B"), t0)}, {sessionRecord(QStringLiteral("C"), t0), freshA});
    EXPECT_EQ(sessionIds(stored), (QStringList{QStringLiteral("A"), QStringLiteral("C")}));
    EXPECT_EQ(stored[0].lastAssistantMessage, QStringLiteral("published"));

    // A published list holding one id twice is folded by the store.
    EXPECT_EQ(sessionIds(storeRefreshedConversations({a, a}, {a})), QStringList{QStringLiteral("A")});
    // The count is 2, not 3: the refreshed A is not counted as a repeat of the published pair. The
    // earlier store call added no line, since its lists held no id twice.
    EXPECT_EQ(traceLines(), QStringList{QStringLiteral("DUP-SID sid=A count=2 reason=refresh-store")});
}

// The id "a" stands at index 0 with t0 and at index 3 with 2 s. The index lookup gives the first,
// the map the later one. Sorting puts the newest first and leaves "a" before "c", which share t0,
// in their earlier order.
TEST(ConversationRecords, OrderAndIndex)
{
    QList<ConversationInfo> list{sessionRecord(QStringLiteral("a"), t0), sessionRecord(QStringLiteral("b"), at(1s)),
                                 sessionRecord(QStringLiteral("c"), t0), sessionRecord(QStringLiteral("a"), at(2s))};
    EXPECT_EQ(firstIndexOfSession(list, QStringLiteral("a")), 0);
    EXPECT_EQ(firstIndexOfSession(list, QStringLiteral("z")), std::nullopt);
    EXPECT_EQ(conversationsBySessionId(list).value(QStringLiteral("a")).lastModified, at(2s));
    sortByLastModified(list);
    EXPECT_EQ(sessionIds(list), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"),
                                      QStringLiteral("c")}));
}

TEST(ConversationRecords, CopyWithoutPermissionKeepsEverythingElse)
{
    ConversationInfo waiting = sessionRecord(QStringLiteral("s"), t0, SessionState::permission);
    waiting.permissionTool = QStringLiteral("Bash");
    waiting.permissionDescription = QStringLiteral("rm -rf build");
    waiting.permissionRequestId = QStringLiteral("call_1");
    waiting.inputTokens = 42;
    // Starting from a copy and comparing whole records catches a change to any compared field, not
    // just the four that are altered here. The permission fields must become absent, not empty.
    ConversationInfo expected = waiting;
    expected.state = SessionState::active;
    expected.permissionTool.reset();
    expected.permissionDescription.reset();
    expected.permissionRequestId.reset();
    EXPECT_EQ(conversationWithoutPermission(waiting), expected);
}

// Times are relative: completedAgo counts back from now, promptAfterCompletion forward from the
// completion. Without the latter the fresh record gets no prompt time.
struct SettleCase {
    const char* name;
    SessionState freshState;
    QString freshType;
    std::optional<std::chrono::seconds> promptAfterCompletion;
    std::chrono::seconds completedAgo;
    // Checked only when expectedType is set; otherwise the whole record is compared with the fresh
    // one.
    SessionState expectedState;
    QString expectedType;  ///< empty: the fresh record comes back unchanged
};

// The hold lasts 600 s and excludes its end: at 599 s a completed session stays completed, at 600
// s it turns idle. Within the hold an idle or unprompted active record is put back to completed,
// but a newer prompt or a permission leaves the fresh record alone. An aborted one keeps
// "cancelled" as its type.
TEST(CompletionCopies, SettleByTheAgeOfThePublishedCompletion)
{
    const QDateTime now = at(1h);
    const SettleCase cases[] = {
        {"completed within the hold", SessionState::completed, "working", {}, 599s, SessionState::completed, "done"},
        {"completed past the hold", SessionState::completed, "done", {}, 600s, SessionState::idle, "done"},
        {"idle within the hold", SessionState::idle, "done", {}, 10s, SessionState::completed, "done"},
        {"idle past the hold", SessionState::idle, "done", {}, 700s, SessionState::idle, ""},
        {"active, unprompted since", SessionState::active, "working", {}, 30s, SessionState::completed, "done"},
        {"active, aborted", SessionState::active, "cancelled", {}, 30s, SessionState::completed, "cancelled"},
        {"active, prompted since", SessionState::active, "working", 5s, 30s, SessionState::active, ""},
        {"active past the hold", SessionState::active, "working", {}, 600s, SessionState::active, ""},
        {"permission", SessionState::permission, "working", {}, 10s, SessionState::permission, ""},
    };
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QDateTime completed = now.addSecs(-c.completedAgo.count());
        ConversationInfo previous = sessionRecord(QStringLiteral("s"), completed, SessionState::completed);
        previous.completedAt = completed;
        ConversationInfo fresh = sessionRecord(QStringLiteral("s"), now, c.freshState);
        fresh.lastMsgType = c.freshType;
        fresh.lastAssistantMessage = QStringLiteral("answer");
        // Set so that both outcomes show: a settled copy must clear the flag, an untouched record
        // must still have it.
        fresh.isProgrammaticallySpawned = true;
        if (c.promptAfterCompletion)
            fresh.lastUserMessageTime = completed.addSecs(c.promptAfterCompletion->count());

        const ConversationInfo settled = settleStateByCompletionTime(fresh, previous, now);
        if (c.expectedType.isEmpty()) {
            EXPECT_EQ(settled, fresh);
            continue;
        }
        EXPECT_EQ(settled.state, c.expectedState);
        EXPECT_EQ(settled.lastMsgType, c.expectedType);
        // The published time is carried over, not replaced by now, so a settled record used as the
        // next previous one is still aged from the same moment.
        EXPECT_EQ(settled.completedAt, completed);
        EXPECT_EQ(settled.lastAssistantMessage, QStringLiteral("answer"));
        EXPECT_FALSE(settled.isProgrammaticallySpawned);
    }

    // Without a published completion the fresh record is returned as it is, even with its own.
    ConversationInfo fresh = sessionRecord(QStringLiteral("s"), now, SessionState::completed);
    fresh.completedAt = at(-1h);
    fresh.lastAssistantMessage = QStringLiteral("answer");
    EXPECT_EQ(settleStateByCompletionTime(fresh, sessionRecord(QStringLiteral("s"), t0), now), fresh);

    // The given time replaces the record's own earlier completion, and with false as the last
    // argument the answer is left out of the copy.
    const ConversationInfo copy = completedConversationCopy(fresh, SessionState::completed, now, false);
    EXPECT_EQ(copy.completedAt, now);
    EXPECT_EQ(copy.lastMsgType, QStringLiteral("done"));
    EXPECT_FALSE(copy.lastAssistantMessage.has_value());
}

}  // namespace
