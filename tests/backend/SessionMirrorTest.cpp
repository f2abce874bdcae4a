/*
 * Checks the rules behind the session mirror without a backend: when a live status may go out, how
 * a conversation becomes a row, what identifies a finished turn and which terminals are scanned.
 * Most tests pass plain values to static functions and compare the results. The scan test instead
 * commits rows to a SessionRowMirror, from which LiveStatusSync picks its targets. Ages are
 * counted from one fixed moment, so limits can be tested to the second. Only the sync log test
 * touches the disk, inside a temporary home.
 */
#include "backend/AccountLink.h"
#include "backend/BackendRows.h"
#include "backend/LiveStatusSync.h"
#include "backend/LiveStatusThrottle.h"
#include "backend/DonePushNotifier.h"
#include "backend/MirrorLog.h"
#include "backend/MirrorParts.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

#include "support/TempHome.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

// Fixed and in UTC, so expected timestamps can be written out as text.
const QDateTime kMirrorNow = QDateTime::fromString("2026-03-02T12:00:00Z", Qt::ISODate);

// Negative values lie in the past: at(-60) is 11:59:00. Rounding to whole milliseconds keeps
// fractions such as 0.1 s exact, where cutting off could lose one.
QDateTime at(double secondsFromNow)
{
    return kMirrorNow.addMSecs(qRound64(secondsFromNow * 1000));
}

/// Live status writes that nobody hears of: without a backend none is made.
struct QuietReports final : LiveStatusSync::Reports {
    // The co_return makes each body a coroutine, so the caller gets a task that finishes without
    // doing anything.
    QCoro::Task<> statusWritten() override { co_return; }
    QCoro::Task<> statusFailed(QString, QString) override { co_return; }
};

}  // namespace

// ── Throttle ─────────────────────────────────────────────────────────────────────────────────

TEST(LiveStatusThrottleTest, ChangedForcedAndQuestionWritesGoOutAndRepeatsWaitForTheInterval)
{
    // One row of the table: an input, whether the write is forced, and the decision expected for
    // it.
    struct Case {
        const char* name;
        LiveStatusThrottleInput input;
        bool force;
        LiveStatusThrottleDecision expected;
    };
    // Builds an exact repeat, in which the new state, tool and input equal the last ones and the
    // last upload was the given number of seconds ago. The special cases start from this and alter
    // one thing each.
    const auto last = [](QString state, double ago, std::optional<QString> tool = std::nullopt,
                         std::optional<QString> input = std::nullopt) {
        return LiveStatusThrottleInput{.newState = state, .newTool = tool, .newToolInput = input,
                                       .lastState = state, .lastTool = tool, .lastToolInput = input,
                                       .lastUpload = at(-ago), .now = kMirrorNow};
    };
    // The last input is absent and the new one is present but empty. These count as different, so
    // the write goes out after only 0.1 s.
    auto emptyInput = last("tool_use", 0.1, "Bash");
    emptyInput.newToolInput = QString();
    // Without a time for the last upload there is nothing to wait for, and the repeat goes out.
    auto noTime = last("active", 0.1);
    noTime.lastUpload.reset();
    // A negative age puts the last upload 1 s in the future. The elapsed time is then -1 s, below
    // the interval, so the repeat is skipped.
    auto clockBack = last("active", -1.0);
    // Only the lower-case "question" is exempt from waiting; this spelling is throttled like other
    // states.
    auto capitalQuestion = last("Question", 0.1);

    // The first flag of go() is true only for the first write, which has no last state. The second
    // is true for writes that need not wait: first, forced, changed or a question. A repeat that
    // waited long enough gets false for both. The interval includes its end: 0.5 s is skipped and
    // 0.8 s goes out.
    const QList<Case> cases{
        {"first write", {.newState = "active", .now = kMirrorNow}, false, LiveStatusThrottleDecision::go(true, true)},
        {"forced repeat", last("completed", 0.1), true, LiveStatusThrottleDecision::go(false, true)},
        {"absent then empty input", emptyInput, false, LiveStatusThrottleDecision::go(false, true)},
        {"repeat after 0.5 s", last("tool_use", 0.5, "Bash", "ls"), false, LiveStatusThrottleDecision::skip()},
        {"repeat after 0.8 s", last("tool_use", 0.8, "Bash", "ls"), false, LiveStatusThrottleDecision::go(false, false)},
        {"repeat after 1.2 s", last("tool_use", 1.2, "Bash", "ls"), false, LiveStatusThrottleDecision::go(false, false)},
        {"repeat without a time", noTime, false, LiveStatusThrottleDecision::go(false, false)},
        {"question repeat", last("question", 0.1), false, LiveStatusThrottleDecision::go(false, true)},
        {"Question is not a question", capitalQuestion, false, LiveStatusThrottleDecision::skip()},
        {"clock went back", clockBack, false, LiveStatusThrottleDecision::skip()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LiveStatusThrottle::decide(c.input, c.force), c.expected) << c.name;
}

// ── Row mapping ──────────────────────────────────────────────────────────────────────────────

TEST(SessionRowTest, AConversationMapsToEveryColumnWithCutsCountsAndNullsForWhatItLacks)
{
    // Each text is longer than its limit, and the subagent field disagrees with the subagent list
    // on purpose, so the checks show which source wins.
    ConversationInfo conversation{.projectName = "vestibrook",
                                  .projectPath = "/work/vestibrook",
                                  .lastUserMessage = QString(250, u'u'),
                                  .lastAssistantMessage = QString(900, u'a'),
                                  .sessionId = "sess-1",
                                  .lastModified = at(-60),
                                  .state = SessionState::active,
                                  .agentType = AgentType::claude,
                                  .lastToolUse = QString(210, u't'),
                                  .subagentCount = 1,
                                  .lastMsgType = "done",
                                  .claudeSubAgents = {{.isRunning = true}, {}, {}},
                                  .inputTokens = 7,
                                  .modelName = "claude-opus-4"};
    const SessionRow row = BackendRows::makeSessionRow(conversation, "acct", "desk", std::nullopt, kMirrorNow);
    EXPECT_EQ(row.agentType, "Claude");
    EXPECT_EQ(row.state, "active");
    EXPECT_EQ(row.lastUserMessage->size(), 200);
    EXPECT_EQ(row.lastAssistantMessage->size(), 800);
    EXPECT_EQ(row.lastToolUse->size(), 200);
    // The list of three wins over the field, which says 1. One entry of the list is running.
    EXPECT_EQ(row.subagentCount, 3);
    EXPECT_EQ(row.runningSubagentCount, 1);
    EXPECT_EQ(row.lastModified, "2026-03-02T11:59:00Z");
    EXPECT_EQ(row.updatedAt, "2026-03-02T12:00:00Z");
    // Compared only with zero, which leaves the exact size free to change.
    EXPECT_GT(row.contextWindowSize, 0);
    // The state is still active, so the flag comes from the "done" message type.
    EXPECT_TRUE(row.isDoneCompletion);

    // Counts handed in replace those taken from the list, 5 and 2 instead of 3 and 1, even though
    // this conversation is not a Codex one.
    const SessionRow withChildren =
        BackendRows::makeSessionRow(conversation, "acct", "desk", CodexSubagentCounts{5, 2}, kMirrorNow);
    EXPECT_EQ(withChildren.subagentCount, 5);
    EXPECT_EQ(withChildren.runningSubagentCount, 2);

    const QJsonObject json = row.toJson();
    // Pins the number of columns, so adding or removing one means changing this line. The done
    // flag is kept out of the JSON; it serves the program itself.
    EXPECT_EQ(json.size(), 31);
    // The object is const, so a missing key would read as undefined and not as null. The check
    // therefore proves that the column is sent with an explicit null.
    EXPECT_TRUE(json["branch_name"].isNull());
    EXPECT_TRUE(json["replaced_by"].isNull());
    EXPECT_FALSE(json.contains("is_done_completion"));
    EXPECT_EQ(json["input_tokens"].toInteger(), 7);
}

TEST(SessionRowTest, StatesAgentsAndCodexParentsAreWrittenAsThePhoneReadsThem)
{
    // The age is in seconds, counted back from kMirrorNow to the last change.
    struct Case {
        SessionState state;
        qint64 age;
        QString expected;
    };
    // A completed session turns idle around two hours, or 7200 s: one second less keeps it
    // completed, one second more does not. The other states here are written under their own
    // names.
    for (const Case& c : QList<Case>{{SessionState::completed, 7199, "completed"},
                                     {SessionState::completed, 7201, "idle"},
                                     {SessionState::idle, 10, "idle"},
                                     {SessionState::compacting, 10, "compacting"},
                                     {SessionState::permission, 10, "permission"}}) {
        const ConversationInfo conversation{.sessionId = "s", .lastModified = at(-c.age), .state = c.state};
        EXPECT_EQ(BackendRows::makeSessionRow(conversation, "a", "d", std::nullopt, kMirrorNow).state, c.expected) << c.age;
    }
    const QStringList names{"Claude", "Codex", "Gemini", "OpenCode", "Copilot", "Kiro", "Droid"};
    // Goes through all agent types, so a newly added one whose name is not in the list fails here.
    // Only membership is checked, not which name belongs to which type.
    for (const AgentType agent : ConversationReader::AgentTypes::allCases) {
        const ConversationInfo conversation{.sessionId = "s", .agentType = agent, .codexParentSessionId = "parent"};
        const SessionRow row = BackendRows::makeSessionRow(conversation, "a", "d", std::nullopt, kMirrorNow);
        EXPECT_TRUE(names.contains(row.agentType)) << row.agentType.toStdString();
        // The parent id is written for each agent type, not just for Codex.
        EXPECT_EQ(row.replacedBy, "parent");
    }
}

TEST(SessionRowTest, RowsDifferingOnlyInDeviceTimeOrDoneFlagHaveTheSameContent)
{
    // Each mapping stamps updatedAt with the current time. If that counted as content, no row
    // would ever look unchanged and each pass would write them all again.
    const SessionRow row{.sessionId = "s", .state = "active", .deviceId = "d1", .updatedAt = "t1"};
    SessionRow other = row;
    other.deviceId = "d2";
    other.updatedAt = "t2";
    other.isDoneCompletion = true;
    EXPECT_TRUE(row.sameContent(other));
    other.lastToolUse = "Bash";
    EXPECT_FALSE(row.sameContent(other));
}

// ── Commits: done pushes and live status ─────────────────────────────────────────────────────

TEST(SessionCommitTest, DoneSignatureKeysTheTurnByItsTimeElseByItsMessages)
{
    // The unit separator from ASCII, a control character that is unlikely in messages, so joined
    // parts do not run into each other.
    const QChar us(0x1F);
    SessionRow row{.agentType = "Codex", .state = "completed", .lastUserMessage = "hi",
                   .lastAssistantMessage = "yo", .lastUserMessageTime = "2026-03-02T11:00:00Z"};
    // The user message's time identifies the turn, and the assistant's text has no part in the
    // signature.
    EXPECT_EQ(DonePushNotifier::signature(row),
              QStringList({"completed", "Codex", "2026-03-02T11:00:00Z", "hi"}).join(us));
    // A time without text counts as no time. Both messages, joined by the separator, take its
    // place, so the parts become completed, Codex, hi, yo, hi.
    row.lastUserMessageTime = QString();
    EXPECT_EQ(DonePushNotifier::signature(row),
              QStringList({"completed", "Codex", QStringLiteral("hi") + us + "yo", "hi"}).join(us));
}

// ── Terminal screens ─────────────────────────────────────────────────────────────────────────

TEST(TuiScanTargetTest, LiveSessionsComeFirstAndFinishedOnesOnlyWhileRecent)
{
    // The real clock is needed only to build the object. The scan gets its "now" as an argument,
    // so the ages below do not depend on when the test runs.
    const std::shared_ptr<Clock> clock = Clock::system();
    AccountLink account(QString(), QStringLiteral("Desk"));
    // The mirror and the reports are declared before sync, so they outlive it.
    SessionRowMirror committed;
    QuietReports reports;
    // There is no client, so the targets can come only from the committed rows.
    const LiveStatusSync sync({.client = nullptr, .deviceId = QString(), .account = account, .clock = *clock}, committed,
                              reports);
    EXPECT_TRUE(sync.tuiScanTargets(kMirrorNow, 24, 600).isEmpty());
    const auto row = [](QString id, QString state, std::optional<QString> time, QString agent = "Claude") {
        return SessionRow{.sessionId = id, .agentType = agent, .state = state, .lastUserMessageTime = time};
    };
    const auto iso = [](double secondsAgo) { return BackendRows::timestampText(at(-secondsAgo)); };
    // One row per rule. An age of 600 s is still allowed and 601 s is not. A finished session
    // without a time is dropped, a live one is kept, and its state is matched whatever the case.
    // An agent name of mere white space drops the row. A time with a leading blank does not count
    // as a time, so that idle row is dropped too.
    QList<SessionRow> rows{row("old-600", "idle", iso(600)),      row("old-601", "completed", iso(601)),
                           row("no-time", "idle", std::nullopt),  row("live-no-time", "PERMISSION", std::nullopt),
                           row("blank", "active", iso(1), " \n"), row("spaced", "idle", " " + iso(5))};
    // Adds live-00 to live-29, aged 100 to 129 s, so a higher number means an older session.
    for (int i = 0; i < 30; ++i)
        rows << row(QStringLiteral("live-%1").arg(i, 2, 10, QLatin1Char('0')), "active", iso(100 + i));
    for (const SessionRow& row : rows)
        (void)committed.commit(row);

    const QList<TerminalTuiScanTarget> all = sync.tuiScanTargets(kMirrorNow, 100, 600);
    QStringList ids;
    for (const auto& target : all)
        ids << target.sessionId;
    // The 30 numbered sessions, live-no-time and old-600 make 32.
    EXPECT_EQ(ids.size(), 32);
    EXPECT_EQ(ids.first(), "live-00");
    EXPECT_EQ(ids[30], "live-no-time");  // live, with the oldest possible activity
    // Comes after live-no-time although it has a known time: being live outranks recent activity.
    EXPECT_EQ(ids.last(), "old-600");
    EXPECT_FALSE(ids.contains("old-601") || ids.contains("no-time") || ids.contains("blank")
                 || ids.contains("spaced"));

    // The limit is applied after sorting, so the 24 kept are live-00 to live-23, the most recent
    // ones.
    const QList<TerminalTuiScanTarget> first = sync.tuiScanTargets(kMirrorNow, 24, 600);
    ASSERT_EQ(first.size(), 24);
    EXPECT_EQ(first.last().sessionId, "live-23");
    EXPECT_TRUE(first.last().isLive);
}

TEST(TuiScanTargetTest, ScreenStateValuesBecomeJsonAndOtherTypesTheirText)
{
    const QVariantMap option{{"label", "Yes"}, {"index", 1}};
    // Covers nesting, an invalid variant, a number beyond 32 bits and a date, which has no JSON
    // type of its own.
    const QVariantMap state{{"kind", "menu"},
                            {"options", QVariantList{option, QVariant()}},
                            {"allowsFreeText", true},
                            {"ratio", 0.5},
                            {"big", qint64(1) << 40},
                            {"captured", at(0)}};
    const QJsonObject json = LiveStatusSync::jsonValue(state).toObject();
    EXPECT_EQ(json["kind"], "menu");
    EXPECT_EQ(json["options"][0]["label"], "Yes");
    EXPECT_EQ(json["options"][0]["index"].toInteger(), 1);
    // An invalid entry becomes null and keeps its place, so the positions of the other options do
    // not shift.
    EXPECT_TRUE(json["options"][1].isNull());
    EXPECT_EQ(json["allowsFreeText"], true);
    EXPECT_DOUBLE_EQ(json["ratio"].toDouble(), 0.5);
    EXPECT_EQ(json["big"].toInteger(), qint64(1) << 40);
    // Only asks for some text, leaving the date format open.
    EXPECT_TRUE(json["captured"].isString());
    EXPECT_FALSE(json["captured"].toString().isEmpty());
}

// ── Sync log ─────────────────────────────────────────────────────────────────────────────────

TEST(SyncLogTest, EachCallAppendsOneStampedLineInThePrivateRuntimeFolder)
{
    // Set up before the first append, because the line count below holds only if the log starts
    // out empty.
    TempHome home;
    MirrorSupport::appendSyncLog("turn-sync skip reason=noUser conversations=2");
    MirrorSupport::appendSyncLog("");
    const auto folder = Paths::runtimeDir();
    ASSERT_TRUE(folder);
    QFile file(*folder + "/vestibrook-sync.log");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    // Two calls give three parts, since each line ends with a newline and the split leaves an
    // empty part after the last one.
    ASSERT_EQ(lines.size(), 3);
    // Expects UTC in whole seconds, 20 characters, followed by a blank. An empty message still
    // gets such a line.
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch());
    EXPECT_TRUE(lines[0].endsWith("Z turn-sync skip reason=noUser conversations=2"));
    EXPECT_TRUE(stamp.match(lines[1]).hasMatch());
    EXPECT_EQ(lines[1].size(), 21);  // the stamp and one blank
    EXPECT_EQ(lines[2], "");
}
