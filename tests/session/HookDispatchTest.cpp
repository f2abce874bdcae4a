/*
 * Feeds hook payloads through the session code and checks what comes out, first with single
 * functions and then with a whole model. The first tests hand literal JSON to the payload readers
 * and the request-key functions and need no fixture. The later ones send events to handleEvent and
 * look at permission cards, questions, trace lines, session rows and the calls the phone mirror
 * recorded. Time moves by advance(), so its place between a request and a tool end decides whether
 * a card may settle. drain() comes before mirror calls are read, and tests that leave those calls
 * uncleared count on from step to step.
 */
#include "LifecycleFixture.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/HookRequestKeys.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "support/TestJson.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// ---- Payload readers and request keys ------------------------------------------------------

TEST(HookPayloadReaders, AgentOfEveryKindAndTheQuestionToolByNameOnly)
{
    // Names match whatever their case, and Codex-Desktop still counts as codex. An unknown name
    // such as general-purpose and a payload without any hint both fall back to claude, while a
    // transcript path under .codex is enough when no agent is named.
    const std::vector<std::pair<const char*, AgentType>> agents{
        {R"({"agent_type":"Codex-Desktop"})", AgentType::codex},   {R"({"agent_type":"Gemini"})", AgentType::gemini},
        {R"({"agent_type":"OpenCode"})", AgentType::opencode},     {R"({"agent_type":"Copilot"})", AgentType::copilot},
        {R"({"agent_type":"Kiro"})", AgentType::kiro},             {R"({"agent_type":"Droid"})", AgentType::droid},
        {R"({"agent_type":"general-purpose"})", AgentType::claude}, {R"({"transcript_path":"/h/.codex/x"})", AgentType::codex},
        {R"({})", AgentType::claude}};
    for (const auto& [payload, agent] : agents)
        EXPECT_EQ(HookPayloads::agentTypeFromHookPayload(json(payload)), agent) << payload;
    // The same payload gives codex in the table above, yet it is no Codex hook payload here. The
    // two readers answer different questions, so one can't stand in for the other.
    EXPECT_FALSE(HookPayloads::isCodexHookPayload(json(R"({"agent_type":"Codex-Desktop"})")));

    // The two payloads carry the same questions and differ in the tool name alone, so the opposite
    // answers below can come from nothing but the name.
    const QJsonObject ask = json(R"({"tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"q"}]}})");
    const QJsonObject other = json(R"({"tool_name":"Deploy","tool_input":{"questions":[{"question":"q"}]}})");
    EXPECT_FALSE(HookPayloads::isPermissionRequestEvent(QStringLiteral("PermissionRequest"), ask));
    EXPECT_TRUE(HookPayloads::isPermissionRequestEvent(QStringLiteral("PermissionRequest"), other))
        << "another tool carrying questions is an ordinary request";
}

TEST(HookPayloadReaders, EscalatedPreToolRequests)
{
    const QString pre = QStringLiteral("PreToolUse");
    // Builds the smallest payload that asks for escalation. An empty agent leaves the agent_type
    // key out altogether, which is not the same input as a key with an empty value.
    const auto escalated = [](const char* sid, const char* agent) {
        QJsonObject payload{{"session_id", sid}, {"tool_input", QJsonObject{{"sandbox_permissions", "require_escalated"}}}};
        if (*agent)
            payload.insert(QStringLiteral("agent_type"), agent);
        return payload;
    };
    // The tool input asks for escalation in all three cases, so the rest of the payload decides. A
    // full UUID without an agent makes the tool start a permission request; the short id abcd does
    // not, nor does a hyphenated id that comes with the codex agent.
    EXPECT_TRUE(HookPayloads::isPermissionRequestEvent(pre, escalated("9e3e7e88-702e-4f94-8673-93e284cbe454", "")));
    EXPECT_FALSE(HookPayloads::isPermissionRequestEvent(pre, escalated("abcd", "")));
    EXPECT_FALSE(HookPayloads::isPermissionRequestEvent(pre, escalated("9e3e7e88-702e", "codex")));
    // The escalation value at the top level is overruled by the x inside tool_input. Reading the
    // outer key first would turn this into a request.
    EXPECT_FALSE(HookPayloads::isEscalatedSandboxRequest(
        pre, json(R"({"sandbox_permissions":"require_escalated","tool_input":{"sandbox_permissions":"x"}})")))
        << "the tool input's value decides";
}

TEST(HookPayloadReaders, QuestionsAreCutAndRolloutIdsRead)
{
    // The first question breaks the length limits and carries an unknown key; the second has no
    // text and a malformed options list. Both come back, so a bad question is trimmed down and not
    // removed from the array.
    const QJsonArray questions = HookPayloads::hookQuestions(QJsonObject{
        {"questions", QJsonArray{QJsonObject{{"question", QString(600, u'q')},
                                             {"extra", 1},
                                             {"options", QJsonArray{QJsonObject{{"label", QString(250, u'l')}}}}},
                                 QJsonObject{{"options", QJsonArray{QJsonObject{}, QStringLiteral("x")}}}}}});
    ASSERT_EQ(questions.size(), 2);
    const QJsonObject first = questions[0].toObject();
    // 600 characters are cut to 500 here, and the 250 of the option label to 200 below. The
    // unknown key is not passed on.
    EXPECT_EQ(first.value(QLatin1String("question")).toString().size(), 500);
    EXPECT_FALSE(first.contains(QLatin1String("extra")));
    EXPECT_EQ(first.value(QLatin1String("options"))[0][QLatin1String("label")].toString().size(), 200);
    EXPECT_FALSE(questions[1].toObject().contains(QLatin1String("options"))) << "a string among options drops them";

    // The timestamp in the file name has hyphens of its own, so the id can't be taken as whatever
    // follows the first one: it is the UUID at the end, 01a270a9 up to the extension. A name
    // without such an id gives nullopt and not a fragment like b.
    EXPECT_EQ(HookPayloads::sessionIdFromRolloutPath(
                  QStringLiteral("/s/rollout-2026-12-13T18-28-07-01a270a9-8552-78d3-b256-7ef9192900f8.jsonl")),
              QStringLiteral("01a270a9-8552-78d3-b256-7ef9192900f8"));
    EXPECT_EQ(HookPayloads::sessionIdFromRolloutPath(QStringLiteral("/s/rollout-a-b.jsonl")), std::nullopt);
}

TEST(HookRequestKeys, ShellRequestsAndKeyCandidates)
{
    const QJsonObject codex =
        json(R"({"tool_name":"exec_command","tool_input":{"cmd":"ls /tmp","justification":"look"}})");
    // exec_command is shown as Bash, and the description puts the justification on the first line
    // and the command, after a dollar sign, on the second.
    const auto shell = HookRequestKeys::permissionToolAndDescription(QStringLiteral("PermissionRequest"), codex);
    EXPECT_EQ(shell.tool, QStringLiteral("Bash"));
    EXPECT_EQ(shell.description, QStringLiteral("look\n$ ls /tmp"));
    // The key is the shown tool name, a bar and the tool input as compact JSON with its slash
    // escaped. It is compared as text, so a change in spacing or escaping would give another key
    // for the same request.
    EXPECT_EQ(HookRequestKeys::permissionKey(QStringLiteral("PermissionRequest"), codex),
              QStringLiteral(R"(Bash|{"cmd":"ls \/tmp","justification":"look"})"));

    // No tool is named here, yet the escalated input yields a Bash key. The legacy marker stands
    // both as call_id and as request_id, and neither may find its way into the key.
    const QJsonObject legacy = json(R"({"session_id":"s","call_id":"__legacy__","tool_input":{"cmd":"",
        "command":"make","sandbox_permissions":"require_escalated","request_id":"__legacy__"}})");
    EXPECT_EQ(HookRequestKeys::permissionKey(QStringLiteral("PreToolUse"), legacy),
              QStringLiteral(R"(Bash|{"description":"make"})"))
        << "an empty cmd wins, so the description falls back; no legacy request id";
    // Even an empty payload yields one candidate, made of the tool name Unknown and a blank
    // description, so the list is not empty in this case.
    EXPECT_EQ(HookRequestKeys::permissionKeyCandidates(QStringLiteral("PostToolUse"), json("{}")),
              QStringList{QStringLiteral(R"(Unknown|{"description":""})")});
}

// ---- Dispatch ----------------------------------------------------------------------------

class HookDispatch : public LifecycleTest {
protected:
    // The base set-up runs first, and the player is switched on afterwards for each test of this
    // fixture.
    void SetUp() override
    {
        LifecycleTest::SetUp();
        services->player.setEnabled(true);
    }

    // Asks for a Bash command without a hook_request_id, so a later tool end can be tied to the
    // card by its session, tool and command but not by a request id.
    void request(const QString& sid, const char* command)
    {
        model->handleEvent(QStringLiteral("PermissionRequest"),
                           QJsonObject{{"session_id", sid}, {"tool_name", "Bash"},
                                       {"tool_input", QJsonObject{{"command", command}}}});
    }

    // Sends the same payload shape as request(), so using the same command in both means the same
    // tool call. The event name has to be Latin-1, as it is wrapped without conversion.
    void toolEvent(const char* event, const QString& sid, const char* command)
    {
        model->handleEvent(QLatin1String(event), QJsonObject{{"session_id", sid}, {"tool_name", "Bash"},
                                                             {"tool_input", QJsonObject{{"command", command}}}});
    }

    // Counts permission cards alone; the board keeps questions in a list of their own, which tests
    // read through questions().
    [[nodiscard]] qsizetype cardsOf(const QString& sid) const
    {
        return std::count_if(model->permissionBoard().cards().rows().begin(), model->permissionBoard().cards().rows().end(),
                             [&](const PermissionInfo& card) { return card.sessionId == sid; });
    }

    // A whole UUID with no agent beside it: these events read as a Claude session's, and the id is
    // kept at full length, so the tests can compare it as it stands.
    const QString sid = QStringLiteral("9e3e7e88-702e-4f94-8673-93e284cbe454");
};

TEST_F(HookDispatch, ToolEndWithinTheDebounceKeepsTheCardAndLaterSettlesOnlyItsOwn)
{
    // Two cards of the same session and the same tool, so that settling one of them has to go by
    // the command.
    request(sid, "ls");
    request(sid, "pwd");
    ASSERT_EQ(cardsOf(sid), 2);
    // The first tool end comes 0.2 s after the requests and is held off although its command
    // matches. A further 0.1 s brings the age to 0.3 s, where tool ends count. The debounce
    // therefore ends between the two, and both waits have to stay on their own side of it.
    advance(0.2);
    toolEvent("PostToolUse", sid, "ls");
    EXPECT_EQ(cardsOf(sid), 2);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-DISMISS-DEBOUNCE")), 1);
    advance(0.1);
    // This end is past the debounce and gets as far as the comparison, which the mismatch trace
    // proves. The unchanged card count alone could not tell it from the debounced end before.
    toolEvent("PostToolUse", sid, "whoami");
    EXPECT_EQ(traceLines(QStringLiteral("PERM-DISMISS-TOOL-MISMATCH")), 1)
        << "two Bash cards and neither is this command";
    EXPECT_EQ(cardsOf(sid), 2);
    // The same event that was held off at 0.2 s now settles its card and leaves the one for pwd.
    toolEvent("PostToolUse", sid, "ls");
    ASSERT_EQ(cardsOf(sid), 1);
    EXPECT_EQ(model->permissionBoard().cards().rows().first().description, QStringLiteral("pwd"));
    // The whoami end that matched nothing while two cards stood is now taken for the pwd card:
    // with a single Bash card there is no choice to get wrong, so the command no longer has to
    // match.
    toolEvent("PostToolUse", sid, "whoami");
    EXPECT_EQ(cardsOf(sid), 0) << "the only Bash card left is the one a Bash tool end speaks of";
}

TEST_F(HookDispatch, TurnEndsSettleOneCardButNotSeveral)
{
    request(sid, "ls");
    request(sid, "pwd");
    // One second is well past the debounce, so the cards stay because there are two of them and
    // not because they are too young.
    advance(1);
    model->handleEvent(QStringLiteral("Stop"), QJsonObject{{"session_id", sid}});
    EXPECT_EQ(cardsOf(sid), 2);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-AUTODISMISS-PARTIAL sid=") + sid + QStringLiteral(" remaining=2")), 1);

    // A second session, so that the two cards left on the first one have no part in what follows.
    const QString other = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9");
    request(other, "ls");
    // The decision event does not settle a Claude card, but it is remembered as a tool start. The
    // order then is request, decision, Stop with the card kept, Stop with the card gone; without
    // the decision the first Stop could have settled it.
    model->handleEvent(QStringLiteral("PreToolUseDecision"), QJsonObject{{"session_id", other}});
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SKIP-CLAUDE-PRETOOLDECISION")), 1);
    advance(1);
    model->handleEvent(QStringLiteral("Stop"), QJsonObject{{"session_id", other}});
    EXPECT_EQ(cardsOf(other), 1) << "a tool started after the request may be the one still waiting";
    model->handleEvent(QStringLiteral("Stop"), QJsonObject{{"session_id", other}});
    EXPECT_EQ(cardsOf(other), 0) << "the turn end forgot the tool start, so the next one settles the card";
}

TEST_F(HookDispatch, QuestionsAutoAllowOnlyTheQuestionToolAndKeepOneCardPerSession)
{
    // The question tool's permission request is allowed at once: a response file named after the
    // request id appears, and no permission card is made, since the user answers the question
    // itself.
    const QJsonObject ask{{"session_id", sid}, {"hook_request_id", "req-1"}, {"tool_name", "AskUserQuestion"}};
    model->handleEvent(QStringLiteral("PermissionRequest"), ask);
    EXPECT_TRUE(QFile::exists(*Paths::runtimeFile(QStringLiteral("vestibrook-perm-req-1.response"))));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());

    const QJsonObject deploy{{"session_id", sid},
                             {"hook_request_id", "req-2"},
                             {"tool_name", "Deploy"},
                             {"tool_input", QJsonObject{{"questions", QJsonArray{QJsonObject{{"question", "go?"}}}}}}};
    model->handleEvent(QStringLiteral("PermissionRequest"), deploy);
    EXPECT_FALSE(QFile::exists(*Paths::runtimeFile(QStringLiteral("vestibrook-perm-req-2.response"))));
    EXPECT_EQ(cardsOf(sid), 1) << "another tool's request is an ordinary card";

    // Starts the question tool with one question. An empty text leaves the question key out, which
    // is what brings up the fallback title below.
    const auto askStart = [&](const QJsonArray& options, const char* question) {
        QJsonObject first{{"options", options}};
        if (*question)
            first.insert(QStringLiteral("question"), question);
        model->handleEvent(QStringLiteral("PreToolUse"),
                           QJsonObject{{"session_id", sid},
                                       {"tool_name", "AskUserQuestion"},
                                       {"tool_input", QJsonObject{{"questions", QJsonArray{first}}}}});
    };
    // Two starts in a row for the same session, the second without text. The one row left has the
    // second's options and the fallback title, so the later question has replaced the earlier one.
    askStart({}, "first?");
    askStart(QJsonArray{QJsonObject{{"label", "a"}}, QJsonObject{{"label", " "}}, QJsonObject{{"label", "c"}}}, "");
    ASSERT_EQ(model->permissionBoard().questions().rows().size(), 1);
    const PermissionInfo card = model->permissionBoard().questions().rows().first();
    EXPECT_EQ(card.question, QStringLiteral("Answer question"));
    // The blank label is dropped, but the others keep the numbers of their places in the payload:
    // a is 1 and c stays 3. Renumbering after the filter would make c answer to 2.
    EXPECT_EQ(card.options, (QList<PermissionInfo::Option>{{"1", "a"}, {"3", "c"}}));

    model->handleEvent(QStringLiteral("PostToolUse"), QJsonObject{{"session_id", sid}, {"tool", "AskUserQuestion"}});
    EXPECT_EQ(model->permissionBoard().questions().rows().size(), 1) << "only \"tool_name\" ends the question";
    model->handleEvent(QStringLiteral("PostToolUse"),
                       QJsonObject{{"session_id", sid}, {"tool_name", "AskUserQuestion"}});
    EXPECT_TRUE(model->permissionBoard().questions().rows().isEmpty());
}

// A question can be the first the model hears of a session (its prompt came before the app ran)
// and its tool-start hook can be lost on a busy machine: the question's own request still makes
// the card, and the session gets its row at once, for the card to show in.
TEST_F(HookDispatch, AQuestionOfASessionNotHeldYetGetsItsCardAndRowFromItsRequest)
{
    const RecordedHook request = recordedHook(QStringLiteral("claude-question"), QStringLiteral("PermissionRequest"));
    const QString recorded = request.payload.value(QLatin1String("session_id")).toString();
    // The model has been told nothing of this session before, so the card and the row checked
    // below both come from this one event.
    model->handleEvent(QStringLiteral("PermissionRequest"), request.payload);
    ASSERT_EQ(model->permissionBoard().questions().rows().size(), 1);
    const PermissionInfo card = model->permissionBoard().questions().rows().first();
    EXPECT_EQ(card.sessionId, recorded);
    EXPECT_EQ(card.question, QStringLiteral("Which colour should the banner use?"));
    // Options count from 0 here, so this is the second. value() gives a default option when the
    // list is too short, and the test then fails without reading past the end.
    EXPECT_EQ(card.options.value(1).label, QStringLiteral("Blue"));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    // The row is found by its session id, and the assertion has to come before the dereference
    // below, since the lookup may find nothing.
    const auto row = firstIndexOfSession(model->sessionStore().published(), recorded);
    ASSERT_TRUE(row);
    const ConversationReader::ConversationInfo& placeholder = model->sessionStore().published().at(*row);
    EXPECT_EQ(placeholder.state, ConversationReader::SessionState::active);
    EXPECT_EQ(placeholder.projectPath, QStringLiteral("/home/dev/project"));
    EXPECT_EQ(placeholder.agentType, ConversationReader::AgentType::claude);

    // In this run the tool start arrives after the request. It has to be joined to the card
    // already there; taken as new, it would add a second question or a second row.
    model->handleEvent(QStringLiteral("PreToolUse"),
                       recordedHook(QStringLiteral("claude-question"), QStringLiteral("PreToolUse")).payload);
    EXPECT_EQ(model->permissionBoard().questions().rows().size(), 1) << "the late tool start is the same question";
    EXPECT_EQ(model->sessionStore().published().size(), 1);
}

// The recorded run's question reaches the phone as the session's live status and as a push in
// the agent's words (a session the model does not hold yet gets its row first), and a question
// without text gets its live status but no push.
TEST_F(HookDispatch, AQuestionAskedGoesToThePhone)
{
    const RecordedHook asked = recordedHook(QStringLiteral("claude-question"), QStringLiteral("PreToolUse"));
    const QString recorded = asked.payload.value(QLatin1String("session_id")).toString();
    ConversationReader::ConversationInfo listed;
    listed.sessionId = recorded;
    listed.projectPath = QStringLiteral("/home/dev/project");
    listed.state = ConversationReader::SessionState::active;
    // The session is put in the store before the event, so this first part covers a session the
    // model knows; the last part below takes one it does not.
    model->sessionStore().setPublished({listed});

    mirror.calls.clear();
    model->handleEvent(QStringLiteral("PreToolUse"), asked.payload);
    drain();
    EXPECT_EQ(mirror.calls.count(QStringLiteral("publishQuestion %1 1 Which colour should the banner use? Colour")
                                     .arg(recorded)),
              1)
        << mirror.calls.join(u'\n').toStdString();

    // A copy of the recorded payload with just the tool input replaced, so the missing text is the
    // only thing that can change the outcome.
    QJsonObject untitled = asked.payload;
    untitled.insert(QStringLiteral("tool_input"),
                    QJsonObject{{"questions", QJsonArray{QJsonObject{{"options", QJsonArray{}}}}}});
    mirror.calls.clear();
    model->handleEvent(QStringLiteral("PreToolUse"), untitled);
    drain();
    // The two spaces after the 1 enclose the empty question text, and a dash stands where Colour
    // stood before. Tidying the double space away would break the match.
    EXPECT_EQ(mirror.calls.count(QStringLiteral("publishQuestion %1 1  -").arg(recorded)), 1)
        << mirror.calls.join(u'\n').toStdString();

    QJsonObject unlisted = asked.payload;
    unlisted.insert(QStringLiteral("session_id"), QStringLiteral("not-listed"));
    mirror.calls.clear();
    model->handleEvent(QStringLiteral("PreToolUse"), unlisted);
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("publishQuestion")), 1);
}

// The recorded run answered one question and was asked the next: each question tool's end
// (Claude's PostToolUse, Gemini's AfterTool) starts the watch for the next question, in place of
// the active live status; other tools' ends and sessions the model does not hold start none.
TEST_F(HookDispatch, AnAnsweredQuestionStartsTheFollowUpWatch)
{
    const RecordedHook ended = recordedHook(QStringLiteral("claude-question"), QStringLiteral("PostToolUse"));
    // Guards the recording itself: if its tool end were of some other tool, the watch expected
    // below would fail for a reason that has nothing to do with the model.
    ASSERT_EQ(ended.payload.value(QLatin1String("tool_name")), QStringLiteral("AskUserQuestion"));
    const QString recorded = ended.payload.value(QLatin1String("session_id")).toString();
    ConversationReader::ConversationInfo listed;
    listed.sessionId = recorded;
    listed.projectPath = QStringLiteral("/home/dev/project");
    listed.state = ConversationReader::SessionState::active;
    model->sessionStore().setPublished({listed});
    const QString watch = QStringLiteral("watchForFollowUpQuestion %1 /home/dev/project Claude").arg(recorded);

    // The same payload is sent under both event names. The calls are cleared on each pass, so the
    // count of 1 holds for each event and not for the pair.
    for (const char* event : {"PostToolUse", "AfterTool"}) {
        mirror.calls.clear();
        model->handleEvent(QLatin1String(event), ended.payload);
        drain();
        EXPECT_EQ(mirror.calls.count(watch), 1) << event;
        EXPECT_EQ(mirror.count(QStringLiteral("enqueueLiveStatus")), 0) << event;
    }

    mirror.calls.clear();
    // Three events follow a single clearing: a question's end in an unlisted session, a question's
    // start and a Bash tool's end. None of them may start a watch, and the last alone accounts for
    // the one live status.
    QJsonObject otherSession = ended.payload;
    otherSession.insert(QStringLiteral("session_id"), QStringLiteral("not-listed"));
    model->handleEvent(QStringLiteral("PostToolUse"), otherSession);
    model->handleEvent(QStringLiteral("PreToolUse"),
                       recordedHook(QStringLiteral("claude-question"), QStringLiteral("PreToolUse")).payload);
    toolEvent("PostToolUse", recorded, "ls");
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("watchForFollowUpQuestion")), 0);
    EXPECT_EQ(mirror.count(QStringLiteral("enqueueLiveStatus")), 1) << "the Bash tool's end";
}

TEST_F(HookDispatch, ActivityTerminalAndToolText)
{
    // The test clock moves when it is told to, so the activity times can be compared with this
    // moment exactly and need no tolerance.
    const QDateTime start = clock->now();
    model->handleEvent(QStringLiteral("UserPromptSubmit"), QJsonObject{{"session_id", "s-a"}});
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("s-a")).activation.hookActivityAt.has_value());
    model->handleEvent(QStringLiteral("BeforeAgent"),
                       QJsonObject{{"session_id", "s-a"}, {"parent_session_id", "session-0123456789abcdef"}});
    // UserPromptSubmit left the activity time unset, while BeforeAgent sets it for the session and
    // for its parent as well. The parent session-0123456789abcdef is noted under its last eight
    // characters, 89abcdef.
    EXPECT_EQ(model->sessionStore().notes(QStringLiteral("s-a")).activation.hookActivityAt.value_or(QDateTime()), start);
    EXPECT_EQ(model->sessionStore().notes(QStringLiteral("89abcdef")).activation.hookActivityAt.value_or(QDateTime()), start);

    model->handleEvent(QStringLiteral("stop"), QJsonObject{{"session_id", "s-b"}, {"terminal_tty", "??"}});
    EXPECT_EQ(traceLines(QStringLiteral("TERMINAL-META")), 0);
    EXPECT_EQ(traceLines(QStringLiteral("markSessionsDone")), 0) << "lower-case stop ends no turn";

    ConversationReader::ConversationInfo listed;
    listed.sessionId = QStringLiteral("s-c");
    listed.state = ConversationReader::SessionState::active;
    model->sessionStore().setPublished({listed});
    model->handleEvent(QStringLiteral("PreToolUse"),
                       QJsonObject{{"session_id", "s-c"},
                                   {"tool_name", "Edit"},
                                   {"tool_input", QJsonObject{{"file_path", "/a/very/long/path/to/some/file.cpp"}}}});
    // The tool text is the tool's name with the bare file name; the directories of the long path
    // are dropped.
    EXPECT_EQ(published(QStringLiteral("s-c")).lastToolUse, QStringLiteral("Edit file.cpp"));
}

TEST_F(HookDispatch, ToolEndsAndTurnEndsAskForTheTurnRowsAndTheLiveStatus)
{
    ConversationReader::ConversationInfo listed;
    listed.sessionId = sid;
    listed.state = ConversationReader::SessionState::active;
    model->sessionStore().setPublished({listed});
    // The listed session's tool end asks for a turns sync and an active status. The Stop of the
    // unlisted session can't be synced by row and forces the next upload instead, yet its complete
    // status still goes out.
    toolEvent("PostToolUse", sid, "ls");
    model->handleEvent(QStringLiteral("Stop"), QJsonObject{{"session_id", "not-listed"}});
    drain();
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("scheduleTurnsSync ") + sid + QStringLiteral(" 0")));
    // The mirror is not cleared in this test, so the counts run on: 1 here, still 1 while a card
    // waits, and 2 after the last Stop.
    EXPECT_EQ(mirror.count(QStringLiteral("scheduleTurnsSync")), 1);
    EXPECT_EQ(mirror.count(QStringLiteral("forceNextTurnsUpload")), 1) << "an unlisted session waits for the next pass";
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("enqueueLiveStatus ") + sid + QStringLiteral(" active tokens")));
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("enqueueLiveStatus not-listed complete")));

    request(sid, "pwd");
    // Noted as a tool start, this makes the next Stop keep the card although it is the only one
    // and a second old. Without it the card would settle and the checks below would not see a
    // waiting one.
    model->handleEvent(QStringLiteral("PreToolUseDecision"), QJsonObject{{"session_id", sid}});
    advance(1);
    model->handleEvent(QStringLiteral("Stop"), QJsonObject{{"session_id", sid}});
    drain();
    ASSERT_EQ(cardsOf(sid), 1);
    EXPECT_EQ(mirror.count(QStringLiteral("scheduleTurnsSync")), 1) << "no turns sync while a card waits";
    EXPECT_FALSE(mirror.calls.contains(QStringLiteral("enqueueLiveStatus ") + sid + QStringLiteral(" complete")));

    // The last part takes an idle session: its Stop still asks for the turns sync, which brings
    // the count to 2, but sends no complete status.
    listed.sessionId = QStringLiteral("resting");
    listed.state = ConversationReader::SessionState::idle;
    listed.agentType = ConversationReader::AgentType::codex;  // no stop recheck
    model->sessionStore().setPublished({listed});
    model->handleEvent(QStringLiteral("Stop"), QJsonObject{{"session_id", "resting"}});
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("scheduleTurnsSync")), 2);
    EXPECT_FALSE(mirror.calls.contains(QStringLiteral("enqueueLiveStatus resting complete"))) << "an idle session";
}

TEST_F(HookDispatch, StopOfAStoppedClaudeSessionSaysCompleteOnlyOnceItsLastAnswerIsWritten)
{
    const auto stoppedSession = [&](const QString& id, const QString& transcript) {
        ConversationReader::ConversationInfo listed;
        listed.sessionId = id;
        listed.state = ConversationReader::SessionState::active;
        listed.agentType = AgentType::claude;
        listed.sessionFile = transcript;
        return listed;
    };
    // Three sessions, two transcripts: answered has a recording of a finished turn, while waiting
    // and resumed share one that holds a prompt and no reply. Between those two, the stop time is
    // then the only difference that matters.
    const QString answered = copyRecording(
        QStringLiteral("claude-tui/transcripts/-home-dev-project/22924636-fa97-44e6-a966-4436db9fafe9.jsonl"),
        QStringLiteral(".claude/projects/-p/answered.jsonl"));
    // The line end is a separate literal because a raw string would keep the backslash and the n
    // as they are.
    const QString waiting = tempHome.write(
        QStringLiteral(".claude/projects/-p/waiting.jsonl"),
        R"({"type":"user","message":{"role":"user","content":"Fix it"},"timestamp":"2026-12-13T18:27:16.606Z"})" "\n");
    model->sessionStore().setPublished({stoppedSession(QStringLiteral("answered"), answered),
                             stoppedSession(QStringLiteral("waiting"), waiting),
                             stoppedSession(QStringLiteral("resumed"), waiting)});
    // The stop time is remembered before the event is sent, and all three start from the same
    // clock time, so a later time can be told from the one the wait began with.
    for (const char* id : {"answered", "waiting", "resumed"}) {
        model->stops().remember(QLatin1String(id), clock->now());
        model->handleEvent(QStringLiteral("Stop"), QJsonObject{{"session_id", id}});
    }
    drain();
    // A session counts as completed when both calls are there, the live status and the mark; one
    // without the other is not enough.
    const auto completed = [&](const char* id) {
        return mirror.calls.contains(QStringLiteral("enqueueLiveStatus %1 complete").arg(QLatin1String(id))) &&
               mirror.calls.contains(QStringLiteral("markNoMatchDone %1").arg(QLatin1String(id)));
    };
    EXPECT_FALSE(completed("answered")) << "never at the Stop itself";
    // Each recheck reads the transcript off the main thread and only then waits again, so a
    // loaded machine may need more waits than the rechecks; never fewer.
    int waits = 0;
    // The count of waits is shared by both uses below. At half a second each, 600 of them allow
    // 300 s of test time in all, after which the loop gives up and the expectation fails instead
    // of hanging.
    const auto waitUntilCompleted = [&](const char* id) {
        for (; !completed(id) && waits < 600; ++waits)
            advance(0.5);
        return completed(id);
    };

    EXPECT_TRUE(waitUntilCompleted("answered")) << "the transcript shows the finished turn";
    EXPECT_FALSE(completed("waiting"));

    // This has to come before the long wait: with its old stop time the session would be settled
    // along with waiting, as both read the same transcript.
    model->stops().remember(QStringLiteral("resumed"), clock->now().addSecs(1));  // stopped again later
    EXPECT_TRUE(waitUntilCompleted("waiting"));
    // 120 waits of 0.5 s make 60 s, counted from the first wait for the answered session.
    EXPECT_GT(waits, 120) << "settled after about a minute of unfinished reads";
    // Looked at after waiting has settled, so this session has had the same time to complete and
    // its absence means something.
    EXPECT_FALSE(completed("resumed")) << "a newer stop time ends the wait without a write";
}

}  // namespace
