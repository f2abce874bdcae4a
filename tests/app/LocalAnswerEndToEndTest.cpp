// The island's answers through the uploader into a real tmux pane, without a backend: a stand-in
// replays the screens recorded from Claude Code asking two questions in tabs, moves between them
// on the keys it reads and logs every key; the app's terminal routes type and read the pane.
#include "LiveDecider.h"
#include "PaneRoutes.h"
#include "agents/HookInstaller.h"
#include "app/LocalPermissionDecisions.h"
#include "app/TerminalQuestionAnswering.h"
#include "app/TerminalRemoteCommandRoutes.h"
#include "backend/BackendMirror.h"
#include "platform/Paths.h"
#include "platform/TtyDevice.h"
#include "session/IslandViewModel.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDecider.h"
#include "session/PermissionHookLink.h"
#include "session/QuestionCards.h"
#include "session/SessionStore.h"
#include "support/FakeWorkspace.h"
#include "terminal/TerminalInputDriver.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeRemoteCommandRoutes.h"
#include "support/FakeSessionServices.h"
#include "support/IslandModelServices.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "terminal/TerminalInputInjector.h"
#include "ui/CompactListPresenter.h"
#include "ui/IslandPresenter.h"
#include "ui/KeyedListModel.h"
#include "support/TestSettings.h"
#include "support/TmuxInput.h"
#include "support/TmuxServer.h"
#include "support/FakeMirrorHost.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;

/// The session model's pending question of the recorded run, as the controller hands it over.
std::optional<QVariantMap> pendingColourQuestion(const QString&)
{
    // One choice as the question state carries it: the key is what an answer such as "select:2"
    // names, and the focus flag marks the choice the cursor stands on.
    const auto option = [](const char* key, const char* label, bool focused) {
        return QVariantMap{{QStringLiteral("key"), QLatin1String(key)},
                           {QStringLiteral("label"), QLatin1String(label)},
                           {QStringLiteral("focused"), focused}};
    };
    // The cursor stands on Red, and the third choice is the free-text entry. Tests install this
    // function as the host's own idea of the pending question, so it claims a question whatever
    // the pane really shows.
    return QVariantMap{{QStringLiteral("kind"), QStringLiteral("question")},
                       {QStringLiteral("command"), QStringLiteral("ask_user_question")},
                       {QStringLiteral("title"), QStringLiteral("AskUserQuestion")},
                       {QStringLiteral("subtitle"), QStringLiteral("Which colour should the banner use?")},
                       {QStringLiteral("allowsFreeText"), true},
                       {QStringLiteral("options"), QVariantList{option("1", "Red", true), option("2", "Blue", false),
                                                                option("3", "Type something", false)}}};
}

class LocalAnswerEndToEndTest : public TempHomeTest {
protected:
    // The order matters: the driver, its services and the routes are all built over `*injector`,
    // so it has to exist first. The pane comes later, from start(), because each test picks its
    // own mode.
    void SetUp() override
    {
        injector = TmuxInput::injector(server);
        auto deps = TerminalInputServices::system(*injector);
        // Replaces the publishing step with a recorder, so a test can see which question would
        // have gone out. It must be set before `deps` is moved into the driver. The compact JSON
        // text lets a test search it for a question's wording.
        deps.publishQuestion = [this](const QString&, const QJsonArray& data) {
            const std::lock_guard lock(mutex);
            questions << QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
        };
        auto driver = std::make_shared<TerminalInputDriver>(*injector, std::move(deps));
        routes = std::make_shared<PaneRoutes>(*injector, std::move(driver));
        // Starts from an empty environment and is never given an account, since local answers are
        // all these tests ask of it.
        uploader = std::make_unique<BackendMirror>(BackendMirror::Environment{}, userSettings.manager, nullptr);
        uploader->setRemoteCommandRoutes(routes);
        // Knows one session only, so another id such as "sess-gone" finds no terminal here.
        // `paneTTY` is read at the time of the call, which lets start() fill it in after this
        // function has been installed.
        fakeHost(*uploader).onFindTTYForPendingQuestion = [this](const QString& sid, const std::optional<QString>&,
                                                       const std::optional<QString>&) -> std::optional<QString> {
            return sid == sessionId ? std::optional(paneTTY) : std::nullopt;
        };
    }

    /// Starts the stand-in in `mode` and waits for its screen to show `shown`.
    void start(const char* mode, const QString& shown)
    {
        const auto pane =
            server.newSession({QStringLiteral("/usr/bin/python3"), QStringLiteral(VESTIBROOK_RECORDED_QUESTION),
                               QStringLiteral(VESTIBROOK_QUESTION_SCREENS), QString::fromUtf8(mode), keyLog()});
        // A fatal assertion returns from the function it stands in, which is why this helper has
        // to return void.
        ASSERT_TRUE(pane);
        paneTTY = pane->tty;
        const auto shows = [&](const QString& screen) { return screen.contains(shown); };
        // The screen that comes back is tested once more with the same condition, so a wait that
        // ended without the text fails here and not later as a missing key.
        ASSERT_TRUE(shows(server.waitForScreen(pane->id, shows)));
        routes->terminals.insert(sessionId, {pane->tty, TmuxInput::foregroundGroup(pane->tty)});
    }

    // Waits for the uploader's coroutine while the event loop keeps running, then gives its
    // verdict: true when the input was delivered. The folder and agent name are fixed, and
    // "Claude" turns up again in the log line that the first test looks for.
    bool send(const QString& sid, const QString& input)
    {
        return QCoro::waitFor(uploader->sendLocalTerminalInput(sid, input, QStringLiteral("/home/dev/project"),
                                                               QStringLiteral("Claude")));
    }

    // Lies in the test's temporary home, so each test starts with no keys logged.
    [[nodiscard]] QString keyLog() const { return tempHome.path(QStringLiteral("keys.log")); }

    [[nodiscard]] QStringList logged(const QString& kind) const { return TmuxInput::loggedLines(keyLog(), kind); }

    [[nodiscard]] QString realtimeLog() const
    {
        // A log that has no path or cannot be opened reads as an empty string, on which any "does
        // not contain" check holds. Tests that expect a line to be absent therefore also expect
        // another line to be present.
        QFile file(Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log")).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The diagnostic lines marked [Qdiag] carry only the first eight characters, "752c4867", while
    // the other log lines carry the whole id. The expectations below follow that difference.
    const QString sessionId = QStringLiteral("752c4867-1d73-4e16-96a8-c20e16e4ac5e");
    // Declared ahead of what is built over it. Members are destroyed in reverse order, so the
    // uploader goes first, then the routes and the injector, and the tmux server last.
    TmuxServer server;
    QString paneTTY;
    std::unique_ptr<TerminalInputInjector> injector;
    std::shared_ptr<PaneRoutes> routes;
    TestSettings userSettings;
    std::unique_ptr<BackendMirror> uploader;
    // Guards `questions`, which the driver's publishing callback appends to and the test body
    // reads.
    std::mutex mutex;
    QStringList questions;
};

TEST_F(LocalAnswerEndToEndTest, AnIslandAnswerArrivesAsItsKeysAndTheNextQuestionIsPublished)
{
    // In this mode the questions sit in tabs, so answering the first one brings up the second.
    start("tabs", QStringLiteral("Which colour should the banner use?"));
    EXPECT_TRUE(send(sessionId, QStringLiteral("select:2")));
    // Choice 2 is one step below the cursor, so the answer is one arrow down (1b 5b 42) and one
    // Enter (0d). These 3 + 1 bytes are the "bytes=4" expected in the log below.
    EXPECT_EQ(logged(QStringLiteral("KEY")), QStringList({QStringLiteral("1b5b42"), QStringLiteral("0d")}));
    EXPECT_EQ(logged(QStringLiteral("ANSWER")), QStringList{QStringLiteral("colour=Blue")});
    const QString log = realtimeLog();
    // Shows where the terminal came from: the host's lookup for a pending question, which the
    // fixture answers with the pane's tty.
    EXPECT_TRUE(log.contains(QStringLiteral("resolved tty from visible pending question sid=") + sessionId +
                             QStringLiteral(" agent=Claude tty=") + paneTTY));
    EXPECT_TRUE(log.contains(QStringLiteral("[Qdiag] pre-inject/submit sid=752c4867")));
    // The outcome depends on what the screen shows after the keys: here another question has taken
    // the place of the answered one.
    EXPECT_TRUE(log.contains(QStringLiteral("outcome=next-question")));
    EXPECT_TRUE(log.contains(QStringLiteral("local terminal input sid=") + sessionId +
                             QStringLiteral(" input=select:2 success=true bytes=4")));
    const std::lock_guard lock(mutex);
    // Exactly one publication, and it holds the second question. Publishing the answered question
    // again would make the count two or put the wrong text first.
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions.first().contains(QStringLiteral("Where should the banner go?")))
        << questions.first().toStdString();
}

// A question asked alone has no tab bar and no Submit step; its own screen is read all the same,
// so the session model's pending question is not needed.
TEST_F(LocalAnswerEndToEndTest, AQuestionAskedAloneIsReadFromItsScreen)
{
    start("single", QStringLiteral("Which colour should the banner use?"));
    // Installed so that its use would be noticed: were the screen not understood, the uploader
    // would turn to this state and write the fallback line that is expected to be absent below.
    fakeHost(*uploader).onResolvePendingQuestionTuiState = pendingColourQuestion;
    EXPECT_TRUE(send(sessionId, QStringLiteral("select:2")));
    EXPECT_EQ(logged(QStringLiteral("KEY")), QStringList({QStringLiteral("1b5b42"), QStringLiteral("0d")}));
    EXPECT_EQ(logged(QStringLiteral("ANSWER")), QStringList{QStringLiteral("colour=Blue")});
    const QString log = realtimeLog();
    EXPECT_FALSE(log.contains(QStringLiteral("using pending question fallback state sid=") + sessionId));
    EXPECT_TRUE(log.contains(QStringLiteral("local terminal input sid=") + sessionId +
                             QStringLiteral(" input=select:2 success=true bytes=4")));
}

// A bare "enter" is a key and not a choice, so it needs no question on the screen, unlike the
// "select" answers of the other tests.
TEST_F(LocalAnswerEndToEndTest, APlainEnterOnAScreenWithoutAQuestionIsDeliveredWithoutACheck)
{
    start("idle", QStringLiteral("manual mode on"));
    EXPECT_TRUE(send(sessionId, QStringLiteral("enter")));
    ASSERT_TRUE(waitUntil([&] { return !logged(QStringLiteral("KEY")).isEmpty(); }, 5s));
    EXPECT_EQ(logged(QStringLiteral("KEY")), QStringList{QStringLiteral("0d")});
    const QString log = realtimeLog();
    EXPECT_TRUE(log.contains(QStringLiteral("local terminal input sid=") + sessionId +
                             QStringLiteral(" input=enter success=true bytes=1")));
    EXPECT_FALSE(log.contains(QStringLiteral("[Qdiag]"))) << "no question route and no check";
}

// Whatever is refused types nothing: no terminal, an answer while the screen shows no question
// (the session model's pending question notwithstanding), input outside the answer grammar.
TEST_F(LocalAnswerEndToEndTest, RefusalsTypeNothing)
{
    start("idle", QStringLiteral("manual mode on"));
    // The session model insists on a pending question while the pane shows an idle prompt, which
    // sets up the conflict for the second refusal.
    fakeHost(*uploader).onResolvePendingQuestionTuiState = pendingColourQuestion;
    // Each of the three calls stops at a different step: no terminal for the session, no question
    // on the screen, and a word that is no known input. The log lines below tell the three apart.
    EXPECT_FALSE(send(QStringLiteral("sess-gone"), QStringLiteral("select:1")));
    EXPECT_FALSE(send(sessionId, QStringLiteral("select:1")));
    EXPECT_FALSE(send(sessionId, QStringLiteral("jump")));
    processEventsFor(300ms);  // time for a key that did go in to reach the log
    EXPECT_EQ(logged(QStringLiteral("KEY")), QStringList());
    const QString log = realtimeLog();
    EXPECT_TRUE(log.contains(QStringLiteral("local terminal input failed: no tty sid=sess-gone")));
    // The fallback state is consulted, yet it does not suffice: the next two lines show that the
    // screen has the last word and the answer is refused.
    EXPECT_TRUE(log.contains(QStringLiteral("using pending question fallback state sid=") + sessionId));
    EXPECT_TRUE(log.contains(QStringLiteral("[Qdiag] pending question not on screen sid=752c4867")));
    EXPECT_TRUE(log.contains(QStringLiteral("local terminal input failed: question ui missing sid=") + sessionId +
                             QStringLiteral(" input=select:1")));
    EXPECT_TRUE(log.contains(QStringLiteral("local terminal input failed: unsupported input sid=") + sessionId +
                             QStringLiteral(" input=jump")));
}

/// The island of the running app over a session model whose refreshes read nothing yet (a busy
/// machine's first scan), fed by the installed hook scripts through the live socket.
struct LiveIsland : LiveDecider {
    // The uploader is only referred to, so it must outlive this object. The base class is built
    // first, which makes its model ready for `answering`.
    explicit LiveIsland(BackendMirror& uploader)
        : answering(model.sessionStore(), model.permissionBoard(), [&uploader] { return &uploader; })
    {
    }

    /// The cards under the session's row of the compact list; empty without a row.
    [[nodiscard]] QList<QVariantMap> rowCards(const QString& sessionId) const
    {
        // The row's "cards" value is itself a list model passed as a QObject, so it is cast back
        // before its rows can be read.
        for (const QVariantMap& row : compact.items()->rows())
            if (row.value("id") == sessionId)
                return qobject_cast<KeyedListModel*>(row.value("cards").value<QObject*>())->rows();
        return {};
    }

    // Members are initialised in the order they are declared, and each presenter takes references
    // to the ones above it: the island needs `decisions` and `answering`, and the compact list
    // needs the island.
    LocalPermissionDecisions decisions{decider};
    TerminalQuestionAnswering answering;
    IslandPresenter island{model, decisions, answering};
    CompactListPresenter compact{model, island, clock};
};

// The recorded question reaches an app that has not read its session yet: the tool-start hook
// gives the session its row with the question card at once, the question's own permission hook is
// let through, and the answer chosen on the island is typed into the agent's question screen.
TEST_F(LocalAnswerEndToEndTest, AQuestionOfASessionNotReadYetIsAnsweredFromTheIsland)
{
    start("single", QStringLiteral("Which colour should the banner use?"));
    LiveIsland app(*uploader);
    // The hook scripts run as separate processes and report through this socket, so it has to be
    // listening before the first one starts.
    ASSERT_TRUE(app.live.watcher.isListening());
    // The transcript holds one plain user line and no question, so the card expected below cannot
    // have been read from it.
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/-home-dev-project/") + sessionId +
                                                  QStringLiteral(".jsonl"),
                                              "{\"type\":\"user\"}\n");
    // Takes the recorded payload as it is, except for the transcript path, which is pointed at the
    // file in the temporary home.
    const auto payloadOf = [&](const QString& event) {
        QJsonObject payload = recordedHook(QStringLiteral("claude-question"), event).payload;
        payload.insert(QStringLiteral("transcript_path"), transcript);
        return QJsonDocument(payload).toJson(QJsonDocument::Compact);
    };

    ASSERT_EQ(runScript(HookInstaller::preToolUseHookScriptPath(), payloadOf(QStringLiteral("PreToolUse"))).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return !app.rowCards(sessionId).isEmpty(); }, 10s)) << "the card shows under its row";
    // The script's output is what the agent would act on. It says "allow" although nobody has
    // chosen anything on the island, because the question is answered on its own screen and not by
    // a permission decision.
    const ScriptRun request =
        runScript(HookInstaller::permissionRequestHookScriptPath(), payloadOf(QStringLiteral("PermissionRequest")));
    EXPECT_TRUE(request.standardOutput.contains(R"("behavior": "allow")")) << request.standardOutput.toStdString();

    // A refresh that still reads nothing keeps the session's row.
    app.model.refresh(true);
    processEventsFor(300ms);
    const QList<QVariantMap> cards = app.rowCards(sessionId);
    // Still exactly one: the tool-start hook, the permission hook and the empty refresh have
    // neither doubled the card nor dropped it.
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards[0]["kind"], "question");
    EXPECT_EQ(cards[0]["question"], "Which colour should the banner use?");
    EXPECT_EQ(app.island.statusText(), "1 question");

    // The key "2" belongs to Blue, the second choice. The card's id is taken from its row, as a
    // click in the list would supply it.
    app.island.selectOption(cards[0]["id"].toString(), QStringLiteral("2"));
    ASSERT_TRUE(waitUntil([&] { return app.model.permissionBoard().questions().rows().isEmpty(); }, 10s)) << "the answer finished it";
    EXPECT_EQ(logged(QStringLiteral("ANSWER")), QStringList{QStringLiteral("colour=Blue")});
}

// The card's answer reaches the uploader with the session's folder and its agent's name, and
// the card hears back on the main thread; before the uploader exists nothing is sent.
TEST(IslandQuestionAnswers, TheCardsAnswerGoesThroughTheUploader)
{
    TempHome home;
    TestSettings userSettings;
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), std::make_shared<FakeClock>(), emptySessionSources(),
                          services.provider, services.player};
    // The question below holds only a session id and an agent type. The folder has to be found by
    // looking up that id in the session store, which is why the session is published first.
    ConversationReader::ConversationInfo session;
    session.sessionId = QStringLiteral("s-1");
    session.projectPath = QStringLiteral("/home/dev/project");
    model.sessionStore().setPublished({session});
    PermissionInfo question;
    question.sessionId = QStringLiteral("s-1");
    question.agentType = ConversationReader::AgentType::codex;

    // Captured by reference in the getter below, so setting it later changes what the same
    // `answering` object sees.
    BackendMirror* current = nullptr;
    TerminalQuestionAnswering answering(model.sessionStore(), model.permissionBoard(), [&] { return current; });
    int finished = 0;
    std::optional<bool> delivered;
    answering.answer(question, QStringLiteral("select:1"), true, [&](bool outcome) {
        delivered = outcome;
        ++finished;
    });
    // Checked without running the event loop: with no uploader the callback has already been
    // called, with false, by the time answer() returns.
    EXPECT_EQ(finished, 1) << "no uploader yet: over at once";
    EXPECT_EQ(delivered, false);

    BackendMirror uploader(BackendMirror::Environment{}, userSettings.manager, nullptr);
    auto routes = std::make_shared<FakeRemoteCommandRoutes>();
    // The terminal comes from this table. The host's lookup below finds nothing and serves only to
    // record the folder and agent it is asked about.
    routes->terminals.insert(QStringLiteral("s-1"), {QStringLiteral("/dev/pts/3"), std::nullopt});
    uploader.setRemoteCommandRoutes(routes);
    std::optional<QString> askedFolder;
    std::optional<QString> askedAgent;
    fakeHost(uploader).onFindTTYForPendingQuestion = [&](const QString&, const std::optional<QString>& folder,
                                               const std::optional<QString>& agent) -> std::optional<QString> {
        askedFolder = folder;
        askedAgent = agent;
        return std::nullopt;
    };
    current = &uploader;
    bool onMainThread = false;
    answering.answer(question, QStringLiteral("select:1"), true, [&](bool) {
        onMainThread = QThread::currentThread() == qApp->thread();
        ++finished;
    });
    // `finished` is already 1 from the first attempt, so 2 means that the second callback has come
    // in. This time it arrives through the event loop.
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }, 10s));
    EXPECT_TRUE(onMainThread);
    // A single entry shows that the attempt made without an uploader was not kept and sent later.
    EXPECT_EQ(routes->callsOf(QStringLiteral("local")), QStringList{QStringLiteral("local s-1 select:1")});
    EXPECT_EQ(askedFolder, QStringLiteral("/home/dev/project"));
    EXPECT_EQ(askedAgent, QStringLiteral("Codex"));
}

// A delivered answer that finishes the question takes its card away at once; an answer that
// leaves the question open (one tick of several) or that failed keeps the card for the next try.
TEST(IslandQuestionAnswers, OnlyADeliveredFinalAnswerRemovesTheCard)
{
    TempHome home;
    TestSettings userSettings;
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), std::make_shared<FakeClock>(), emptySessionSources(),
                          services.provider, services.player};
    // The question comes in as a hook event, so the board itself creates the card that the answers
    // below keep or remove.
    model.handleEvent(QStringLiteral("PreToolUse"),
                      QJsonObject{{"session_id", "s-1"},
                                  {"tool_name", "AskUserQuestion"},
                                  {"tool_input", QJsonObject{{"questions", QJsonArray{QJsonObject{
                                                                 {"question", "Which colour?"},
                                                                 {"options", QJsonArray{QJsonObject{{"label", "Red"}}}}}}}}}});
    ASSERT_EQ(model.permissionBoard().questions().rows().size(), 1);
    // A copy, so it stays usable for all three answers even when the board drops its row.
    const PermissionInfo question = model.permissionBoard().questions().rows().first();

    BackendMirror uploader(BackendMirror::Environment{}, userSettings.manager, nullptr);
    auto routes = std::make_shared<FakeRemoteCommandRoutes>();
    routes->terminals.insert(QStringLiteral("s-1"), {QStringLiteral("/dev/pts/3"), std::nullopt});
    uploader.setRemoteCommandRoutes(routes);
    TerminalQuestionAnswering answering(model.sessionStore(), model.permissionBoard(), [&] { return &uploader; });
    // `finishes` says whether this answer completes the question. The helper waits for the
    // callback each time, so the board has settled before its rows are counted, and a missing
    // callback counts as not delivered.
    const auto answer = [&](bool finishes) {
        std::optional<bool> delivered;
        answering.answer(question, QStringLiteral("select:1"), finishes, [&](bool outcome) { delivered = outcome; });
        EXPECT_TRUE(waitUntil([&] { return delivered.has_value(); }, 10s));
        return delivered.value_or(false);
    };

    // Removal needs both conditions. Delivered but not final keeps the card, final but not
    // delivered keeps it too, and only the third call, which is both, empties the board.
    EXPECT_TRUE(answer(false));
    EXPECT_EQ(model.permissionBoard().questions().rows().size(), 1) << "a tick of a multiple choice";
    routes->localResult.delivered = false;
    EXPECT_FALSE(answer(true)) << "the card says so";
    EXPECT_EQ(model.permissionBoard().questions().rows().size(), 1) << "a failed delivery";
    routes->localResult.delivered = true;
    EXPECT_TRUE(answer(true));
    EXPECT_TRUE(model.permissionBoard().questions().rows().isEmpty());
}

}  // namespace
