// What a prompt does to the session it names, through the prompt activation alone: a listed
// session works on it once its transcript is read, a session not listed yet gets a placeholder
// or waits for its listing, the agent's own commands only clear marks, a Codex turn its rollout
// shows aborted already is handed on, and the session's later hook steps wait for the decision.

#include "SessionOwners.h"
#include "session/ConversationRecords.h"
#include "session/TranscriptNames.h"

#include "support/EventLoop.h"
#include "support/FakeSessionServices.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <gmock/gmock.h>

#include <memory>
#include <ostream>
#include <type_traits>

using ::testing::Contains;
using ::testing::Not;

namespace {

const QString kPromptedSession = QStringLiteral("abc");
const QString kOtherSession = QStringLiteral("xyz");
/// The recorded runs' working folder, "/home/dev/project", inside the temporary home.
const QString kProjectFolder = QStringLiteral("dev/project");

/// A recorded run's prompt hook, its transcript copied into the temporary home.
struct RecordedPrompt {
    QString run;
    /// The transcript inside the recording's folder.
    QString recorded;
    /// Where the agent wrote it, under the home folder.
    QString inHome;
    QString sessionId;
};

const RecordedPrompt kClaudePrompt{
    .run = QStringLiteral("claude-tui"),
    .recorded = QStringLiteral("transcripts/-home-dev-project/22924636-fa97-44e6-a966-4436db9fafe9.jsonl"),
    .inHome = QStringLiteral(".claude/projects/-home-dev-project/22924636-fa97-44e6-a966-4436db9fafe9.jsonl"),
    .sessionId = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9")};

const RecordedPrompt kCodexPrompt{
    .run = QStringLiteral("codex-tui"),
    .recorded = QStringLiteral("sessions/2026/12/13/rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl"),
    .inHome = QStringLiteral(
        ".codex/sessions/2026/12/13/rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl"),
    .sessionId = QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67")};

/// The rollout of a turn interrupted by Escape: its last turn, the prompt's, is aborted.
const RecordedPrompt kInterruptedCodexPrompt{
    .run = QStringLiteral("codex-interrupt"),
    .recorded = QStringLiteral("sessions/2026/12/13/rollout-2026-12-13T22-47-31-01a27197-0328-7461-8e1c-af648120e3f9.jsonl"),
    .inHome = QStringLiteral(
        ".codex/sessions/2026/12/13/rollout-2026-12-13T22-47-31-01a27197-0328-7461-8e1c-af648120e3f9.jsonl"),
    .sessionId = QStringLiteral("01a27197-0328-7461-8e1c-af648120e3f9")};

/// A table's case prints as its name in a failure's message.
template <typename Case>
    requires std::is_same_v<decltype(Case::name), const char*>
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

QJsonObject promptFor(const QString& sessionId, const QString& text)
{
    return {{QStringLiteral("session_id"), sessionId}, {QStringLiteral("prompt"), text}};
}

class PromptActivationTest : public SessionOwnersTest<&SessionOwners::activation> {
protected:
    void SetUp() override
    {
        SessionOwnersTest::SetUp();
        QObject::connect(&activation, &PromptActivation::abortedTurnFound,
                         [this](const QString& sessionId, const QString& path,
                                const ConversationReader::CodexTranscriptState& parsed,
                                const std::optional<QDateTime>& modified) {
                             aborted.push_back({sessionId, path, parsed.user, modified});
                         });
    }

    /// A finished turn of `agent` in `sessionFile`, stopped a minute ago.
    void listFinishedSession(AgentType agent, const QString& sessionFile, const QString& id = kPromptedSession)
    {
        ConversationInfo session = listedSession(id, SessionState::completed, agent, sessionFile, clock->now().addSecs(-60));
        session.lastAssistantMessage = QStringLiteral("Earlier answer");
        session.lastUserMessageTime = clock->now().addSecs(-90);
        store.setPublished(store.published() + QList<ConversationInfo>{session});
        stops.remember(id, clock->now().addSecs(-60));
    }

    /// The recorded prompt hook, its transcript and working folder moved into the temporary home.
    QJsonObject recordedPrompt(const RecordedPrompt& recording)
    {
        QFile file(agentRecording(recording.run + u'/' + recording.recorded));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << recording.recorded.toStdString();
        QJsonObject payload = recordedHook(recording.run, QStringLiteral("UserPromptSubmit")).payload;
        EXPECT_FALSE(payload.isEmpty()) << recording.run.toStdString();
        payload.insert(QStringLiteral("transcript_path"), tempHome.write(recording.inHome, file.readAll()));
        payload.insert(QStringLiteral("cwd"), tempHome.path(kProjectFolder));
        return payload;
    }

    /// Sends the prompt and waits for its outcome. The outcome is shared: a late answer after a
    /// time-out must not write to a finished call's stack.
    bool activate(const QJsonObject& payload)
    {
        const auto activated = std::make_shared<std::optional<bool>>();
        activation.markSessionsActive(payload, [activated](bool result) { *activated = result; });
        EXPECT_TRUE(waitUntil([&] { return activated->has_value(); }));
        return activated->value_or(false);
    }
    bool prompt(const QString& text) { return activate(promptFor(kPromptedSession, text)); }

    /// Waits until the session's steps held behind a read have run.
    void waitForHeldSteps(const QString& sessionId)
    {
        const auto ran = std::make_shared<bool>(false);
        if (!holds.waitFor(sessionId, [ran] { *ran = true; }))
            *ran = true;
        EXPECT_TRUE(waitUntil([&] { return *ran; }));
    }

    [[nodiscard]] std::optional<ConversationInfo> published(const QString& sessionId) const
    {
        return firstRecordOfSession(store.published(), sessionId);
    }

    struct AbortedTurn {
        QString sessionId;
        QString path;
        std::optional<QString> user;
        std::optional<QDateTime> modified;
    };
    std::vector<AbortedTurn> aborted;
};

// ---- A listed session -------------------------------------------------------------------------

struct ListedCase {
    const char* name;
    AgentType agent;
    const char* transcript;
    /// Only a Claude prompt dates the stops that follow it.
    bool datesStops;
};

class ListedPromptTest : public PromptActivationTest, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(ListedPromptTest, APromptShowsTheListedSessionWorkingOnItAndNotesItsTurn)
{
    const ListedCase& c = GetParam();
    listFinishedSession(c.agent, tempHome.write(QLatin1String(c.transcript), "{}\n"));

    EXPECT_TRUE(prompt(QStringLiteral("now the tests")));

    const ConversationInfo& record = store.published().first();
    EXPECT_EQ(record.state, SessionState::active);
    EXPECT_EQ(record.lastUserMessage, QStringLiteral("now the tests"));
    EXPECT_FALSE(record.lastAssistantMessage.has_value());
    const SessionNotes& notes = store.notes(kPromptedSession);
    EXPECT_EQ(notes.activation.at, clock->now());
    EXPECT_EQ(notes.activation.hookActivityAt, clock->now());
    EXPECT_EQ(notes.activation.promptSubmittedAt.has_value(), c.datesStops);
    EXPECT_EQ(notes.activation.answerBefore, QStringLiteral("Earlier answer")) << "guards against a stale reread";
    EXPECT_FALSE(notes.stop.at.has_value());
    EXPECT_THAT(lifecycleHost.requests, Contains("reactivated abc keeping its card"));
    EXPECT_EQ(lifecycleHost.recordingMirror.syncedSessions.last(), record);
}

INSTANTIATE_TEST_SUITE_P(Agents, ListedPromptTest,
                         ::testing::Values(
                             ListedCase{"claude", AgentType::claude, ".claude/projects/p/abc.jsonl", true},
                             ListedCase{"codex", AgentType::codex, ".codex/sessions/abc.jsonl", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The transcript is read on the thread pool: until its result is back on the main thread the
// session shows its finished turn, and the session's later hook steps wait and then run in
// order, a command that needs no read among them; other sessions' steps are not held.
TEST_F(PromptActivationTest, TheSessionsLaterHookStepsWaitUntilThePromptIsDecided)
{
    listFinishedSession(AgentType::claude, tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n"));
    const ConversationInfo before = store.published().first();
    QStringList order;
    const auto outcome = [&](const char* prompt) {
        return [&order, prompt](bool activated) { order << QString::fromLatin1(prompt) + (activated ? " on" : " off"); };
    };

    activation.markSessionsActive(promptFor(kPromptedSession, QStringLiteral("first")), outcome("first"));
    EXPECT_TRUE(order.isEmpty());
    EXPECT_EQ(store.published().first(), before) << "activated before its transcript was read";
    EXPECT_TRUE(holds.waitFor(kPromptedSession, [&] {
        const ConversationInfo& now = store.published().first();
        order << "hook step sees " + now.lastUserMessage.value_or(QString()) + " " +
                     ConversationReader::SessionStates::name(now.state);
    }));
    activation.markSessionsActive(promptFor(kPromptedSession, QStringLiteral("/clear")), outcome("/clear"));
    EXPECT_FALSE(holds.waitFor(kOtherSession, [] {}));

    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (QStringList{"first on", "hook step sees first active", "/clear off"}));
    EXPECT_TRUE(store.notes(kPromptedSession).cleared.has_value());
}

// A transcript nobody wrote to for minutes keeps its own time, so that an old session does not
// jump to the top of the list, unless the last pass saw its agent at work.
struct ActivityTimeCase {
    const char* name;
    int transcriptAgeSecs;
    bool transcriptHeldOpen;
    bool agentRan;
    bool keepsTranscriptTime;
};

class ActivityTimeTest : public PromptActivationTest, public ::testing::WithParamInterface<ActivityTimeCase> {};

TEST_P(ActivityTimeTest, AnOldTranscriptKeepsItsOwnTimeUnlessItsAgentWasSeenAtWork)
{
    const ActivityTimeCase& c = GetParam();
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n");
    const QDateTime written = clock->now().addSecs(-c.transcriptAgeSecs);
    setModified(transcript, written);
    listFinishedSession(AgentType::claude, transcript);
    if (c.transcriptHeldOpen)
        liveness.openTranscripts.insert(transcript);
    if (c.agentRan)
        liveness.recentlyRunningAgents.insert(AgentType::claude);

    ASSERT_TRUE(prompt(QStringLiteral("now the tests")));

    const ConversationInfo& record = store.published().first();
    EXPECT_EQ(record.lastModified, c.keepsTranscriptTime ? written : clock->now());
    EXPECT_EQ(record.lastUserMessageTime, clock->now()) << "the prompt itself is dated now";
}

INSTANTIATE_TEST_SUITE_P(Ages, ActivityTimeTest,
                         ::testing::Values(ActivityTimeCase{"fresh", 60, false, false, false},
                                           ActivityTimeCase{"untouched", 600, false, false, true},
                                           ActivityTimeCase{"untouched_but_open", 600, true, false, false},
                                           ActivityTimeCase{"untouched_but_agent_ran", 600, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Codex request on show in its terminal holds the turn: a prompt hook meanwhile does not
// start another.
TEST_F(PromptActivationTest, ACodexSessionWhoseRequestIsOnScreenIsNotActivated)
{
    listFinishedSession(AgentType::codex, tempHome.write(QStringLiteral(".codex/sessions/abc.jsonl"), "{}\n"));
    store.update(kPromptedSession, [](SessionNotes& notes) { notes.card.shown = true; });
    FakeCodexPermissionChecks screens;
    screens.screenState.insert(kPromptedSession, true);
    codexChecks.set(&screens);
    const ConversationInfo before = store.published().first();

    EXPECT_FALSE(prompt(QStringLiteral("now the tests")));

    EXPECT_EQ(store.published().first(), before);
    EXPECT_FALSE(store.notes(kPromptedSession).activation.at.has_value());
    codexChecks.set(nullptr);
}

// ---- The agent's own commands -----------------------------------------------------------------

struct CommandCase {
    const char* name;
    const char* prompt;
    bool activates;
    bool notesCleared;
};

class CommandPromptTest : public PromptActivationTest, public ::testing::WithParamInterface<CommandCase> {};

// The agent's own commands start no turn: the session's stop goes, and "/clear" notes it
// cleared for its successor. A command of the user's own is a prompt like any other.
TEST_P(CommandPromptTest, TheAgentsOwnCommandsOnlyClearTheSessionsMarks)
{
    const CommandCase& c = GetParam();
    listFinishedSession(AgentType::claude, tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n"));
    listFinishedSession(AgentType::claude, tempHome.write(QStringLiteral(".claude/projects/p/xyz.jsonl"), "{}\n"),
                        kOtherSession);
    const ConversationInfo before = store.published().first();

    EXPECT_EQ(prompt(QLatin1String(c.prompt)), c.activates);

    EXPECT_EQ(published(kPromptedSession)->state, c.activates ? SessionState::active : SessionState::completed);
    if (!c.activates) {
        EXPECT_EQ(published(kPromptedSession), before);
    }
    const SessionNotes& notes = store.notes(kPromptedSession);
    EXPECT_FALSE(notes.stop.at.has_value());
    EXPECT_EQ(notes.cleared.has_value(), c.notesCleared);
    EXPECT_EQ(notes.activation.at.has_value(), c.activates);
    EXPECT_EQ(lifecycleHost.requests.contains("reactivated abc keeping its card"), c.activates);
    EXPECT_TRUE(store.notes(kOtherSession).stop.at.has_value()) << "the command names one session only";
    EXPECT_FALSE(store.notes(kOtherSession).cleared.has_value());
}

INSTANTIATE_TEST_SUITE_P(Prompts, CommandPromptTest,
                         ::testing::Values(CommandCase{"clear", "/clear", false, true},
                                           CommandCase{"model_with_argument", "/model opus", false, false},
                                           CommandCase{"compact", "/compact", false, false},
                                           CommandCase{"longer_word", "/clearer", true, false},
                                           CommandCase{"users_own_command", "/review-pr 12", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A prompt hook learns of the activation only when there is one; then the tool notes of the
// turn before go.
struct SubmitCase {
    const char* name;
    const char* prompt;
    bool activates;
};

class SubmitPromptTest : public PromptActivationTest, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(SubmitPromptTest, TheHooksStepRunsAndTheOldToolRunGoesOnlyWhenThePromptActivates)
{
    const SubmitCase& c = GetParam();
    listFinishedSession(AgentType::claude, tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n"));
    activity.toolStarted(kPromptedSession, clock->now().addSecs(-70));
    activity.toolEnded(kPromptedSession, clock->now().addSecs(-65));
    const ToolRunNotes toolBefore = store.notes(kPromptedSession).tool;
    bool hookStepRan = false;

    activation.submitPrompt(kPromptedSession, promptFor(kPromptedSession, QLatin1String(c.prompt)),
                            [&] { hookStepRan = true; });
    waitForHeldSteps(kPromptedSession);

    EXPECT_EQ(hookStepRan, c.activates);
    EXPECT_EQ(store.notes(kPromptedSession).tool, c.activates ? ToolRunNotes{} : toolBefore);
}

INSTANTIATE_TEST_SUITE_P(Prompts, SubmitPromptTest,
                         ::testing::Values(SubmitCase{"prompt", "now the tests", true},
                                           SubmitCase{"agent_command", "/clear", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A session not listed yet -----------------------------------------------------------------

struct UnlistedCase {
    const char* name;
    const RecordedPrompt* recording;
    AgentType agent;
    std::optional<QString> originator;
    bool datesStops;
};

class UnlistedPromptTest : public PromptActivationTest, public ::testing::WithParamInterface<UnlistedCase> {};

// With its transcript named, the session is listed at once as a placeholder working on the
// prompt, and a pass is asked for to fill it in.
TEST_P(UnlistedPromptTest, ASessionWithATranscriptIsListedAtOnceAsAPlaceholder)
{
    const UnlistedCase& c = GetParam();
    const QJsonObject payload = recordedPrompt(*c.recording);
    const QString id = c.recording->sessionId;

    EXPECT_TRUE(activate(payload));

    ASSERT_EQ(store.published().size(), 1);
    EXPECT_EQ(store.published().first().sessionId, id);
    ASSERT_FALSE(lifecycleHost.recordingMirror.syncedSessions.isEmpty());
    const ConversationInfo placeholder = lifecycleHost.recordingMirror.syncedSessions.first();
    EXPECT_EQ(placeholder.agentType, c.agent);
    EXPECT_EQ(placeholder.state, SessionState::active);
    EXPECT_EQ(placeholder.sessionFile, payload.value(QStringLiteral("transcript_path")).toString());
    EXPECT_EQ(placeholder.projectPath, tempHome.path(kProjectFolder));
    EXPECT_EQ(placeholder.projectName, QStringLiteral("project")) << "named by its folder until the details are read";
    EXPECT_EQ(placeholder.lastUserMessage, payload.value(QStringLiteral("prompt")).toString());
    EXPECT_EQ(placeholder.originator, c.originator);
    const SessionNotes& notes = store.notes(id);
    EXPECT_EQ(notes.activation.at, clock->now());
    EXPECT_EQ(notes.activation.promptSubmittedAt.has_value(), c.datesStops);
    EXPECT_FALSE(notes.activation.pending.has_value());
    EXPECT_THAT(lifecycleHost.requests, Contains("reactivated " + id));
    EXPECT_THAT(lifecycleHost.requests, Contains("refresh"));
    // The folder's details, read off the main thread, name it as the list does.
    EXPECT_TRUE(waitUntil([&] { return store.published().first().projectName == QLatin1String("dev_project"); }))
        << store.published().first().projectName.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Agents, UnlistedPromptTest,
                         ::testing::Values(UnlistedCase{"claude", &kClaudePrompt, AgentType::claude, std::nullopt, true},
                                           UnlistedCase{"codex", &kCodexPrompt, AgentType::codex,
                                                        QStringLiteral("codex-tui"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a transcript there is nothing to list: the activation waits for the next pass to list
// the session, and asks for that pass.
TEST_F(PromptActivationTest, ASessionWithoutATranscriptWaitsForItsListing)
{
    QJsonObject payload = promptFor(QStringLiteral("fresh-session"), QStringLiteral("fix the build"));
    payload.insert(QStringLiteral("cwd"), tempHome.path(kProjectFolder));

    EXPECT_TRUE(activate(payload));

    EXPECT_TRUE(store.published().isEmpty());
    const ActivationNotes& notes = store.notes(QStringLiteral("fresh-session")).activation;
    EXPECT_EQ(notes.pending, (PendingActivation{.data = payload,
                                                .prompt = QStringLiteral("fix the build"),
                                                .timestamp = clock->now()}));
    EXPECT_EQ(notes.at, clock->now());
    EXPECT_THAT(lifecycleHost.requests, Contains("refresh"));
    EXPECT_THAT(lifecycleHost.requests, Not(Contains("reactivated fresh-session")));
}

// ---- A Codex turn aborted already -------------------------------------------------------------

struct AbortedCase {
    const char* name;
    bool listed;
    /// The recorded prompt, or another one.
    std::optional<QString> prompt;
    bool handedOn;
};

class AbortedCodexTurnTest : public PromptActivationTest, public ::testing::WithParamInterface<AbortedCase> {};

// The rollout, read off the main thread, already ends the prompt's turn aborted (the prompt
// hook arrived after Escape): the session is not shown working, and the aborted turn is handed
// on to be ended as cancelled. An aborted turn of another prompt is an earlier one.
TEST_P(AbortedCodexTurnTest, ARolloutThatEndsThePromptsTurnAbortedHandsItOnInsteadOfActivating)
{
    const AbortedCase& c = GetParam();
    QJsonObject payload = recordedPrompt(kInterruptedCodexPrompt);
    const QString rolloutFile = payload.value(QStringLiteral("transcript_path")).toString();
    const QString recordedText = payload.value(QStringLiteral("prompt")).toString();
    if (c.prompt)
        payload.insert(QStringLiteral("prompt"), *c.prompt);
    const QString id = kInterruptedCodexPrompt.sessionId;
    if (c.listed)
        listFinishedSession(AgentType::codex, rolloutFile, id);
    const QList<ConversationInfo> before = store.published();

    EXPECT_EQ(activate(payload), !c.handedOn);

    EXPECT_EQ(store.notes(id).activation.at.has_value(), !c.handedOn);
    EXPECT_EQ(lifecycleHost.requests.contains("reactivated " + id + (c.listed ? " keeping its card" : "")),
              !c.handedOn);
    if (!c.handedOn) {
        EXPECT_TRUE(aborted.empty());
        return;
    }
    EXPECT_EQ(store.published(), before);
    EXPECT_FALSE(store.notes(id).activation.pending.has_value());
    EXPECT_THAT(lifecycleHost.requests, Not(Contains("refresh")));
    ASSERT_EQ(aborted.size(), 1U);
    EXPECT_EQ(aborted.front().sessionId, id);
    EXPECT_EQ(aborted.front().path, rolloutFile);
    EXPECT_EQ(aborted.front().user, recordedText);
    EXPECT_EQ(aborted.front().modified, QFileInfo(rolloutFile).lastModified());
}

INSTANTIATE_TEST_SUITE_P(Sessions, AbortedCodexTurnTest,
                         ::testing::Values(AbortedCase{"listed", true, std::nullopt, true},
                                           AbortedCase{"listed_new_prompt", true, QStringLiteral("and now?"), false},
                                           AbortedCase{"unlisted", false, std::nullopt, true},
                                           AbortedCase{"unlisted_new_prompt", false, QStringLiteral("and now?"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bad input ----------------------------------------------------------------------------------

struct BadPayloadCase {
    const char* name;
    const char* json;
};

class BadPayloadTest : public PromptActivationTest, public ::testing::WithParamInterface<BadPayloadCase> {};

// A payload that names no session, or names it with values of the wrong type, activates
// nothing: neither the listed session nor a placeholder under an empty id.
TEST_P(BadPayloadTest, APayloadThatNamesNoSessionActivatesNothing)
{
    listFinishedSession(AgentType::claude, tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n"));
    const QList<ConversationInfo> before = store.published();
    const SessionNotes notesBefore = store.notes(kPromptedSession);
    const QJsonObject payload = QJsonDocument::fromJson(GetParam().json).object();

    EXPECT_FALSE(activate(payload));

    EXPECT_EQ(store.published(), before);
    EXPECT_EQ(store.notes(kPromptedSession), notesBefore);
    EXPECT_EQ(store.notes(QString()), SessionNotes{});
    EXPECT_TRUE(lifecycleHost.requests.isEmpty());
    EXPECT_TRUE(aborted.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, BadPayloadTest,
    ::testing::Values(BadPayloadCase{"empty", "{}"},
                      BadPayloadCase{"prompt_only", R"({"prompt": "fix it"})"},
                      BadPayloadCase{"empty_session_id", R"({"session_id": "", "prompt": "fix it"})"},
                      BadPayloadCase{"session_id_not_text", R"({"session_id": 42, "prompt": "fix it"})"},
                      BadPayloadCase{"paths_not_text",
                                     R"({"transcript_path": 7, "cwd": ["/home/dev/project"], "prompt": "fix it"})"},
                      BadPayloadCase{"transcript_without_a_name",
                                     R"({"transcript_path": "/home/dev/.claude/projects/p/.jsonl", "prompt": "x"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
