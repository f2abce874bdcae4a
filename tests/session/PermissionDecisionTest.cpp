// Answering a permission card: what an option means, which road a decision takes, the keys it
// types, and the dismissal that follows a delivered decision.

#include "SessionModelFixture.h"
#include "platform/Paths.h"
#include "session/DecisionKeystrokes.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDecider.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionOptions.h"
#include "session/QuestionCards.h"
#include "session/RefreshCoordinator.h"
#include "session/ScreenText.h"
#include "session/SessionQueries.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "shared/PermissionDedup.h"
#include "support/FakeProcTree.h"
#include "support/FakeSessionServices.h"
#include "support/ScreenFixtures.h"

#include <QFile>
#include <QJsonArray>

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;

// Drives permission answers from an option or a phone reply down to the card's removal, with
// scripted terminals, hooks and mirrors in place of real ones. The pieces are tested from the
// inside out: labels and keys first, then the delivery that types them, then the decider that
// picks a road, and last the dismissal and the queries. They meet in the session store's notes and
// the permission board, which the fixtures fill before a decision and read after it. Time moves by
// the fixture's clock, so a repeat of the same request needs an advance first. This id also yields
// the short form 9e3e7e88 and the compact form 702e.
const QString kUuid = QStringLiteral("9e3e7e88-702e-4f94-8673-93e284cbe454");

// Builds a request with the two options "1" Yes and "2" No. The dedup key joins tool and
// description, so the defaults give "Bash|rm -rf build". receivedAt is left at its default, which
// makes two calls with the same arguments describe the same request; a test that needs a second,
// separate request has to set receivedAt itself.
PermissionInfo card(AgentType agent, const QString& tool = QStringLiteral("Bash"),
                    const QString& description = QStringLiteral("rm -rf build"), const QString& sid = kUuid)
{
    // Designated initializers must follow the order in which PermissionInfo declares its fields,
    // so a new entry belongs at its declared place in this list.
    return {.tool = tool, .description = description, .sessionId = sid, .agentType = agent,
            .options = {{QStringLiteral("1"), QStringLiteral("Yes")}, {QStringLiteral("2"), QStringLiteral("No")}},
            .dedupKey = tool + u'|' + description};
}

// ---- What an option means ------------------------------------------------------------------

TEST(PermissionOptions, ALabelRefusesOnlyWhenItsWordsSaySo)
{
    struct Case {
        const char* label;
        bool denial;
    };
    // The middle groups guard against matching on letters alone: "now", "notes", "node" and
    // "Annotate" contain "no" but refuse nothing, and "Don't ask again" declines the asking, not
    // the command, while "Don't allow" is a refusal. An empty label counts as no denial.
    const Case cases[] = {
        // Labels of the recorded approval screens.
        {"Yes", false},
        {"Yes, and don't ask again for this command", false},
        {"Yes, allow all edits during this session (shift+tab)", false},
        {"No, and tell Claude what to do differently (esc)", true},
        {"Yes, proceed (y)", false},
        {"No, and tell Codex what to do differently", true},
        // Letters of "no" inside other words, and refusals of something else.
        {"Yes, allow now", false},
        {"~/notes", false},
        {"Allow node scripts/build.js", false},
        {"Don't ask again", false},
        {"Annotate", false},
        // Refusals in other words and cases.
        {"NO", true},
        {"no.", true},
        {"Deny", true},
        {"Cancel", true},
        {"Reject this change", true},
        {"Don't allow", true},
        {"Do not allow", true},
        {"Don’t run it", true},
        {"", false},
    };
    // The labels are decoded as UTF-8 because one of them holds a typographic apostrophe, which
    // takes several bytes; a Latin-1 conversion would split it into other characters and the
    // "Don’t" case would test the wrong text.
    for (const Case& c : cases)
        EXPECT_EQ(PermissionOptions::isDenialLabel(QString::fromUtf8(c.label)), c.denial) << c.label;
}

// Checks the order of evidence in decisionForOption: the label of the option with the pressed key
// comes first, and the key itself counts only when no option carries it.
TEST(PermissionOptions, TheOptionKeyDecidesOnlyWhereNoOptionHasIt)
{
    // Key "2" is the usual place of a refusal, but here it is labelled "Yes, always". The label
    // has to win, or a standing approval would be sent out as a denial.
    PermissionInfo twoOptions = card(AgentType::claude);
    twoOptions.options = {{QStringLiteral("1"), QStringLiteral("Yes")}, {QStringLiteral("2"), QStringLiteral("Yes, always")}};
    EXPECT_EQ(PermissionOptions::decisionForOption(twoOptions, QStringLiteral("2")), "allow") << "its label approves";
    // With the options cleared there is no label to read, so the two special Codex keys must carry
    // their meaning on their own: the cancel key denies and the allow key approves.
    PermissionInfo bare = card(AgentType::codex);
    bare.options.clear();
    EXPECT_EQ(PermissionOptions::decisionForOption(bare, QStringLiteral("__codex_mcp_cancel__")), "deny");
    EXPECT_EQ(PermissionOptions::decisionForOption(bare, QStringLiteral("__codex_edit_allow__")), "allow");
    // The options are keyed "a" and "b" with labels that say nothing, so "2" matches neither of
    // them and is read as a position instead.
    bare.options = {{QStringLiteral("a"), QStringLiteral("x")}, {QStringLiteral("b"), QStringLiteral("y")}};
    EXPECT_EQ(PermissionOptions::decisionForOption(bare, QStringLiteral("2")), "deny") << "the second of two";
    EXPECT_EQ(PermissionOptions::decisionForOption(card(AgentType::claude), QStringLiteral("2")), "deny");
}

// ---- Keys typed --------------------------------------------------------------------------

TEST(DecisionKeystrokes, EachAgentGetsTheKeysItsPromptTakes)
{
    // One row per prompt style. Most agents take the option number and a return. Codex takes
    // letters and control keys that depend on the kind of prompt: "y" alone for an edit, a bare
    // return for an MCP request, "y" and a return for a command, and escape for each refusal.
    struct Case {
        AgentType agent;
        const char* optionKey;
        const char* decision;
        QString typed;
    };
    // Character 0x1b is the escape key as a terminal receives it.
    const QString esc(QChar(0x1b));
    const Case cases[] = {
        {AgentType::gemini, "2", "deny", QStringLiteral("2\r")},
        {AgentType::kiro, "1", "allow", QStringLiteral("1\r")},
        {AgentType::claude, "1", "allow", QStringLiteral("1\r")},
        {AgentType::copilot, "3", "allow", QStringLiteral("3\r")},
        {AgentType::codex, "__codex_edit_allow__", "allow", QStringLiteral("y")},
        {AgentType::codex, "__codex_mcp_allow__", "allow", QStringLiteral("\r")},
        {AgentType::codex, "__codex_mcp_cancel__", "deny", esc},
        {AgentType::codex, "__codex_edit_cancel__", "deny", esc},
        {AgentType::codex, "1", "allow", QStringLiteral("y\r")},
        {AgentType::codex, "2", "deny", esc},
    };
    // The card offers only options 1 and 2, yet the Copilot row presses "3" and expects "3\r": the
    // pressed key is typed as it is and need not be among the card's options.
    for (const Case& c : cases)
        EXPECT_EQ(decisionKeystrokes(card(c.agent), QLatin1String(c.optionKey), QLatin1String(c.decision)), c.typed)
            << ConversationReader::AgentTypes::rawValue(c.agent).toStdString() << " " << c.optionKey;
}

/// A terminal the delivery types into and reads back, one screen per read.
struct RecordingTerminal {
    QStringList typed;
    QList<std::optional<QString>> screens;  ///< read in turn; the last one repeats
    // Serves both as the index of the next screen and as the count the tests check, so an
    // unreadable screen counts as a read too.
    int reads = 0;
    QList<std::chrono::milliseconds> pauses;
    int beeps = 0;
    int lookups = 0;
    // When false, the text is still logged in `typed` but the injection reports failure with zero
    // bytes, so `typed` shows attempts and not successes.
    bool typingWorks = true;
    // Three states matter here: true means the escalation still waits, false that it is over, and
    // an empty value that the transcript tells nothing, which leaves the screen to decide.
    std::optional<bool> jsonl;  ///< the transcript's word on a pending shell escalation
    QStringList realtimeLines;

    // Wires the delivery to this recorder. The callbacks capture `this`, so the terminal must
    // outlive the delivery and stay at its address; in return, a test may change typingWorks or
    // the screens afterwards and the same delivery sees the change. foundTTY is copied and stands
    // for what the process list would answer.
    KeystrokeDelivery delivery(std::optional<QString> foundTTY = std::nullopt)
    {
        KeystrokeDelivery::Dependencies deps;
        // The target is logged with the text, as in "/dev/pts/4=1\r", so one comparison covers
        // both where the keys went and what they were.
        deps.inject = [this](const QString& text, const QString& tty, AgentType, std::optional<int>) {
            typed << tty + u'=' + text;
            return TerminalInjectionResult{.success = typingWorks, .bytesInjected = typingWorks ? int(text.size()) : 0,
                                           .errnoCode = std::nullopt};
        };
        deps.captureScreen = [this](const QString&) -> std::optional<KeystrokeDelivery::Snapshot> {
            // The index is clamped to the last entry. With two screens the reads see entries 0, 1,
            // 1, 1 and so on; an empty list makes the terminal unreadable from the start.
            const auto screen = screens.isEmpty() ? std::nullopt : screens.value(std::min<qsizetype>(reads, screens.size() - 1));
            ++reads;
            if (!screen)
                return std::nullopt;
            // The snapshot carries the real time of day, not the fixture's clock, as this recorder
            // has no clock of its own.
            return KeystrokeDelivery::Snapshot{QDateTime::currentDateTimeUtc(), *screen};
        };
        deps.findSessionTTY = [this, foundTTY](const QString&, const auto&) {
            ++lookups;
            return foundTTY;
        };
        deps.beep = [this] { ++beeps; };
        // Pauses are noted and not slept, so the watch after typing runs at once and its schedule
        // can still be compared exactly.
        deps.pause = [this](std::chrono::milliseconds d) { pauses << d; };
        deps.bashEscalationPendingInJSONL = [this](const QString&) { return jsonl; };
        deps.realtimeLog = [this](const QString& line) { realtimeLines << line; };
        return KeystrokeDelivery(deps);
    }
};

// Shows the same command as the default card, "rm -rf build", so a delivery for that card finds
// its own prompt here.
const QString kRmPromptScreen = QStringLiteral("Would you like to run the following command?\n\n  $ rm -rf build\n\n› 1. Yes, proceed (y)\n  "
                                       "2. No, and tell Codex what to do differently (esc)\n");
// Same wording and options as the screen above with only the command changed, so a check that
// looks for the general shape of a prompt would wrongly accept it.
const QString kOtherPrompt = QStringLiteral("Would you like to run the following command?\n\n  $ make install\n\n› 1. Yes, "
                                            "proceed (y)\n  2. No, and tell Codex what to do differently (esc)\n");
// The composer without a prompt: before typing it means nothing waits, after typing it means the
// prompt was taken.
const QString kShell = QStringLiteral("› Ask Codex to do anything\n");

// An approval pressed on this machine, with the terminal already known unless the caller passes
// none. fromPhone stays at its default, which is what separates it from phoneRequest below.
KeystrokeDelivery::Request request(AgentType agent, std::optional<QString> tty = QStringLiteral("/dev/pts/4"))
{
    KeystrokeDelivery::Request r;
    r.permission = card(agent);
    r.decision = QStringLiteral("allow");
    // Option "1" is pressed for each agent, so Kiro and Gemini get "1\r" while Codex gets "y\r".
    r.keystrokes = decisionKeystrokes(r.permission, QStringLiteral("1"), r.decision);
    r.knownTTY = std::move(tty);
    // Only Codex requests ask for the screen check; for other agents the delivery types straight
    // away.
    r.verifyOnScreen = agent == AgentType::codex;
    r.expectedCommand = QStringLiteral("rm -rf build");
    return r;
}

// Covers how the terminal is looked for. A request without a known one leads to one lookup and
// then gives up, leaving a trace line; a request whose known terminal is an empty string is
// settled by that answer.
TEST(KeystrokeDelivery, WithoutATtyNothingIsTypedAndTheBeepFollowsTheCaller)
{
    for (const bool beep : {true, false}) {
        RecordingTerminal terminal;
        auto r = request(AgentType::gemini, std::nullopt);
        r.beepOnFailure = beep;
        const auto outcome = terminal.delivery().deliver(r);
        EXPECT_FALSE(outcome.delivered);
        EXPECT_TRUE(terminal.typed.isEmpty());
        EXPECT_EQ(terminal.beeps, beep ? 1 : 0);
        EXPECT_EQ(terminal.lookups, 1) << "the process list was asked";
        EXPECT_THAT(outcome.traceLines, ::testing::ElementsAre(QStringLiteral("PERM-LOCAL-INJECT-NO-TTY sid=") + kUuid +
                                                               QStringLiteral(" decision=allow")));
    }
    // The first source that answers decides, an empty answer included.
    RecordingTerminal terminal;
    // QString() here is a present but empty value, unlike std::nullopt above. It counts as an
    // answer, so neither the resolver nor the process list is asked, although the process list
    // would have offered /dev/pts/9.
    auto r = request(AgentType::gemini, QString());
    int resolved = 0;
    r.ttyResolver = [&](const QString&) { return ++resolved, std::optional<QString>(); };
    EXPECT_FALSE(terminal.delivery(QStringLiteral("/dev/pts/9")).deliver(r).delivered);
    // Neither counter can go below zero, so a sum of zero shows that both sources were left alone.
    EXPECT_EQ(resolved + terminal.lookups, 0);
}

TEST(KeystrokeDelivery, OtherAgentsAreTypedWithoutReadingTheScreen)
{
    RecordingTerminal terminal;
    // A screen is provided on purpose: if the delivery looked at it for Kiro, the read count below
    // would no longer be zero.
    terminal.screens = {kShell};
    const auto outcome = terminal.delivery().deliver(request(AgentType::kiro));
    EXPECT_TRUE(outcome.delivered);
    EXPECT_EQ(terminal.typed, QStringList{QStringLiteral("/dev/pts/4=1\r")});
    EXPECT_EQ(terminal.reads, 0);

    // The request leaves beepOnFailure at its default, and with that a failed injection beeps. The
    // total of one also shows that the successful delivery before it was silent.
    terminal.typingWorks = false;
    EXPECT_FALSE(terminal.delivery().deliver(request(AgentType::kiro)).delivered);
    EXPECT_EQ(terminal.beeps, 1);
}

// Runs a local Codex delivery through the two places where the screen matters. Before typing, a
// foreign or missing prompt stops the keys unless the transcript says the request still waits;
// after typing, delivery counts only once a later screen no longer shows the prompt.
TEST(KeystrokeDelivery, ACodexPromptIsConfirmedBeforeTypingAndWatchedAfter)
{
    // `screens` starts with the read made before typing. In the first row read 0 confirms the
    // prompt, reads 1 and 2 still show it, and read 3 shows the composer, hence "the third check".
    struct Case {
        const char* name;
        QList<std::optional<QString>> screens;
        std::optional<bool> jsonl;
        // Says that keys for this request went out earlier. It decides the unreadable case: the
        // first typing may go ahead blind, a repeat may not, since the earlier keys could already
        // have answered the prompt.
        bool typedBefore;
        bool typed;
        bool delivered;
        const char* lastTrace;
    };
    const Case cases[] = {
        {"prompt gone at the third check", {kRmPromptScreen, kRmPromptScreen, kRmPromptScreen, kShell}, std::nullopt, false, true, true,
         "PERM-LOCAL-INJECT-VERIFY"},
        {"prompt stays", {kRmPromptScreen}, std::nullopt, false, true, false, "PERM-LOCAL-INJECT-VERIFY"},
        {"another command's prompt", {kOtherPrompt}, std::nullopt, false, false, false, "PERM-LOCAL-INJECT-SKIP-NO-PROMPT"},
        {"no prompt, transcript says gone", {kShell}, false, false, false, false, "PERM-LOCAL-INJECT-SKIP-NO-PROMPT"},
        {"no prompt, transcript says pending", {kShell}, true, false, true, true, "PERM-LOCAL-INJECT-VERIFY"},
        {"unreadable before the first typing", {std::nullopt, kShell}, std::nullopt, false, true, true,
         "PERM-LOCAL-INJECT-VERIFY"},
        {"unreadable before a retype", {std::nullopt}, std::nullopt, true, false, false,
         "PERM-LOCAL-INJECT-SKIP-UNVERIFIED-RETYPE"},
        {"unreadable after typing", {kRmPromptScreen, std::nullopt}, std::nullopt, false, true, false, "PERM-LOCAL-INJECT-VERIFY"},
    };
    for (const Case& c : cases) {
        RecordingTerminal terminal;
        terminal.screens = c.screens;
        terminal.jsonl = c.jsonl;
        auto r = request(AgentType::codex);
        r.typedBefore = c.typedBefore;
        const auto outcome = terminal.delivery().deliver(r);
        EXPECT_EQ(!terminal.typed.isEmpty(), c.typed) << c.name;
        EXPECT_EQ(outcome.delivered, c.delivered) << c.name;
        // last() must not be called on an empty list, so this has to be an ASSERT that ends the
        // test and not an EXPECT that carries on.
        ASSERT_FALSE(outcome.traceLines.isEmpty()) << c.name;
        // Only the start of the last trace line is compared, because the rest holds details of the
        // run; earlier lines are left open.
        EXPECT_TRUE(outcome.traceLines.last().startsWith(QLatin1String(c.lastTrace)))
            << c.name << ": " << outcome.traceLines.last().toStdString();
        EXPECT_EQ(terminal.beeps, 0) << c.name << ": the caller beeps on the Codex road";
    }
}

// Pins the schedule of the watch when the prompt stays put. The pauses add up to 180 + 320 + 520 +
// 820 + 1200 = 3040 ms, with one read after each, and the outcome is then reported as undelivered.
TEST(KeystrokeDelivery, TheWatchPausesAddUpToThreeSeconds)
{
    RecordingTerminal terminal;
    terminal.screens = {kRmPromptScreen};
    const auto outcome = terminal.delivery().deliver(request(AgentType::codex));
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(terminal.pauses, (QList<std::chrono::milliseconds>{180ms, 320ms, 520ms, 820ms, 1200ms}));
    EXPECT_EQ(terminal.reads, 6) << "one check before typing, five after";
    EXPECT_TRUE(outcome.traceLines.last().endsWith(QLatin1String(" resolved=0")));
    // The screen is optional in the outcome, so its presence is asserted before it is dereferenced
    // on the next line.
    ASSERT_TRUE(outcome.screen);
    EXPECT_EQ(outcome.screen->first, "/dev/pts/4") << "the screen seen before typing is kept";
}

// ---- A decision from the phone ----------------------------------------------------------------

const QString kExecCommand = QStringLiteral("Allow writing hello.txt outside the sandbox?\n$ echo hello > hello.txt && cat hello.txt");
// A phone description opens with the question, and the command starts after "$ ". This one spans
// several lines, so comparing only its first line with the screen would not cover the whole
// command.
const QString kHeredocDescription = QStringLiteral("Write notes.txt with a heredoc?\n$ cat <<'EOF' > notes.txt\nfirst line\nEOF");
// One long command without a question in front, to go with a recorded prompt that breaks it over
// several rows. The doubled backslash keeps "\n" as two characters inside the printf format, so
// the command itself holds no line break.
const QString kWrappedDescription = QStringLiteral(
    "$ printf '%s\\n' alpha-beta-gamma-delta-epsilon-zeta-eta-theta-iota-kappa-lambda-mu-nu-xi-omicron-pi-rho-sigma-tau-"
    "upsilon-phi-chi-psi-omega > greek-letters-list.txt && wc -l greek-letters-list.txt && cat greek-letters-list.txt");

// The counterpart of request() for an answer from the phone. The phone sends a decision and not an
// option key, so the key is looked up from the decision first, and the expected command is derived
// from the description through normalizedPermissionCommand.
KeystrokeDelivery::Request phoneRequest(const QString& tool, const QString& description, const QString& decision)
{
    KeystrokeDelivery::Request r;
    r.permission = card(AgentType::codex, tool, description);
    r.decision = decision;
    r.keystrokes = decisionKeystrokes(r.permission, PermissionOptions::optionForDecision(r.permission, decision), decision);
    r.knownTTY = QStringLiteral("/dev/pts/4");
    r.verifyOnScreen = true;
    r.expectedCommand = normalizedPermissionCommand(description);
    r.fromPhone = true;
    return r;
}

// Each row gives the evidence available before typing and says whether keys may go out. The
// transcript's word comes first: true lets the keys through without a readable screen, false stops
// them even though the matching prompt is still displayed. Without it the recorded screen has to
// show the prompt of this very request.
TEST(KeystrokeDelivery, APhoneDecisionIsTypedOnlyWhereItsCodexPromptWaits)
{
    const QString bash = QStringLiteral("Bash");
    const QString edit = QStringLiteral("Codex.apply_patch");
    const QString editDescription = QStringLiteral("Codex edit approval");
    const QString sid = QStringLiteral(" sid=") + kUuid;
    struct Case {
        const char* name;
        QString tool;
        QString description;
        std::optional<QString> screen;  ///< before typing; the screens after it show the composer
        std::optional<bool> jsonl;
        std::optional<QString> typed;   ///< none: nothing typed
        QString line;                   ///< a realtime line that must be written; empty: none
        // The two fields with defaults stand last so that most rows can leave them out; only the
        // retype row and the refusal row set them.
        bool typedBefore = false;
        QString decision = QStringLiteral("allow");
    };
    // Common start of the refusal line. Rows that must not type are checked for this line with
    // their tool name, in addition to the more specific line some of them expect.
    const QString refused = QStringLiteral("refusing stale Codex remote decision") + sid;
    // Two pairs are worth reading together. An unreadable screen permits the first answer but not
    // a repeat, with the same log line in both. An edit decision is refused both on the idle
    // composer and on a command's prompt, though a prompt is visible in the second case. "Read"
    // has no prompt of its own to compare with, so it is typed even with a dark screen.
    const QList<Case> cases = {
        {"the rollout still asks, screen unread", bash, kExecCommand, std::nullopt, true, QStringLiteral("y\r"), {}},
        {"the rollout has it answered", bash, kExecCommand, screenFixture("codex-exec-approval"), false, std::nullopt,
         refused + QStringLiteral(" tool=Bash")},
        {"recorded prompt of the command", bash, kExecCommand, screenFixture("codex-exec-approval"), std::nullopt,
         QStringLiteral("y\r"), {}},
        {"recorded prompt refused", bash, kExecCommand, screenFixture("codex-exec-approval"), std::nullopt,
         QString(QChar(0x1b)), {}, false, QStringLiteral("deny")},
        {"recorded heredoc prompt", bash, kHeredocDescription, screenFixture("codex-heredoc-approval"), std::nullopt,
         QStringLiteral("y\r"), {}},
        {"recorded wrapped prompt", bash, kWrappedDescription, screenFixture("codex-wrapped-approval"), std::nullopt,
         QStringLiteral("y\r"), {}},
        {"another command's prompt", bash, QStringLiteral("$ rm -rf build"), screenFixture("codex-exec-approval"),
         std::nullopt, std::nullopt, QStringLiteral("Codex remote Bash prompt mismatch") + sid + QStringLiteral(" tool=Bash")},
        {"prompt already answered", bash, kHeredocDescription, screenFixture("codex-heredoc-answered"), std::nullopt,
         std::nullopt, QStringLiteral("Codex remote Bash prompt mismatch") + sid + QStringLiteral(" tool=Bash")},
        {"agent at work", bash, kExecCommand, screenFixture("codex-working"), std::nullopt, std::nullopt,
         QStringLiteral("Codex remote Bash prompt mismatch") + sid + QStringLiteral(" tool=Bash")},
        {"unreadable screen, first answer", bash, kExecCommand, std::nullopt, std::nullopt, QStringLiteral("y\r"),
         QStringLiteral("Codex remote Bash prompt screen unavailable") + sid +
             QStringLiteral("; deferring to native approval fallback")},
        {"unreadable screen, typed before", bash, kExecCommand, std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("Codex remote Bash prompt screen unavailable") + sid +
             QStringLiteral("; deferring to native approval fallback"),
         true},
        {"recorded edit prompt", edit, editDescription, screenFixture("codex-edit-approval"), std::nullopt,
         QStringLiteral("y"), {}},
        {"edit decision on the composer", edit, editDescription, screenFixture("codex-idle"), std::nullopt, std::nullopt,
         QStringLiteral("Codex remote visible prompt not pending") + sid + QStringLiteral(" tool=Codex.apply_patch")},
        {"edit decision on a command's prompt", edit, editDescription, screenFixture("codex-exec-approval"),
         std::nullopt, std::nullopt, refused + QStringLiteral(" tool=Codex.apply_patch")},
        {"edit decision, screen unread", edit, editDescription, std::nullopt, std::nullopt, QStringLiteral("y"),
         QStringLiteral("Codex remote visible prompt screen unavailable") + sid +
             QStringLiteral(" tool=Codex.apply_patch; deferring to native approval fallback")},
        {"a tool no screen tells apart", QStringLiteral("Read"), QStringLiteral("notes.txt"), std::nullopt, std::nullopt,
         QStringLiteral("y\r"), {}},
    };
    for (const Case& c : cases) {
        RecordingTerminal terminal;
        // The composer follows the row's screen and then repeats, so a typed answer finds its
        // prompt gone and counts as delivered. That is why `delivered` can be compared with
        // `typed` below.
        terminal.screens = {c.screen, screenFixture("codex-idle")};
        terminal.jsonl = c.jsonl;
        auto r = phoneRequest(c.tool, c.description, c.decision);
        r.typedBefore = c.typedBefore;
        const auto outcome = terminal.delivery().deliver(r);
        // The whole list is compared, so a second typing of the same keys would fail the row as
        // well.
        EXPECT_EQ(terminal.typed, c.typed ? QStringList{QStringLiteral("/dev/pts/4=") + *c.typed} : QStringList())
            << c.name;
        EXPECT_EQ(outcome.delivered, c.typed.has_value()) << c.name;
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(terminal.realtimeLines.contains(c.line))
                << c.name << ": " << terminal.realtimeLines.join(u'|').toStdString();
        }
        if (!c.typed) {
            EXPECT_TRUE(terminal.realtimeLines.contains(refused + QStringLiteral(" tool=") + c.tool)) << c.name;
        }
    }
}

// Separates the two origins when the screen cannot be read after typing: a phone answer counts as
// delivered, a local press does not. A phone answer reported as failed could be sent again,
// whereas the local card simply stays where it is.
TEST(KeystrokeDelivery, APhoneAnswerTheRolloutStillAsksForIsTypedWithoutAScreenAndCountsWhenTheScreenStaysDark)
{
    RecordingTerminal terminal;
    terminal.jsonl = true;
    terminal.screens = {std::nullopt};
    const auto outcome = terminal.delivery().deliver(phoneRequest(QStringLiteral("Bash"), kExecCommand, "allow"));
    EXPECT_TRUE(outcome.delivered) << "the keys went in; asking the phone again would answer twice";
    EXPECT_EQ(terminal.reads, 1) << "only the watch after typing read the screen";

    RecordingTerminal local;  // the island's own press keeps its card until the screen tells
    local.jsonl = true;
    // The first read still shows the prompt, so the keys go in; the second is unreadable, and the
    // watch cannot confirm that they were taken.
    local.screens = {screenFixture("codex-exec-approval"), std::nullopt};
    auto r = phoneRequest(QStringLiteral("Bash"), kExecCommand, "allow");
    r.fromPhone = false;
    EXPECT_FALSE(local.delivery().deliver(r).delivered);
    EXPECT_EQ(local.typed.size(), 1);
}

// remoteDecisionKeystrokes works from tool name and description alone, without a card or option
// key. It looks for an edit first, then for an MCP request, and treats the rest as a command.
TEST(DecisionKeystrokes, APhoneDecisionTakesTheKeysOfItsCodexPromptKind)
{
    const QString esc(QChar(0x1b));
    struct Case {
        const char* tool;
        const char* description;
        const char* decision;
        QString keys;
    };
    // The kind can come from either field: "Write" counts as an edit through its description, and
    // "Other" as an MCP request in the same way. Whatever differs from the exact word "allow",
    // such as "Allow", ends in escape, so an unexpected word refuses and does not approve.
    const Case cases[] = {
        {"MCP:docs.search", "query", "allow", QStringLiteral("\r")},
        {"MCP:docs.search", "query", "Allow", esc},  // only the exact word approves
        {"Other", "MCP server: docs wants to run search", "allow", QStringLiteral("\r")},
        {"Codex.apply_patch", "a.txt", "allow", QStringLiteral("y")},
        {"Codex.apply_patch", "MCP server: docs", "allow", QStringLiteral("y")},  // an edit first
        {"Write", "Codex edit approval: a.txt", "allow", QStringLiteral("y")},
        {"Codex.apply_patch", "a.txt", "deny", esc},
        {"Bash", "$ ls", "allow", QStringLiteral("y\r")},
        {"Bash", "$ ls", "deny", esc},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remoteDecisionKeystrokes(QLatin1String(c.tool), QLatin1String(c.description), QLatin1String(c.decision)),
                  c.keys)
            << c.tool << " " << c.decision;
}

// ---- Roads and their outcomes ---------------------------------------------------------------

class PermissionDecisionTest : public SessionModelTest {
protected:
    // The base SetUp has to come first, since the mirror is attached to the model it provides.
    void SetUp() override
    {
        SessionModelTest::SetUp();
        model->setSessionMirror(&mirror);
    }

    // Roads that a test leaves out stay empty functions, so the set passed in also determines
    // which roads can be chosen. The decider shares the fixture's clock, which lets
    // clock->advance() move its throttle.
    std::unique_ptr<PermissionDecider> decider(PermissionDecider::Roads roads)
    {
        return std::make_unique<PermissionDecider>(*model, std::move(roads), clock);
    }

    // Puts a request up by hand in the three places a dismissal later clears: the card on the
    // board, the session's shown flag, and the dedup key among its request keys. It publishes no
    // session record, so tests that look at the session's state add one themselves.
    void show(const PermissionInfo& request)
    {
        model->permissionBoard().cards().append(request);
        model->sessionStore().set(request.sessionId, &PermissionCardNotes::shown, true);
        model->sessionStore().update(
            request.sessionId, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.insert(request.dedupKey); });
    }

    /// Presses the option and waits for the decision to finish.
    bool press(PermissionDecider& decider, const PermissionInfo& request, const QString& option)
    {
        bool finished = false;
        // `finished` is set by the completion callback while waitUntil waits. The returned value
        // says that the decision came to an end, not that it was delivered; tests read delivery
        // from the card and the counters.
        decider.submit(request, option, [&] { finished = true; });
        return waitUntil([&] { return finished; });
    }

    RecordingSessionMirror mirror;
};

// Checks the choice of road alone; nothing is sent. Each request is put to a decider with both
// direct channels and to one without any, because a missing channel changes the choice: a Codex
// desktop session falls back to keystrokes, and a Claude computer use request to the hook.
TEST_F(PermissionDecisionTest, EachAgentTakesItsRoad)
{
    using Road = PermissionDecider::Road;
    const auto channel = [](const PermissionInfo&, const QString&) { return true; };
    auto withChannels = decider({.claudeDesktopAccess = channel, .codexDesktopIPC = channel});
    auto withoutChannels = decider({});
    // The originators are written with stray blanks, mixed case, and an underscore, a hyphen or a
    // space between the words, so a plain string comparison would miss them.
    auto desktop = sessionRecord(QStringLiteral("codex-desktop-1"), clock->now());
    desktop.originator = QStringLiteral(" Codex_Desktop ");
    auto vscode = sessionRecord(QStringLiteral("codex-vscode-1"), clock->now());
    vscode.originator = QStringLiteral("codex-VS code");
    auto cli = sessionRecord(QStringLiteral("codex-cli-1"), clock->now());
    cli.originator = QStringLiteral("codex_cli_rs");
    // The road depends on the originator of the published session with the card's id. The "Codex
    // unknown session" row uses kUuid, which is not published here, and is treated like a terminal
    // session.
    model->sessionStore().setPublished({desktop, vscode, cli});

    struct Case {
        const char* name;
        PermissionInfo request;
        Road withChannels;
        Road without;
    };
    const Case cases[] = {
        {"Claude command", card(AgentType::claude), Road::claudeHook, Road::claudeHook},
        {"Claude computer use", card(AgentType::claude, QStringLiteral("mcp__computer-use__request_access")),
         Road::claudeDesktopAccess, Road::claudeHook},
        {"Codex desktop", card(AgentType::codex, "Bash", "ls", desktop.sessionId), Road::codexDesktopIPC, Road::keystrokes},
        {"Codex editor", card(AgentType::codex, "Bash", "ls", vscode.sessionId), Road::codexDesktopIPC, Road::keystrokes},
        {"Codex terminal", card(AgentType::codex, "Bash", "ls", cli.sessionId), Road::codexKeystrokesThenIPC, Road::keystrokes},
        {"Codex unknown session", card(AgentType::codex), Road::codexKeystrokesThenIPC, Road::keystrokes},
        {"Gemini", card(AgentType::gemini), Road::keystrokes, Road::keystrokes},
        {"Droid", card(AgentType::droid), Road::keystrokes, Road::keystrokes},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withChannels->roadFor(c.request), c.withChannels) << c.name;
        EXPECT_EQ(withoutChannels->roadFor(c.request), c.without) << c.name;
    }
}

// Follows one Claude request through failure, retry, throttle and repetition. An answer that
// nobody took must leave no trace that blocks a retry, while a delivered one is recorded,
// announced once and held back from going out twice.
TEST_F(PermissionDecisionTest, AClaudeDecisionWithoutAWaitingHookIsNotDeliveredAndTheCardStays)
{
    int hookAnswers = 0;
    bool hookWaits = false;
    // The comma expression counts the call and then returns hookWaits, so the counter also
    // includes the calls that found no hook waiting.
    auto decisions = decider({.claudeHook = [&](const PermissionInfo&, const QString&) { return ++hookAnswers, hookWaits; }});
    const PermissionInfo request = card(AgentType::claude);
    show(request);

    ASSERT_TRUE(press(*decisions, request, QStringLiteral("1")));
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1) << "nothing took the answer";
    // Notes may be kept under more than one form of the id, so each known session is checked; an
    // attempt left under any of them could hold back the retry.
    for (const QString& id : model->sessionStore().sessionIds())
        EXPECT_TRUE(model->sessionStore().notes(id).decisions.attempts.isEmpty())
            << "a failure may be retried at once";
    // Gives queued work a chance to run, so that a count of zero means no event was sent and not
    // merely that none had arrived yet.
    processEventsFor(20ms);
    EXPECT_EQ(mirror.count(QStringLiteral("emitPermissionResolvedEvent")), 0) << "the phone keeps the request open";

    // The clock is not moved between the two presses, so the second goes through only because the
    // failed first one was not kept as an attempt.
    hookWaits = true;
    ASSERT_TRUE(press(*decisions, request, QStringLiteral("1")));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(hookAnswers, 2);
    const QString hash = PermissionDedup::hash(request.tool, request.description);
    processEventsFor(20ms);
    // The decision is stored under both the full and the short id, so a lookup by either form
    // finds it. The check after this loop makes sure that the double entry does not announce the
    // result twice.
    for (const QString& id : {kUuid, QStringLiteral("9e3e7e88")})
        EXPECT_EQ(model->sessionStore().notes(id).decisions.taken.value(hash).decision, "allow")
            << id.toStdString();
    EXPECT_EQ(mirror.count(QStringLiteral("emitPermissionResolvedEvent")), 1) << "one request, one event";
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("emitPermissionResolvedEvent ") + kUuid + u' ' + request.dedupKey +
                                      QStringLiteral(" allow")));

    // A second press on the same card within ten seconds is throttled; after them it goes out again.
    show(request);
    // The card is up again with the same receivedAt, so it counts as the request already answered.
    // The press still finishes, but the hook is not called and the count stays at 2.
    ASSERT_TRUE(press(*decisions, request, QStringLiteral("1")));
    EXPECT_EQ(hookAnswers, 2);
    // Ten seconds exactly are enough: the window is over at its limit, not after it.
    clock->advance(10s);
    ASSERT_TRUE(press(*decisions, request, QStringLiteral("2")));
    EXPECT_EQ(hookAnswers, 3);
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());

    // A second request of the same command is a card of its own: it gets its own answer at once.
    PermissionInfo again = request;
    // A receivedAt later than the last attempt marks a new request, although tool, description and
    // dedup key are the same. The clock stands still here, so without that time the throttle would
    // swallow the answer.
    again.receivedAt = clock->now().addSecs(1);
    show(again);
    ASSERT_TRUE(press(*decisions, again, QStringLiteral("2")));
    EXPECT_EQ(hookAnswers, 4);
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
}

// A Gemini request goes by keystrokes only, so the delivery itself gives the one beep and the
// decider, which has no beep of its own here, adds nothing.
TEST_F(PermissionDecisionTest, AFailedTypingBeepsOnceAndLeavesTheCard)
{
    RecordingTerminal terminal;
    terminal.typingWorks = false;
    auto roads = PermissionDecider::Roads{};
    // The delivery is handed over by value, but its callbacks still refer to `terminal`, so
    // setting typingWorks later reaches it. The terminal is declared before the decider and thus
    // outlives it.
    roads.keystrokes = std::make_shared<KeystrokeDelivery>(terminal.delivery());
    auto decisions = decider(roads);
    model->sessionStore().set(kUuid, &TerminalNotes::tty, QStringLiteral("/dev/pts/4"));
    const PermissionInfo request = card(AgentType::gemini);
    show(request);
    ASSERT_TRUE(press(*decisions, request, QStringLiteral("2")));
    EXPECT_EQ(terminal.typed, QStringList{QStringLiteral("/dev/pts/4=2\r")});
    EXPECT_EQ(terminal.beeps, 1);
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1);

    // The retry comes without moving the clock: a failed typing, like an unanswered hook, must not
    // start the throttle.
    terminal.typingWorks = true;
    ASSERT_TRUE(press(*decisions, request, QStringLiteral("1")));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
}

// Both Codex roads fail in turn: no terminal is known, and the desktop channel refuses.
TEST_F(PermissionDecisionTest, ACodexKeystrokeFailureFallsBackToTheDesktopChannelWhichBeepsAlone)
{
    RecordingTerminal terminal;  // no tty anywhere
    int beeps = 0;
    int ipc = 0;
    PermissionDecider::Roads roads;
    roads.keystrokes = std::make_shared<KeystrokeDelivery>(terminal.delivery());
    roads.codexDesktopIPC = [&](const PermissionInfo&, const QString&) { return ++ipc, false; };
    roads.beep = [&] { ++beeps; };
    auto decisions = decider(roads);
    const PermissionInfo request = card(AgentType::codex, QStringLiteral("Codex.apply_patch"), QStringLiteral("edit a.txt"));
    show(request);
    ASSERT_TRUE(press(*decisions, request, QStringLiteral("1")));
    EXPECT_EQ(ipc, 1);
    // The beeps of both sources are added up, so a beep from the keystroke road as well as one
    // after the fallback would give 2 and fail.
    EXPECT_EQ(beeps + terminal.beeps, 1);
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1);
}

// Typing fails and so does the desktop channel, but the process table shows the requested command
// already running in the session's terminal. It could only have started once the prompt was
// answered, so the card goes and no failure is signalled.
TEST_F(PermissionDecisionTest, AnUndeliverableCodexDecisionWhoseCommandAlreadyRunsEndsAsDelivered)
{
    FakeProcTree tree;
    tree.add(FakeProcess(100, QStringLiteral("zsh")).tty(4));
    // The running command is a child of the shell on terminal 4, and its arguments join to "cargo
    // build", the description of the card below. Both the terminal and the command have to fit.
    tree.add(FakeProcess(300, QStringLiteral("cargo")).tty(4).parent(100).args({QStringLiteral("cargo"), QStringLiteral("build")}));
    // Puts the fake tree in place of the system's process table until the end of the test, so it
    // has to exist before the decision is pressed.
    const ScopedSystemProcessTable processes(tree);
    RecordingTerminal terminal;
    terminal.typingWorks = false;
    int beeps = 0;
    QStringList lookups;
    PermissionDecider::Roads roads;
    roads.keystrokes = std::make_shared<KeystrokeDelivery>(terminal.delivery());
    roads.codexDesktopIPC = [](const PermissionInfo&, const QString&) { return false; };
    roads.ttyResolver = [&](const QString& sid) {
        lookups << sid;
        return std::optional(QStringLiteral("/dev/pts/4"));
    };
    roads.beep = [&] { ++beeps; };
    auto decisions = decider(roads);
    const PermissionInfo request = card(AgentType::codex, QStringLiteral("Bash"), QStringLiteral("cargo build"));
    show(request);

    ASSERT_TRUE(press(*decisions, request, QStringLiteral("1")));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty()) << "the prompt was answered in the terminal";
    EXPECT_EQ(beeps + terminal.beeps, 0);
    EXPECT_TRUE(lookups.contains(kUuid)) << "the terminal is found off the main thread";
    // runtimeFile returns an optional path, which is dereferenced here. The log may hold other
    // lines too, so the test looks for the one it needs inside the whole content.
    QFile trace(*Paths::runtimeFile(QStringLiteral("vb-debug.log")));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_TRUE(trace.readAll().contains(
        (QStringLiteral("PERM-LOCAL-CODEX-DISMISS-EXECUTING sid=") + kUuid + QStringLiteral(" decision=allow")).toUtf8()));
}

// Each road is tried only after the one before it declined. The three rounds let the third road,
// the terminal and the first road take the answer in turn, and `tried` shows how far each round
// got.
TEST_F(PermissionDecisionTest, APhoneDecisionTriesTheResumeTerminalThenTheAppServerThenTheRemoteInterfaceThenTheTerminal)
{
    QStringList tried;
    bool resumeTakesIt = false;
    bool remoteTakesIt = true;
    RecordingTerminal terminal;
    // The first round ends before the terminal, so these screens serve the second: the edit prompt
    // confirms that the keys are wanted, and the idle composer shows that they were taken.
    terminal.screens = {screenFixture("codex-edit-approval"), screenFixture("codex-idle")};
    PermissionDecider::Roads roads;
    roads.keystrokes = std::make_shared<KeystrokeDelivery>(terminal.delivery());
    roads.codexResumePTY = [&](const PermissionInfo&, const QString& decision) {
        return tried << "resume terminal " + decision, resumeTakesIt;
    };
    roads.codexAppServer = [&](const PermissionInfo&, const QString&) { return tried << "app server", false; };
    roads.codexRemoteTUI = [&](const PermissionInfo&, const QString& decision) {
        return tried << "remote interface " + decision, remoteTakesIt;
    };
    auto decisions = decider(roads);
    model->sessionStore().set(kUuid, &TerminalNotes::tty, QStringLiteral("/dev/pts/4"));
    const PermissionInfo request = card(AgentType::codex, QStringLiteral("Codex.apply_patch"), QStringLiteral("Codex edit approval"));
    // Answers as the phone does, naming session, tool and text in place of a card. The result
    // stays empty if the callback does not come, so a missing reply cannot pass for a real one.
    const auto answer = [&] {
        std::optional<PermissionDecider::RemoteResult> result;
        decisions->submitRemote(kUuid, request.tool, request.description, QStringLiteral("allow"),
                                [&](PermissionDecider::RemoteResult r) { result = r; });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        return result;
    };
    show(request);
    EXPECT_EQ(answer(), PermissionDecider::RemoteResult::delivered);
    EXPECT_EQ(tried, (QStringList{"resume terminal allow", "app server", "remote interface allow"}));
    EXPECT_TRUE(terminal.typed.isEmpty());

    // The same request is shown again with the same receivedAt, so without this advance the next
    // answer would fall into the throttle of the previous one.
    clock->advance(PermissionDecider::attemptWindow);
    remoteTakesIt = false;
    tried.clear();
    show(request);
    EXPECT_EQ(answer(), PermissionDecider::RemoteResult::delivered);
    EXPECT_EQ(tried.size(), 3);
    // An edit approval is a single "y" without a return.
    EXPECT_EQ(terminal.typed, QStringList{QStringLiteral("/dev/pts/4=y")}) << "the terminal's prompt was checked first";

    clock->advance(PermissionDecider::attemptWindow);
    resumeTakesIt = true;
    tried.clear();
    show(request);
    EXPECT_EQ(answer(), PermissionDecider::RemoteResult::delivered);
    EXPECT_EQ(tried, QStringList{"resume terminal allow"}) << "the resume's own terminal takes it alone";
    EXPECT_EQ(terminal.typed.size(), 1);
}

// An idle Codex screen noted a moment ago shows that the prompt was settled elsewhere. The phone
// must hear notPending and not delivered, and the card goes all the same because nothing is left
// to answer.
TEST_F(PermissionDecisionTest, APhoneDecisionForACodexPromptAlreadyGoneRetiresTheCardWithoutClaimingDelivery)
{
    RecordingTerminal terminal;
    PermissionDecider::Roads roads;
    roads.keystrokes = std::make_shared<KeystrokeDelivery>(terminal.delivery());
    auto decisions = decider(roads);
    const PermissionInfo request = card(AgentType::codex, QStringLiteral("Codex.apply_patch"), QStringLiteral("Codex edit approval"));
    show(request);
    // The recorder has no screens of its own, so this stored snapshot is the only screen evidence.
    // It carries the current time of the fixture's clock, which makes it a fresh reading.
    model->sessionStore().set(
        kUuid, &TerminalNotes::codexScreen,
        CodexVisibleScreenSnapshot{QStringLiteral("/dev/pts/4"), screenFixture("codex-idle"), clock->now()});
    std::optional<PermissionDecider::RemoteResult> result;
    decisions->submitRemote(kUuid, request.tool, request.description, QStringLiteral("allow"),
                            [&](PermissionDecider::RemoteResult r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, PermissionDecider::RemoteResult::notPending);
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_TRUE(terminal.typed.isEmpty());
}

// ---- The phone's decisions -------------------------------------------------------------------

/// The phone answers through the decider; `seen` is what the model showed when the answer came.
struct PhoneAnswer {
    std::optional<PermissionDecider::RemoteResult> result;
    std::optional<ConversationReader::ConversationInfo> seen;
};

class PhoneDecisionTest : public PermissionDecisionTest {
protected:
    // Sends a phone decision and waits for its callback. The helper checks only that a reply came;
    // what the reply should be is left to the test.
    PhoneAnswer answer(PermissionDecider& decisions, const QString& sessionId, const QString& tool,
                       const QString& description, const QString& decision)
    {
        PhoneAnswer answer;
        decisions.submitRemote(sessionId, tool, description, decision, [&](PermissionDecider::RemoteResult result) {
            answer.result = result;
            // The first published session is captured inside the callback, so tests see what the
            // model held at the moment the phone got its reply and not what a later refresh made
            // of it. `seen` stays empty when nothing is published.
            if (!model->sessionStore().published().isEmpty())
                answer.seen = model->sessionStore().published().first();
        });
        EXPECT_TRUE(waitUntil([&] { return answer.result.has_value(); }));
        return answer;
    }
};

// Checks how a phone answer is matched to a card, from the narrowest fit to the widest: same tool
// and text, then the only card of that tool, then the only card of the session. If several could
// be meant, none is answered.
TEST_F(PhoneDecisionTest, ADecisionFindsItsCardByAnyFormOfTheIdAndByTheSessionsOnlyFittingCard)
{
    using Result = PermissionDecider::RemoteResult;
    QStringList answered;
    // The hook accepts whatever it gets, so the result of a row depends only on whether a card was
    // found and which one.
    auto decisions = decider({.claudeHook = [&](const PermissionInfo& card, const QString& decision) {
        answered << card.description + u'=' + decision;
        return true;
    }});
    const QString shortId = kUuid.left(8);
    struct Case {
        const char* name;
        QList<PermissionInfo> cards;
        QString sessionId;
        QString tool;
        QString description;
        std::optional<QString> answers;  ///< the description of the card answered
        Result result;
    };
    const auto bash = [](const QString& description, const QString& sid = kUuid) {
        return card(AgentType::claude, QStringLiteral("Bash"), description, sid);
    };
    const auto tool = [](const QString& name, const QString& description) {
        return card(AgentType::claude, name, description);
    };
    // The two negative results differ: "failed" means that cards exist but the choice is unclear,
    // as with "ls" and "pwd" when "whoami" is answered, while "notPending" means that no card was
    // found. A full id reaches cards under its shorter forms; a short id does not reach a card
    // under the full id.
    const Case cases[] = {
        {"line ends and blanks", {bash("ls\n-la")}, kUuid, " Bash\n", "ls\r\n-la \r", "ls\n-la", Result::delivered},
        {"full id, card under the short id", {bash("ls", shortId)}, kUuid, "Bash", "ls", "ls", Result::delivered},
        {"full id, card under the compact id", {bash("ls", "702e")}, kUuid, "Bash", "ls", "ls", Result::delivered},
        {"short id, card under the full id", {bash("ls")}, shortId, "Bash", "ls", std::nullopt, Result::notPending},
        {"the only card of the tool", {bash("ls"), tool("Write", "a.txt")}, kUuid, "Bash", "pwd", "ls", Result::delivered},
        {"two cards of the tool", {bash("ls"), bash("pwd")}, kUuid, "Bash", "whoami", std::nullopt, Result::failed},
        {"the session's only card", {tool("Write", "a.txt")}, kUuid, "Bash", "ls", "a.txt", Result::delivered},
        {"two cards, neither of the tool", {tool("Write", "a.txt"), tool("Edit", "b.txt")}, kUuid, "Bash", "ls",
         std::nullopt, Result::failed},
        {"the exact card among others", {bash("ls"), bash("pwd"), tool("Write", "a.txt")}, kUuid, "Bash", "pwd", "pwd",
         Result::delivered},
        {"no card at all", {}, kUuid, "Bash", "ls", std::nullopt, Result::notPending},
    };
    for (const Case& c : cases) {
        // Rows that answer nothing leave their cards behind, and cards are filed under three forms
        // of the id, so each form is cleared before the next row.
        for (const QString& id : {kUuid, shortId, QStringLiteral("702e")})
            model->permissionBoard().cards().removeWhere(
                [&](const PermissionInfo& card) { return card.sessionId == id; });
        for (const PermissionInfo& request : c.cards)
            show(request);
        answered.clear();
        clock->advance(PermissionDecider::attemptWindow);
        EXPECT_EQ(answer(*decisions, c.sessionId, c.tool, c.description, QStringLiteral("allow")).result, c.result)
            << c.name;
        EXPECT_EQ(answered, c.answers ? QStringList{*c.answers + QStringLiteral("=allow")} : QStringList{}) << c.name;
        // An answered row has exactly one card less; in the others the number is unchanged, so an
        // unclear answer removes nothing.
        EXPECT_EQ(model->permissionBoard().cards().rows().size(), c.cards.size() - (c.answers ? 1 : 0)) << c.name;
    }
}

// The session is shown waiting but the board has no card for it, so the answer must be built from
// the session's own agent, tool and description. An allow that arrives changes the session at
// once; a denial or a failed delivery leaves it waiting.
TEST_F(PhoneDecisionTest, AnAnswerToASessionWaitingWithoutACardTakesItsRoadAndAnAllowPutsItBackToWork)
{
    RecordingTerminal terminal;
    PermissionDecider::Roads roads;
    roads.keystrokes = std::make_shared<KeystrokeDelivery>(terminal.delivery());
    roads.claudeHook = [](const PermissionInfo&, const QString&) { return false; };  // no hook waits
    auto decisions = decider(roads);
    model->sessionStore().set(kUuid, &TerminalNotes::tty, QStringLiteral("/dev/pts/4"));
    // Half a minute before now, so the start time handed to the mirror can be told apart from the
    // time of the answer.
    const QDateTime prompted = clock->now().addSecs(-30);
    // Publishes a session waiting on "npm test" and sets the shown flag, without adding a card. It
    // replaces the whole published list, which is why the state left by an earlier answer does not
    // carry over.
    const auto waiting = [&](AgentType agent) {
        auto record = sessionRecord(kUuid, clock->now(), SessionState::permission);
        record.agentType = agent;
        record.permissionTool = QStringLiteral("Bash");
        record.permissionDescription = QStringLiteral("npm test");
        record.lastUserMessageTime = prompted;
        model->sessionStore().setPublished({record});
        model->sessionStore().set(kUuid, &PermissionCardNotes::shown, true);
    };

    waiting(AgentType::gemini);
    PhoneAnswer allowed = answer(*decisions, kUuid, QStringLiteral("Bash"), QStringLiteral("npm test"), QStringLiteral("allow"));
    EXPECT_EQ(allowed.result, PermissionDecider::RemoteResult::delivered);
    EXPECT_EQ(terminal.typed, QStringList{QStringLiteral("/dev/pts/4=1\r")});
    ASSERT_TRUE(allowed.seen);
    EXPECT_EQ(allowed.seen->state, SessionState::active);
    EXPECT_EQ(allowed.seen->permissionTool, std::nullopt);
    EXPECT_TRUE(model->sessionStore().notes(kUuid).resolution.sinceLastCard);
    EXPECT_FALSE(model->sessionStore().notes(kUuid).card.shown);
    // Waits for the sync to arrive first; the exact count on the next line then fails if a second
    // one came with it.
    EXPECT_TRUE(waitUntil([&] { return mirror.count(QStringLiteral("syncActiveSession")) >= 1; }));
    EXPECT_EQ(mirror.count(QStringLiteral("syncActiveSession")), 1);
    EXPECT_EQ(mirror.liveStatusStarts, QList<QDateTime>{prompted}) << "active since the prompt it answers";

    // A denial reaches the agent too, and leaves the session to its transcript.
    // The refresh an answer starts must land before the next request is set up, or it would merge
    // the session as that answer left it over the new request.
    const auto nextRequest = [&](AgentType agent) {
        // A gtest ASSERT is allowed here because the lambda returns nothing; on failure it leaves
        // the lambda, not the test.
        ASSERT_TRUE(waitUntil([&] { return !model->refreshCoordinator().isRefreshing(); }));
        clock->advance(PermissionDecider::attemptWindow);
        waiting(agent);
    };
    nextRequest(AgentType::gemini);
    // Cleared so that the comparison below sees only the keys of the denial, "2\r", and not the
    // earlier approval.
    terminal.typed.clear();
    PhoneAnswer denied = answer(*decisions, kUuid, QStringLiteral("Bash"), QStringLiteral("npm test"), QStringLiteral("deny"));
    EXPECT_EQ(denied.result, PermissionDecider::RemoteResult::delivered);
    EXPECT_EQ(terminal.typed, QStringList{QStringLiteral("/dev/pts/4=2\r")});
    EXPECT_EQ(denied.seen->state, SessionState::permission);

    // Nothing reaches a Claude session without a waiting hook: it stays waiting, the phone may answer again.
    nextRequest(AgentType::claude);
    PhoneAnswer unreached = answer(*decisions, kUuid, QStringLiteral("Bash"), QStringLiteral("npm test"), QStringLiteral("allow"));
    // The result is failed and not notPending, because the session still waits and a further
    // answer makes sense.
    EXPECT_EQ(unreached.result, PermissionDecider::RemoteResult::failed);
    EXPECT_EQ(unreached.seen->state, SessionState::permission);
}

// A phone decision triggers a fresh look at the Codex session even when it delivered nothing. The
// answer comes in under the short id, but the recheck must name the full id of the published
// session and carry the decision in its reason.
TEST_F(PhoneDecisionTest, ACodexSessionIsRecheckedAfterEveryPhoneDecisionWithItsReason)
{
    FakeCodexPermissionChecks checks;
    model->codexChecks().set(&checks);
    auto decisions = decider({});
    auto record = sessionRecord(kUuid, clock->now());
    record.agentType = AgentType::codex;
    model->sessionStore().setPublished({record});
    EXPECT_EQ(answer(*decisions, kUuid.left(8), QStringLiteral("Bash"), QStringLiteral("ls"), QStringLiteral("deny")).result,
              PermissionDecider::RemoteResult::notPending);
    EXPECT_EQ(checks.rechecks, QStringList{QStringLiteral("remote-permission-deny ") + kUuid})
        << "under the session's own id, though no card was found";
    // The model belongs to the fixture and outlives `checks`, so the pointer has to be taken back
    // before this function returns.
    model->codexChecks().set(nullptr);
}

// ---- Dismissal ----------------------------------------------------------------------------

TEST_F(PermissionDecisionTest, DismissingOneOfTwoRequestsKeepsTheSessionWaiting)
{
    model->sessionStore().setPublished({sessionRecord(kUuid, clock->now(), SessionState::permission)});
    const PermissionInfo first = card(AgentType::claude);
    const PermissionInfo second = card(AgentType::claude, QStringLiteral("Write"), QStringLiteral("/tmp/a"));
    show(first);
    show(second);
    // Set to true beforehand so that the false found below shows that the dismissal cleared it
    // because a card remains.
    model->sessionStore().set(kUuid, &ResolutionNotes::sinceLastCard, true);
    model->permissionBoard().dismissals().dismiss(first, QStringLiteral("allow"));
    processEventsFor(5ms);
    EXPECT_EQ(model->permissionBoard().cards().rows(), QList<PermissionInfo>{second});
    EXPECT_TRUE(model->sessionStore().notes(kUuid).card.shown);
    EXPECT_FALSE(model->sessionStore().notes(kUuid).resolution.sinceLastCard);
    EXPECT_EQ(model->sessionStore().published().first().state, SessionState::permission);
    EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), 0);
    // The dismissed key is remembered as resolved although the session still waits for its second
    // request.
    EXPECT_TRUE(model->sessionStore().notes(kUuid).resolution.resolvedPermissions.contains(first.dedupKey));
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("retireAnsweredPermission ") + kUuid + QStringLiteral(" allow")));

    // The key lingers for the tool's own hooks, then goes.
    clock->advance(2900ms);
    EXPECT_TRUE(model->sessionStore().notes(kUuid).requests.permissionRequestKeys.contains(first.dedupKey));
    // 2900 ms and 100 ms make three seconds, the point at which the key is dropped. Moving the
    // clock is enough for that; no events have to be processed in between.
    clock->advance(100ms);
    EXPECT_FALSE(model->sessionStore().notes(kUuid).requests.permissionRequestKeys.contains(first.dedupKey));
}

// With no card left the session ends up active whether it was allowed or denied. What differs is
// the follow-up: syncs and a noted activation come with an approval or a command seen running, not
// with a denial.
TEST_F(PermissionDecisionTest, TheLastDismissalPutsTheSessionBackToWork)
{
    // Both sync columns are totals since the row began, so 1 and 2 mean one sync at once and one
    // more after a second. A session not shown waiting gets the first but not the second, and no
    // activation. "Deny" with a capital letter has to count as a denial too.
    struct Case {
        const char* name;
        std::optional<QString> decision;
        SessionState state;
        int syncsAtOnce;
        int syncsLater;
        bool activated;
    };
    const Case cases[] = {
        {"allowed", QStringLiteral("allow"), SessionState::permission, 1, 2, true},
        {"seen running", std::nullopt, SessionState::permission, 1, 2, true},
        {"denied", QStringLiteral("Deny"), SessionState::permission, 0, 0, false},
        {"allowed, not shown waiting", QStringLiteral("allow"), SessionState::active, 1, 1, false},
        {"denied, not shown waiting", QStringLiteral("deny"), SessionState::active, 0, 0, false},
    };
    for (const Case& c : cases) {
        mirror.calls.clear();
        // The rows share one session, so the activation time of the row before is removed;
        // otherwise the denied rows would find it and fail the last check on it.
        model->sessionStore().sweep([](const QString&, SessionNotes& notes) { notes.activation.at.reset(); });
        model->sessionStore().setPublished({sessionRecord(kUuid, clock->now(), c.state)});
        const PermissionInfo request = card(AgentType::claude);
        show(request);
        model->permissionBoard().dismissals().dismiss(request, c.decision);
        processEventsFor(5ms);
        EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty()) << c.name;
        EXPECT_FALSE(model->sessionStore().notes(kUuid).card.shown) << c.name;
        EXPECT_EQ(model->sessionStore().published().first().state, c.state == SessionState::permission ? SessionState::active : c.state)
            << c.name;
        EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), c.syncsAtOnce) << c.name;
        clock->advance(1s);
        processEventsFor(5ms);
        EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), c.syncsLater) << c.name;
        EXPECT_EQ(model->sessionStore().notes(kUuid).activation.at.has_value(), c.activated) << c.name;
        EXPECT_EQ(mirror.count(QStringLiteral("stopDecisionPolling")), 1) << c.name;
    }
}

// The second session's id is the short form of the first one's, so looking for it fits both; the
// order of the checks decides which is returned.
TEST_F(PermissionDecisionTest, ASessionIsFoundByItsExactIdFirstThenByItsShortForms)
{
    const QString shortId = kUuid.left(8);
    model->sessionStore().setPublished({sessionRecord(kUuid, clock->now()), sessionRecord(shortId, clock->now()),
                             sessionRecord(QStringLiteral("session-abc"), clock->now())});
    EXPECT_EQ(model->conversationIndexForSession(shortId), 1) << "the exact match wins over the short form";
    EXPECT_EQ(model->conversationIndexForSession(kUuid), 0);
    EXPECT_EQ(model->conversationIndexForSession(QStringLiteral("702e")), 0) << "the compact form";
    // "session-abc" has eleven characters; without its first three, the last eight are "sion-abc".
    EXPECT_EQ(model->conversationIndexForSession(QStringLiteral("sion-abc")), 2) << "a session- id keeps its last 8";
    EXPECT_EQ(model->conversationIndexForSession(QStringLiteral("nothing")), std::nullopt);
}

}  // namespace

// ---- What the phone's bridge asks --------------------------------------------------------

namespace {

using namespace std::chrono_literals;

class SessionQueriesTest : public PermissionDecisionTest {
protected:
    // Gathers what the queries read from: the store, the board, the terminal bindings and the
    // clock of the fixture's model. It is called anew for each query.
    [[nodiscard]] SessionQueries::Sources owners() const
    {
        return {model->sessionStore(), model->permissionBoard(), model->terminalBindings(), *model->clock()};
    }

    // Raises a question by sending the model the PreToolUse event of the AskUserQuestion tool, so
    // the card comes from the model's own event handling and is not placed by hand as in show().
    void askQuestion(const QJsonArray& options, bool multiSelect = false)
    {
        model->handleEvent(QStringLiteral("PreToolUse"),
                           QJsonObject{{"session_id", kUuid},
                                       {"tool_name", "AskUserQuestion"},
                                       {"tool_input", QJsonObject{{"questions", QJsonArray{QJsonObject{
                                                                      {"question", "Which one?"},
                                                                      {"multiSelect", multiSelect},
                                                                      {"options", options}}}}}}});
    }
};

// Walks through what makes a prompt count as waiting: a card with fitting tool and text, or a
// session shown waiting, provided that no decision for it went out in the last ten seconds.
TEST_F(SessionQueriesTest, APromptIsPendingUntilADecisionForItGoesOut)
{
    // A card kept under the short id is found from the full id; the reverse does not hold.
    const PermissionInfo shortCard = card(AgentType::claude, "Bash", "rm -rf build", QStringLiteral("9e3e7e88"));
    show(shortCard);
    EXPECT_TRUE(SessionQueries::hasPendingPermissionPrompt(owners(), kUuid, shortCard.tool, shortCard.description));
    // Without this removal the short-id card would still answer the queries below, and they would
    // say nothing about the card under the full id.
    model->permissionBoard().cards().removeWhere(
        [&](const PermissionInfo& card) { return card.sessionId == shortCard.sessionId; });
    const PermissionInfo request = card(AgentType::claude);
    show(request);
    EXPECT_TRUE(SessionQueries::hasPendingPermissionPrompt(owners(), kUuid, request.tool, request.description));
    EXPECT_FALSE(SessionQueries::hasPendingPermissionPrompt(owners(), QStringLiteral("9e3e7e88"), request.tool,
                                                           request.description));
    EXPECT_FALSE(SessionQueries::hasPendingPermissionPrompt(owners(), kUuid, request.tool, QStringLiteral("ls")));

    const QString hash = PermissionDedup::hash(request.tool, request.description);
    // Writes the attempt into the notes as a decision would, so the throttle can be tested without
    // a decider or a delivery.
    const auto noteAttempt = [&](const QString& id) {
        model->sessionStore().update(
            id, [&](SessionNotes& notes) { notes.decisions.attempts.insert(hash, clock->now()); });
    };
    // The attempt is noted under the short id but the query uses the full one: attempts have to be
    // looked up under both forms.
    noteAttempt(QStringLiteral("9e3e7e88"));
    EXPECT_FALSE(SessionQueries::hasPendingPermissionPrompt(owners(), kUuid, request.tool, request.description))
        << "a decision went out a moment ago";
    clock->advance(10s);
    EXPECT_TRUE(SessionQueries::hasPendingPermissionPrompt(owners(), kUuid, request.tool, request.description));

    // The same text asked again after a decision is a new request, waiting at once.
    noteAttempt(kUuid);
    PermissionInfo askedAgain = request;
    // One second after the noted attempt, so that attempt belongs to the earlier request. The
    // earlier card is still on the board, and the newer one alone makes the prompt count as
    // waiting.
    askedAgain.receivedAt = clock->now().addSecs(1);
    show(askedAgain);
    EXPECT_TRUE(SessionQueries::hasPendingPermissionPrompt(owners(), kUuid, request.tool, request.description));

    // A session shown waiting on the prompt, without a card.
    model->permissionBoard().cards().removeWhere([&](const PermissionInfo& card) { return card.sessionId == kUuid; });
    // The session record alone must be enough now. It names the tool "Write" but no description,
    // and the query passes none either.
    auto waiting = sessionRecord(kUuid, clock->now(), SessionState::permission);
    waiting.permissionTool = QStringLiteral("Write");
    model->sessionStore().setPublished({waiting});
    EXPECT_TRUE(SessionQueries::hasPendingPermissionPrompt(owners(), kUuid, QStringLiteral("Write"), std::nullopt));

    PermissionInfo grouped = request;
    // The group is stored on the card, and the query returns it for the card that fits session,
    // tool and text.
    grouped.terminalProcessGroup = 4242;
    show(grouped);
    EXPECT_EQ(SessionQueries::findTerminalProcessGroupForPermission(owners(), kUuid, request.tool, request.description), 4242);
}

// Covers both directions of a question: the state offered to the phone, and the check of the text
// the phone sends back. Before a question is asked there is no state at all.
TEST_F(SessionQueriesTest, AQuestionIsShownToThePhoneAndItsAnswersAreChecked)
{
    EXPECT_EQ(SessionQueries::resolvePendingQuestionTuiState(owners(), kUuid), std::nullopt);
    askQuestion({QJsonObject{{"label", "Red"}}, QJsonObject{{"label", "Blue"}}});
    // Has to be an ASSERT, because rows().first() is used further down and needs a row.
    ASSERT_EQ(model->permissionBoard().questions().rows().size(), 1);
    EXPECT_TRUE(SessionQueries::isSessionQuestionPending(owners(), kUuid));

    const auto state = SessionQueries::resolvePendingQuestionTuiState(owners(), kUuid);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->value("kind"), "question");
    EXPECT_EQ(state->value("command"), "ask_user_question");
    EXPECT_EQ(state->value("agentType"), "Claude");
    const QVariantList options = state->value("options").toList();
    // At least two and not exactly two, since a free-text entry may follow the two options asked
    // for.
    ASSERT_GE(options.size(), 2);
    EXPECT_TRUE(options.first().toMap().value("focused").toBool());
    EXPECT_FALSE(options.at(1).toMap().value("focused").toBool());
    // Whether free text is allowed is read from the model and not assumed here; only then must the
    // list end with an entry for it.
    if (model->permissionBoard().questions().rows().first().allowsFreeText) {
        EXPECT_EQ(options.last().toMap().value("label"), "Type something");
        EXPECT_TRUE(options.last().toMap().value("freeText").toBool());
    }

    struct Case {
        const char* answer;
        std::optional<QString> text;
    };
    // The prefix is accepted in any case and with blanks around it, and the number has to name an
    // existing option, so 7 is refused. In a list the order is kept and an empty last part is
    // dropped, giving "2, 1"; one bad number, as in "1,9", refuses the whole answer.
    const Case cases[] = {
        {"select:1", QStringLiteral("1")},
        {" SELECT: 2 ", QStringLiteral("2")},
        {"select:7", std::nullopt},
        {"select:", std::nullopt},
        {"select_many:2, 1,", QStringLiteral("2, 1")},
        {"select_many:1,9", std::nullopt},
        {"pick 1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionQueries::resolveQuestionAnswerText(owners(), kUuid, QLatin1String(c.answer)), c.text) << c.answer;
    const bool freeText = model->permissionBoard().questions().rows().first().allowsFreeText;
    // A typed answer is accepted exactly when the question allows free text, so the expectation
    // follows the flag read above.
    EXPECT_EQ(SessionQueries::resolveQuestionAnswerText(owners(), kUuid, QStringLiteral("text: blue-ish ")).has_value(),
              freeText);
}

}  // namespace
