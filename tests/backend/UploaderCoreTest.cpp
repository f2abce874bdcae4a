/*
 * Checks the building blocks of the backend mirror one at a time, without a server: write order
 * per session, remote Codex terminals, answers read after an await, value types, sort orders, row
 * builders, dispatched prompts and filters. Coroutines are driven by running the event loop,
 * through waitUntil or QCoro::waitFor. Tests that need transcripts write small ones into a
 * temporary home first. Results are mostly compared as whole lists or objects, so an extra entry
 * or key fails a test as surely as a missing one.
 */
#include "agents/ScannedSkill.h"
#include "backend/BackendClient.h"
#include "backend/BackendMirror.h"
#include "backend/MirrorOrders.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/BackendRows.h"
#include "backend/DispatchedCommands.h"
#include "backend/CodexRemoteSession.h"
#include "backend/DeviceInventorySync.h"
#include "backend/LiveStatusSyncSequencer.h"
#include "transcripts/codex/CodexRollouts.h"
#include "usage/AgentUsage.h"

#include "support/EventLoop.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QCoroTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

// ── Per-session write order ──────────────────────────────────────────────────────────────────

TEST(LiveStatusSyncSequencerTest, OperationsOfOneSessionRunInEnqueueOrderWhileOtherSessionsGoAhead)
{
    LiveStatusSyncSequencer sequencer;
    QStringList ran;
    const auto op = [&](QString name, std::chrono::milliseconds delay) {
        // The captures live in this lambda object and not in the coroutine's frame, so the
        // sequencer has to keep the operation alive until its coroutine has ended.
        return [&ran, name, delay]() -> QCoro::Task<> {
            co_await QCoro::sleepFor(delay);
            ran << name;
        };
    };
    (void)sequencer.enqueue("s1", op("a1", 80ms));
    (void)sequencer.enqueue("s1", op("a2", 0ms));
    (void)sequencer.enqueue("s2", op("b1", 10ms));
    (void)sequencer.enqueue("s1", op("a3", 0ms));
    EXPECT_TRUE(sequencer.hasPending("s1"));
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 4; }));
    // a2 and a3 have no delay of their own but wait for a1's 80 ms, while b1 passes them after 10
    // ms. Without the order per session the list would begin with a2 and a3.
    EXPECT_EQ(ran, (QStringList{"b1", "a1", "a2", "a3"}));
    // The last name is added before its operation has returned, so the loop runs a little longer
    // to let the sequencer drop its entries.
    processEventsFor(20ms);
    EXPECT_FALSE(sequencer.hasPending("s1"));
    EXPECT_FALSE(sequencer.hasPending("s2"));
}

TEST(LiveStatusSyncSequencerTest, AnEarlierOperationFinishingLeavesTheLaterTailInPlace)
{
    LiveStatusSyncSequencer sequencer;
    bool firstDone = false;
    bool secondDone = false;
    QObject context;
    QCoro::connect(sequencer.enqueue("s", []() -> QCoro::Task<> { co_await QCoro::sleepFor(10ms); }), &context,
                   [&] { firstDone = true; });
    QCoro::connect(sequencer.enqueue("s", []() -> QCoro::Task<> { co_await QCoro::sleepFor(150ms); }), &context,
                   [&] { secondDone = true; });
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    EXPECT_FALSE(secondDone);
    // The first operation's end must not clear the session's entry, because by now that entry
    // stands for the second one. If it were cleared, a third operation could start beside the
    // second.
    EXPECT_TRUE(sequencer.hasPending("s"));
    ASSERT_TRUE(waitUntil([&] { return secondDone; }));
    EXPECT_FALSE(sequencer.hasPending("s"));
}

// ── Remote Codex session objects ─────────────────────────────────────────────────────────────

TEST(CodexResumePTYSessionTest, OutputKeepsTheLatest32KiBFromACharacterBoundaryAndReadsCutCharactersLeniently)
{
    CodexResumePTYSession session("s", "full", "/dev/pts/9", 0, -1, QDateTime::currentDateTimeUtc());
    QByteArray big(40000, 'x');
    // 40000 - 32768 = 7232 is the index of the first byte that survives the trim, so the Y must
    // lead the kept text. One byte less or more kept would put something else in front.
    big.replace(40000 - 32768, 1, "Y");
    const QString kept = session.appendOutput(big);
    EXPECT_EQ(kept.size(), 32768);
    EXPECT_TRUE(kept.startsWith('Y'));
    // One more byte pushes the Y out at the front, and the size stays at the limit.
    EXPECT_EQ(session.appendOutput("z").size(), 32768);

    // A character cut by the trim is dropped whole; one cut at the end costs that character, not the screen.
    CodexResumePTYSession cut("s", "full", "/dev/pts/9", 0, -1, QDateTime::currentDateTimeUtc());
    QByteArray euros;
    // The loop ends at 32769 bytes, which is 10923 signs of three bytes. With the four bytes added
    // below the total is 32773, so five are trimmed: one whole sign and two bytes of the next. The
    // byte left over from that sign has to go too, or the text would begin with a broken
    // character.
    while (euros.size() < 32768 + 1)
        euros += "\xE2\x82\xAC";  // €
    const QString text = cut.appendOutput(euros + "ok\xE2\x82");
    EXPECT_TRUE(text.startsWith(QStringLiteral("€")));
    // A strict decoder could give up on the whole text because of the two stray bytes at its end;
    // the length shows that the rest was kept.
    EXPECT_GT(text.size(), 10000);
    EXPECT_TRUE(text.contains(QStringLiteral("€ok")));
}

TEST(CodexResumePTYSessionTest, WriteSendsTheTextUnchangedAndReportsAFailedWrite)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CodexResumePTYSession session("s", "full", "/dev/pts/9", 0, fds[1], QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(session.write(QStringLiteral("héllo")));
    // Zero-filled, so the bytes read below form a terminated string for the comparison.
    char buffer[16] = {};
    // Five characters but six bytes, since é takes two in UTF-8. The exact count also shows that
    // no line break was added.
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "héllo");
    ::close(fds[0]);
    ::close(fds[1]);
    // The write end itself is closed, so the system call fails with an error. With only the read
    // end closed, the write would by default raise SIGPIPE and end the test program.
    EXPECT_FALSE(session.write(QStringLiteral("gone")));
}

TEST(CodexResumePTYRegistryTest, ARunIsFoundByBothKeysAndItsEndRemovesOnlyItsOwnEntries)
{
    // Runs made here share the key "phone-id" and differ only as objects, which lets two runs with
    // equal ids overlap.
    const auto session = [](const char* full) {
        return std::make_shared<CodexResumePTYSession>("phone-id", full, "/dev/pts/9", 0, -1, QDateTime());
    };
    CodexResumePTYRegistry registry;
    const auto earlier = session("01a274c8-c352-7780-a732-925253cbe11e");
    const auto later = session("01a274c8-c352-7780-a732-925253cbe11e");
    registry.add(earlier);
    EXPECT_EQ(registry.find("phone-id"), earlier);
    // For an id with dashes the short form is its second group, here c352 from 01a274c8-c352-7780.
    EXPECT_EQ(registry.find("c352"), earlier);
    EXPECT_EQ(registry.find("01a274c8-c352-7780-a732-925253cbe11e"), earlier) << "a full id by its short form";
    registry.add(later);
    // By now both keys lead to the later run. Removal therefore has to compare the stored object
    // and not just the key, or the end of the earlier run would make the later one unreachable.
    registry.remove(earlier);
    EXPECT_EQ(registry.find("phone-id"), later) << "the overlapping later run keeps its entries";
    registry.remove(later);
    EXPECT_EQ(registry.find("c352"), nullptr);

    const auto noDashes = session("abcdef0123456789");
    registry.add(noDashes);
    EXPECT_EQ(registry.find("abcdef01"), noDashes) << "an id without \"-\" by its first 8 characters";
}

TEST(OneShotBoolContinuationTest, OnlyTheFirstResumeCounts)
{
    QList<bool> answers;
    OneShotBoolContinuation continuation([&](bool value) { answers << value; });
    // The two calls carry different values, so the list tells a first call that wins from a last
    // one that wins, and its length shows that the callback ran once.
    continuation.resume(true);
    continuation.resume(false);
    EXPECT_EQ(answers, QList<bool>{true});
}

// ── Answers read after an await ──────────────────────────────────────────────────────────────

namespace {

/// A request that answers `answer` a moment after it was sent.
QCoro::Task<BackendResponse> answeredLater(BackendResponse answer)
{
    // The wait makes the reader suspend before the answer exists, which gives readAnswer time to
    // let the asker go.
    co_await QCoro::sleepFor(1ms);
    co_return answer;
}

// A plain function pointer, so that answered and answeredRows, which differ in their result type,
// go through the same helper and Read follows from the function passed.
template <typename Read>
using AnswerReader = QCoro::Task<std::optional<Read>> (*)(QCoro::Task<BackendResponse>, std::weak_ptr<const bool>,
                                                          std::function<void(const QString&)>);

/// What `reader` makes of `answer`, and what it said of it; its asker is let go while the
/// request runs when `askerGone`.
template <typename Read>
std::pair<std::optional<Read>, QStringList> readAnswer(AnswerReader<Read> reader, BackendResponse answer,
                                                       bool askerGone = false)
{
    // The reader gets this only as a weak pointer. Its value does not matter; what counts is
    // whether it still exists when the answer comes.
    auto asker = std::make_shared<const bool>(true);
    QStringList heard;
    QCoro::Task<std::optional<Read>> read =
        reader(answeredLater(std::move(answer)), asker, [&](const QString& why) { heard << why; });
    // This has to stand between starting the reader and waiting for it: the asker is alive when
    // the request goes out and gone when the answer arrives.
    if (askerGone)
        asker.reset();
    // Braces evaluate from left to right, so the wait is over before heard is copied. In the other
    // order the copy would lack what the reader said while it ran.
    return {QCoro::waitFor(std::move(read)), heard};
}

const BackendError kRefused{.httpStatus = 503, .code = "PGRST000", .message = "down"};

}  // namespace

TEST(AnsweredTest, AnAnswerPassesSilentlyAndRowsOnlyAsAList)
{
    const QJsonArray listed{QJsonObject{{"id", 7}}};
    EXPECT_EQ(readAnswer(answeredRows, {.value = listed}), std::pair(std::optional(listed), QStringList()));
    // An empty list is a real answer and must stay distinct from no answer, or a caller could not
    // tell "no rows" from a failure.
    EXPECT_EQ(readAnswer(answeredRows, {.value = QJsonArray()}), std::pair(std::optional(QJsonArray()), QStringList()));
    EXPECT_EQ(readAnswer(answeredRows, {.value = QJsonObject{{"id", 7}}}),
              std::pair(std::optional<QJsonArray>(), QStringList{"the answer is not a list of rows"}));

    // Unlike answeredRows, answered hands on the whole response and accepts an object as its
    // value.
    const auto [object, heard] = readAnswer(answered, {.value = QJsonObject{{"remote_mode", true}}});
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->value, QJsonObject({{"remote_mode", true}}));
    EXPECT_TRUE(heard.isEmpty());
}

TEST(AnsweredTest, AFailureIsSaidOnceUnlessItsAskerIsGoneByThen)
{
    EXPECT_EQ(readAnswer(answeredRows, {.error = kRefused}),
              std::pair(std::optional<QJsonArray>(), QStringList{"down (code PGRST000, HTTP 503)"}));
    const auto [failed, heard] = readAnswer(answered, {.error = kRefused});
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(heard, QStringList{"down (code PGRST000, HTTP 503)"});

    // The object that asked is gone: nothing it would have done runs, a failure included.
    EXPECT_EQ(readAnswer(answeredRows, {.error = kRefused}, true), std::pair(std::optional<QJsonArray>(), QStringList()));
    // A good answer is dropped as well, so a caller that gets nothing and hears nothing knows that
    // its asker is gone.
    EXPECT_EQ(readAnswer(answeredRows, {.value = QJsonArray{1}}, true), std::pair(std::optional<QJsonArray>(), QStringList()));
    const auto [gone, heardWhenGone] = readAnswer(answered, {.error = kRefused}, true);
    EXPECT_FALSE(gone.has_value());
    EXPECT_TRUE(heardWhenGone.isEmpty());
}

// ── Value types ──────────────────────────────────────────────────────────────────────────────

TEST(UploaderTypesTest, TurnSnapshotsNeedSessionAndTurnNumberAndIgnoreOtherKeys)
{
    EXPECT_FALSE(ExistingConversationTurnSnapshot::fromJson({{"session_id", "s"}}));
    // A number sent as text is not converted; the snapshot is refused just as if the key were
    // missing.
    EXPECT_FALSE(ExistingConversationTurnSnapshot::fromJson({{"session_id", "s"}, {"turn_number", "3"}}));
    const auto bare = ExistingConversationTurnSnapshot::fromJson({{"session_id", "s"}, {"turn_number", 3}, {"x", 1}});
    ASSERT_TRUE(bare);
    // Comparing the whole value also shows that the members not sent stay unset and that the
    // unknown key x leaves no trace.
    EXPECT_EQ(*bare, (ExistingConversationTurnSnapshot{.sessionId = "s", .turnNumber = 3}));
    const auto full = ExistingConversationTurnSnapshot::fromJson(
        {{"session_id", "s"}, {"turn_number", 4}, {"tools", QJsonArray{"Bash", "Edit"}}, {"is_active", true},
         {"ctx_tokens", 1200}, {"model_name", QJsonValue()}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->tools, (QStringList{"Bash", "Edit"}));
    EXPECT_EQ(full->isActive, true);
    EXPECT_EQ(full->ctxTokens, 1200);
    // An explicit JSON null reads the same as a key that is not there.
    EXPECT_FALSE(full->modelName);
}

TEST(UploaderTypesTest, PermOptsAndPersistedSessionsDecodeTheirOptionalMembers)
{
    const auto opts = PermOpts::fromJson({{"id", 7}, {"tool_name", "Bash"}});
    ASSERT_TRUE(opts);
    EXPECT_EQ(opts->id, 7);
    EXPECT_FALSE(opts->options);
    const auto withOptions = PermOpts::fromJson({{"options", QJsonArray{QJsonObject{{"label", "Yes"}}}}});
    ASSERT_TRUE(withOptions && withOptions->options);
    EXPECT_EQ(withOptions->options->at(0).value("label"), "Yes");
    // One entry that is not an object makes the whole decode fail; it is not skipped, so a caller
    // never sees a shortened list of options.
    EXPECT_FALSE(PermOpts::fromJson({{"options", QJsonArray{1}}}));

    const PersistedCodexRemoteSession session{.shortSessionId = "abc", .fullThreadId = "t-1",
                                              .serverURL = "ws://127.0.0.1:5000", .projectPath = std::nullopt,
                                              .createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)};
    const QJsonObject json = session.toJson();
    // An unset path leaves its key out altogether and is not written as null.
    EXPECT_FALSE(json.contains("projectPath"));
    // The time is written in UTC with milliseconds even when they are zero, so the text has the
    // same shape for all sessions.
    EXPECT_EQ(json.value("createdAt").toString(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(PersistedCodexRemoteSession::fromJson(json), session);

    // A session saved at a fraction of a second keeps it, saved and read again.
    QFile fixture(QStringLiteral(VESTIBROOK_REPRODUCERS "/codex-remote-session-milliseconds.json"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QJsonObject saved = QJsonDocument::fromJson(fixture.readAll()).object();
    const auto restored = PersistedCodexRemoteSession::fromJson(saved);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->createdAt.time().msec(), 123);
    // Compares the complete object, so a key that was lost, added or written in another format on
    // the way through would show.
    EXPECT_EQ(restored->toJson(), saved);
}

TEST(UploaderTypesTest, ScanTargetsDifferingOnlyInLivenessAreDifferentSetMembers)
{
    const TerminalTuiScanTarget live{.sessionId = "s", .projectPath = std::nullopt, .agentType = "Claude",
                                     .lastActivity = QDateTime::fromSecsSinceEpoch(5, Qt::UTC), .isLive = true};
    TerminalTuiScanTarget idle = live;
    idle.isLive = false;
    // live goes in twice and counts once, while idle stays a member of its own. QSet needs
    // equality and hash to agree on this, so a field added to one belongs in the other too.
    EXPECT_EQ((QSet<TerminalTuiScanTarget>{live, idle, live}).size(), 2);
    // A missing third member and an empty one are different values here, which gives two members.
    EXPECT_EQ((QSet<AgentTerminalCandidate>{{"/dev/pts/1", "claude", std::nullopt}, {"/dev/pts/1", "claude", ""}}).size(), 2);
}

// ── Orders ───────────────────────────────────────────────────────────────────────────────────

TEST(UploaderOrdersTest, ScanTargetsPutLiveOnesFirstThenNewestAndKeepTies)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto target = [](QString id, bool live, QDateTime at) {
        return TerminalTuiScanTarget{.sessionId = id, .projectPath = {}, .agentType = "Codex", .lastActivity = at,
                                     .isLive = live};
    };
    // Liveness outranks age: hour-old-live comes before old-idle, although the idle one was active
    // a second ago. The two ties have the same time, so only a sort that keeps the input order
    // puts tie-1 first on every run.
    QList<TerminalTuiScanTarget> targets{target("old-idle", false, now.addSecs(-1)), target("tie-1", true, now),
                                         target("hour-old-live", true, now.addSecs(-3600)), target("tie-2", true, now)};
    MirrorOrders::sortTuiScanTargets(targets);
    QStringList order;
    for (const auto& t : targets)
        order << t.sessionId;
    EXPECT_EQ(order, (QStringList{"tie-1", "tie-2", "hour-old-live", "old-idle"}));
}

TEST(UploaderOrdersTest, SkillsSortByAgentThenPrefixThenNameIgnoringCase)
{
    const auto skill = [](QString agent, QString prefix, QString name) {
        ScannedSkill s;
        s.agentType = agent;
        s.invocationPrefix = prefix;
        s.name = name;
        return s;
    };
    // The agent is compared with its case: "C" (67) sorts before "c" (99), so Codex leads and
    // codex ends the list. Within claude, "$" (36) comes before "/" (47), which puts zz ahead of
    // Alpha. Alpha and alpha differ only in case and come out in their input order.
    QList<ScannedSkill> skills{skill("codex", "$", "a"), skill("claude", "/", "beta"), skill("claude", "/", "Alpha"),
                               skill("claude", "/", "alpha"), skill("Codex", "/", "z"), skill("claude", "$", "zz")};
    DeviceInventorySync::sortScannedSkills(skills);
    QStringList order;
    for (const auto& s : skills)
        order << s.agentType + s.invocationPrefix + s.name;
    EXPECT_EQ(order, (QStringList{"Codex/z", "claude$zz", "claude/Alpha", "claude/alpha", "claude/beta", "codex$a"}));
}

// ── Row builders ─────────────────────────────────────────────────────────────────────────────

TEST(BackendRowsTest, StatusAndUsageRowsCarryRawValuesAndTierText)
{
    const AgentStatusRow status = BackendRows::makeAgentStatusRow(
        {.agentName = Agent::kiro, .sessionId = "k1", .status = AgentStatus::blocked, .details = std::nullopt,
         .characterStyle = std::nullopt, .updatedAt = {}});
    // The members left unset, the empty update time among them, produce no keys at all, so the row
    // holds only these three.
    EXPECT_EQ(status.toJson(), (QJsonObject{{"agent_name", "kiro"}, {"session_id", "k1"}, {"status", "BLOCKED"}}));

    AgentUsage usage{.agent = "claude", .sessionPct = 40, .deficitPct = 3, .inputTokens = 10,
                     .modelTiers = {{.name = "Opus", .usedPct = 40, .resetIn = 3600, .resetDescription = std::nullopt}}};
    const AgentUsageRow row = BackendRows::makeAgentUsageRow(usage, "desk");
    // The tiers travel as JSON text inside one column. They are parsed again here so that the
    // comparison does not depend on the order of keys in the text.
    const QJsonArray tiers = QJsonDocument::fromJson(row.modelTiers.toUtf8()).array();
    ASSERT_EQ(tiers.size(), 1);
    EXPECT_EQ(tiers[0].toObject(), (QJsonObject{{"name", "Opus"}, {"used_pct", 40}, {"reset_in", 3600}}));
    EXPECT_EQ(row.toJson().value("deficit_pct"), 3);
    EXPECT_FALSE(row.toJson().contains("plan_name"));
    // No tiers give an empty JSON list and not an empty string, so the column can be parsed in
    // either case.
    EXPECT_EQ(BackendRows::modelTiersText({}), "[]");
}

TEST(BackendRowsTest, SubAgentRowsNameTheChildAndFollowItsState)
{
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    ConversationInfo child{.lastUserMessage = QString(250, 'p'), .sessionId = "child", .lastModified = modified,
                           .state = SessionState::compacting, .agentType = AgentType::codex, .inputTokens = 5,
                           .cacheReadTokens = 6, .cacheCreationTokens = 7};
    ConversationReader::CodexSessionMeta meta{.parentSessionId = "parent", .agentNickname = "Nick", .agentRole = "reviewer"};

    SubAgentRow row = BackendRows::makeSubAgentRow(child, meta);
    // Nickname and role are joined by a middle dot. The checks below take them away one by one to
    // walk through the fallbacks.
    EXPECT_EQ(row.description, QStringLiteral("Nick \u00B7 reviewer"));
    // Compacting counts as work in progress, so the row is running and has no finish time.
    EXPECT_EQ(row.state, "running");
    EXPECT_FALSE(row.finishedAt);
    EXPECT_EQ(row.createdAt, "2023-11-14T22:13:20Z");
    // All three kinds of input count towards the context: 5 + 6 + 7 = 18.
    EXPECT_EQ(row.contextTokens, 18);
    EXPECT_EQ(row.parentSessionId, "parent");

    meta.agentNickname.reset();
    EXPECT_EQ(BackendRows::makeSubAgentRow(child, meta).description, "reviewer");
    // An empty role is treated like a missing one. With neither name nor role the description
    // falls back to the last user message, cut from 250 to 200 characters.
    meta.agentRole = "";
    child.state = SessionState::idle;
    row = BackendRows::makeSubAgentRow(child, meta);
    EXPECT_EQ(row.description, QString(200, 'p'));
    EXPECT_EQ(row.state, "completed");
    // The finish time is the transcript's last change, not the moment the row was built, so
    // building the row again gives the same value.
    EXPECT_EQ(row.finishedAt, "2023-11-14T22:13:20Z");
}

// ── Records of dispatched prompts ──────────────────────────────────────────────

TEST(DispatchedCommandsTest, ADispatchedPromptIsTiedToOneTurnWithinHalfAnHour)
{
    DispatchedCommands commands;
    // Outer blanks are dropped and inner runs of white space, line breaks included, become one
    // space. That is why "fix the bug" finds this record below.
    commands.record("s", "cmd-1", "  fix \n the   bug ");
    EXPECT_FALSE(commands.take("s", "something else"));
    EXPECT_EQ(commands.take("s", "fix the bug"), "cmd-1");
    // A successful take uses the record up, so a second turn with the same text is not tied to the
    // same command. The failed take above used up nothing.
    EXPECT_FALSE(commands.take("s", "fix the bug"));

    // An identical prompt wins over an older one that only begins the same way.
    commands.record("s", "older", "deploy the site");
    commands.record("s", "newer", "deploy the site to staging");
    EXPECT_EQ(commands.take("s", "deploy the site to staging"), "newer");
    // No identical record is left, so the older one matches because the turn's text begins with
    // its prompt.
    EXPECT_EQ(commands.take("s", "deploy the site and wait"), "older");
    EXPECT_FALSE(commands.take("s", "deploy")) << "a short text matches only when identical";

    // A command recorded again replaces its record; a session keeps its 32 newest.
    commands.record("t", "cmd", "first text");
    commands.record("t", "cmd", "second text");
    EXPECT_FALSE(commands.take("t", "first text"));
    // Numbers 0 to 32 make 33 records, one over the limit, so only number 0 is pushed out and
    // number 1 is the oldest still found.
    for (int i = 0; i < 33; ++i)
        commands.record("u", QString::number(i), QStringLiteral("prompt number %1").arg(i));
    EXPECT_FALSE(commands.take("u", "prompt number 0"));
    EXPECT_EQ(commands.take("u", "prompt number 1"), "1");

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The limit is inclusive: 1800 seconds is still recent, 1801 is not. Both checks use the same
    // now, so the run time of the test cannot shift the edge.
    EXPECT_TRUE((RecentDispatchedCommand{"c", "p", now.addSecs(-1800)}).isRecent(now));
    EXPECT_FALSE((RecentDispatchedCommand{"c", "p", now.addSecs(-1801)}).isRecent(now));
}

// ── Mirror filters and counts ────────────────────────────────────────────────────────────────

TEST(MirrorFiltersTest, FinishedRowsAreLiveActivityCandidatesForTenMinutes)
{
    const QDateTime now = QDateTime::fromString("2024-05-01T12:00:00Z", Qt::ISODate);
    struct Case {
        QString state;
        std::optional<QString> lastModified;
        bool candidate;
    };
    // Only completed rows depend on their time. 11:50:01 is 599 seconds old and stays, 11:49:59 is
    // 601 seconds old and goes. A time ahead of now counts as fresh, with or without a fraction
    // both forms are read, and a missing or unreadable time rules a completed row out.
    const QList<Case> cases{{"active", std::nullopt, true},
                            {"idle", "garbage", true},
                            {"completed", "2024-05-01T11:50:01Z", true},
                            {"completed", "2024-05-01T11:50:01.000Z", true},
                            {"completed", "2024-05-01T11:49:59Z", false},
                            {"completed", "2024-05-01T12:30:00Z", true},
                            {"completed", std::nullopt, false},
                            {"completed", "", false},
                            {"completed", "yesterday", false}};
    for (const Case& c : cases) {
        const SessionRow row{.sessionId = "s", .state = c.state, .lastModified = c.lastModified};
        EXPECT_EQ(MirrorOrders::isLiveActivityCandidateRow(row, now), c.candidate)
            << c.state.toStdString() << " " << c.lastModified.value_or("-").toStdString();
    }
}

TEST(MirrorFiltersTest, CodexChildrenAreCountedUnderTheirParent)
{
    TempHome home;
    home.write("rollout-child.jsonl",
               R"({"type":"session_meta","payload":{"id":"c3","source":{"subagent":{"thread_spawn":{"parent_thread_id":"p-1"}}}}})"
               "\n");
    const auto codex = [](QString id, std::optional<QString> parent, SessionState state, QString file = {}) {
        return ConversationInfo{.sessionFile = file, .sessionId = id, .state = state, .agentType = AgentType::codex,
                                .codexParentSessionId = parent};
    };
    // c1 and c2 name their parent directly, and waiting for a permission counts as running. c3 has
    // an empty parent, so p-1 has to come from its transcript's first line; being completed, it
    // adds to the total only. A session that names itself and one without a parent are left out.
    QList<ConversationInfo> conversations{codex("c1", "p-1", SessionState::active),
                                          codex("c2", "p-1", SessionState::permission),
                                          codex("c3", "", SessionState::completed, home.path("rollout-child.jsonl")),
                                          codex("self", "self", SessionState::active),
                                          codex("orphan", std::nullopt, SessionState::active)};
    // Has the same parent but another agent type, so it must not raise the count of p-1 to four.
    ConversationInfo claude = codex("x", "p-1", SessionState::active);
    claude.agentType = AgentType::claude;
    conversations << claude;

    const auto counts = MirrorOrders::codexSubagentCountsByParent(conversations);
    EXPECT_EQ(counts.size(), 1);
    EXPECT_EQ(counts.value("p-1"), (CodexSubagentCounts{.total = 3, .running = 2}));
}

TEST(MirrorFiltersTest, ConversationsSortSmallestTranscriptFirstAndUnreadableLast)
{
    TempHome home;
    home.write("ten.jsonl", QByteArray(10, 'x'));
    home.write("five.jsonl", QByteArray(5, 'x'));
    QList<ConversationInfo> conversations{{.sessionFile = home.path("ten.jsonl"), .sessionId = "10"},
                                          {.sessionFile = home.path("missing.jsonl"), .sessionId = "missing"},
                                          {.sessionFile = home.path("five.jsonl"), .sessionId = "5"}};
    MirrorOrders::sortConversationsByFileSize(conversations);
    QStringList order;
    for (const auto& c : conversations)
        order << c.sessionId;
    EXPECT_EQ(order, (QStringList{"5", "10", "missing"}));
    // Relies on the sort above having moved the missing file to index 2. The largest possible size
    // is what places a file that cannot be read behind all others.
    EXPECT_EQ(MirrorOrders::transcriptFileSize(conversations[2]), std::numeric_limits<qint64>::max());
}

// ── Start-up without a backend ───────────────────────────────────────────────────────────────

TEST(UploaderStartTest, WithoutABackendTheUploaderLogsTwoLinesAndStartsNothing)
{
    TempHome home;
    TestSettings userSettings;
    // Has to exist before the uploader, whose constructor writes the lines checked below.
    LogCapture log;
    BackendMirror uploader(BackendMirror::Environment{.baseAddress = "https://YOUR_PROJECT.example",
                                                            .publicKey = "YOUR_KEY"},
                              userSettings.manager, nullptr);
    EXPECT_EQ(log.lines(), (QStringList{"[Vestibrook] SupabaseUploader.init begin",
                                        "[Vestibrook] SupabaseUploader.init skipped: config missing"}));
    // Callers have to expect a null client in this state. The character style still has its
    // default, and the user id can be set and cleared as usual.
    EXPECT_EQ(uploader.client(), nullptr);
    EXPECT_EQ(uploader.characterStyle(), "cat");
    uploader.setUserId("u", true);  // its stale-row clean-up returns at once
    EXPECT_EQ(uploader.cachedUserId(), "u");
    uploader.clearUserId();
    EXPECT_FALSE(uploader.cachedUserId());
}

TEST(UploaderOrdersTest, LiveActivityShowsAWaitingPermissionFirstThenTheNewest)
{
    const auto row = [](const char* id, const char* state, const char* updated) {
        return SessionRow{.sessionId = id, .state = state, .updatedAt = updated};
    };
    // The oldest of the three rows, so it can only come first because of its state.
    const SessionRow asking = row("a", "permission", "2026-03-01T09:00:00Z");
    const SessionRow working = row("b", "active", "2026-03-01T09:05:00Z");
    const SessionRow older = row("c", "active", "2026-03-01T09:01:00Z");
    EXPECT_TRUE(LiveActivityPublisher::sessionRowPrecedes(asking, working, {}));
    EXPECT_FALSE(LiveActivityPublisher::sessionRowPrecedes(working, asking, {}));
    EXPECT_TRUE(LiveActivityPublisher::sessionRowPrecedes(working, older, {}));
    // A row must not precede itself: a comparison used for sorting has to be strict, or the
    // behaviour of std::sort is undefined.
    EXPECT_FALSE(LiveActivityPublisher::sessionRowPrecedes(working, working, {}));
    // A permission answered in the last seconds counts as work: the newest row leads.
    const QHash<QString, QDateTime> resolved{{"a", QDateTime::currentDateTimeUtc()}};
    // With its permission answered, a no longer gets ahead by its state, so the times decide:
    // 09:05 for b beats 09:00 for a. Both directions are checked, so a result that is false either
    // way, a tie, would fail.
    EXPECT_FALSE(LiveActivityPublisher::sessionRowPrecedes(asking, working, resolved));
    EXPECT_TRUE(LiveActivityPublisher::sessionRowPrecedes(working, asking, resolved));
}
