// The phone's terminal commands through their own interface, over routes of a machine that
// exists only in the test and against the backend stand-in's command rows: which terminal is
// typed into, what is recorded without typing, and how each command's row ends.

#include "backend/CodexRemoteSessions.h"
#include "backend/InputTerminalFinder.h"
#include "backend/LiveStatusSync.h"
#include "backend/RemoteCommandRows.h"
#include "backend/SessionRowMirror.h"
#include "backend/TerminalCommands.h"
#include "platform/Clock.h"

#include "LiveDesk.h"
#include "support/FakeMirrorHost.h"
#include "support/FakeRemoteCommandRoutes.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// LiveStatusSync needs a receiver for its outcomes. Both methods finish at once and drop their
// arguments, so whether a status was written has no influence on these tests.
struct TerminalCommandReports final : LiveStatusSync::Reports {
    QCoro::Task<> statusWritten() override { co_return; }
    QCoro::Task<> statusFailed(QString, QString) override { co_return; }
};

// Keeps each stored path as one text, the session id and the path with a space between. A call
// without a path is kept as "none" instead of being lost, so a test comparing the list would
// notice it.
struct PathRecordingHost final : TerminalCommands::Host {
    QStringList persisted;
    void persistProjectPath(const QString& sessionId, const std::optional<QString>& path,
                            const std::optional<QString>&) override
    {
        persisted << sessionId + " " + path.value_or("none");
    }
};

// The direct_prompt is the text that ends up in the terminal. The same command without it fails as
// an unsupported selection, which the commandWithNothingToType case shows.
const char* const kCompact = R"({"command":"/compact","direct_prompt":"/compact"})";

enum class CommandKind { keys, model, command };

// One command with the state of the desk around it and the way its row must end. An empty calls
// means that nothing was typed, which does not settle timed: a selection recorded without typing
// has a duration, a failed row has none.
struct TerminalCase {
    const char* name;
    CommandKind kind;
    const char* agent;
    const char* prompt;
    bool hasTerminal;
    bool codexEditor;
    const char* status;
    const char* text;   ///< the row's error, or the message of its result
    const char* calls;  ///< the typing routes called, as "<route> <text>", joined by ","
    bool timed;         ///< whether the row has a duration
};

class TerminalCommandsLiveTest : public PairedAccountTest {
protected:
    void SetUp() override
    {
        PairedAccountTest::SetUp();
        // The commands were built with the slot and not with the routes, so the routes must be in
        // it before a test runs a command.
        routesSlot.fill(routes);
    }

    /// A pending row as the phone inserts it, as the command read from it.
    RemotePromptCommand phoneSends(const QString& prompt, const QString& agent)
    {
        return phoneInsertsCommand(account, sessionId,
                                   {{"prompt", prompt}, {"agent_type", agent}, {"project_path", "/home/dev/project"}});
    }
    [[nodiscard]] QStringList typed() const
    {
        // A recorded call has parts split by spaces, and the second is left out. What follows
        // keeps its own spaces, since section(u' ', 2) takes all from the third field on: "/effort
        // high" stays whole in "command /effort high".
        QStringList calls;
        for (const QString& call : routes->calls())
            calls << call.section(u' ', 0, 0) + " " + call.section(u' ', 2);
        return calls;
    }

    // Members are built in this order and destroyed in reverse. Later ones are handed earlier
    // ones: liveStatus takes sessionRows and reports, terminals takes liveStatus, and commands
    // takes five of them. Moving a line up can pass on an object that does not exist yet.
    QString sessionId = uniqueId("sess-");
    std::shared_ptr<Clock> clock = Clock::system();
    std::shared_ptr<FakeRemoteCommandRoutes> routes = std::make_shared<FakeRemoteCommandRoutes>();
    RemoteCommandRoutesSlot routesSlot;
    std::shared_ptr<MirrorHost> host = std::make_shared<FakeMirrorHost>();
    SessionRowMirror sessionRows;
    TerminalCommandReports reports;
    LiveStatusSync liveStatus{mirrorParts(*clock), sessionRows, reports};
    InputTerminalFinder terminals{host, liveStatus};
    RemoteCommandRows rows{mirrorParts(*clock)};
    CodexRemoteSessions codexSessions{host, *clock};
    PathRecordingHost mirror;
    TerminalCommands commands{routesSlot, terminals, rows, codexSessions, mirror};
};

class TerminalCommandCaseTest : public TerminalCommandsLiveTest, public ::testing::WithParamInterface<TerminalCase> {};

}  // namespace

TEST_P(TerminalCommandCaseTest, TheCommandReachesTheSessionsTerminalOrEndsItsRowWithWhy)
{
    const TerminalCase& c = GetParam();
    if (c.hasTerminal)
        routes->terminals.insert(sessionId, {"/dev/pts/41", std::nullopt});
    // Another session's terminal is open in every case. Were the lookup to settle for whichever
    // terminal exists, the cases without one would type here and fail on calls.
    routes->terminals.insert(uniqueId("other-"), {"/dev/pts/42", std::nullopt});
    routes->codexEditor = c.codexEditor;
    routes->typedResult.durationMs = 7;
    const RemotePromptCommand command = phoneSends(c.prompt, c.agent);
    // waitFor returns when the coroutine is done, so the row read below is in its final state.
    switch (c.kind) {
    case CommandKind::keys: QCoro::waitFor(commands.runTerminalInput(command)); break;
    case CommandKind::model: QCoro::waitFor(commands.applyModel(command)); break;
    case CommandKind::command: QCoro::waitFor(commands.applyCommand(command)); break;
    }
    const QJsonObject done = commandRow(command.commandId);
    EXPECT_EQ(done["status"].toString().toStdString(), c.status);
    // A completed row carries the terminal's message as the phone reads it.
    const QString text = QLatin1String(c.status) == "failed"
                             ? done["error"].toString()
                             : QJsonDocument::fromJson(done["result"].toString().toUtf8())["message"].toString();
    EXPECT_EQ(text.toStdString(), c.text);
    EXPECT_EQ(typed().join(u',').toStdString(), c.calls);
    // An untimed row must hold the column as null: a key missing from the object reads as
    // undefined, for which isNull() is false, and would count as a duration.
    EXPECT_EQ(!done["duration_ms"].isNull(), c.timed);
}

// What happens without a terminal depends on the agent and the command: claude's model and /effort
// are recorded as completed with a "Set ..." message, while gemini's model and codex's /compact
// fail. With codexEditor set, the codex model is recorded even though a terminal is there. The
// payload "[1]" parses as JSON but is an array and not an object, and it is refused as the bare
// word "opus" is.
INSTANTIATE_TEST_SUITE_P(
    Commands, TerminalCommandCaseTest,
    ::testing::Values(
        TerminalCase{"keysTyped", CommandKind::keys, "claude", "enter", true, false, "completed", "Terminal input delivered",
                     "keys enter", true},
        TerminalCase{"keysWithoutTerminal", CommandKind::keys, "claude", "enter", false, false, "failed",
                     "No terminal found for session", "", false},
        TerminalCase{"claudeModelTyped", CommandKind::model, "claude", R"({"model_value":"opus"})", true, false, "completed",
                     "Terminal input delivered", "slashModel opus", true},
        TerminalCase{"claudeModelRecordedWithoutTerminal", CommandKind::model, "claude", R"({"model_value":"opus"})", false,
                     false, "completed", "Set model to opus", "", true},
        TerminalCase{"codexEditorModelRecorded", CommandKind::model, "codex", R"({"model_value":"gpt-5"})", true, true,
                     "completed", "Set model to gpt-5", "", true},
        TerminalCase{"codexTerminalModelPicked", CommandKind::model, "codex", R"({"model_value":"gpt-5"})", true, false,
                     "completed", "Terminal input delivered", "picker gpt-5", true},
        TerminalCase{"otherAgentModelPicked", CommandKind::model, "gemini", R"({"model_value":"pro"})", true, false,
                     "completed", "Terminal input delivered", "picker pro", true},
        TerminalCase{"otherAgentModelWithoutTerminal", CommandKind::model, "gemini", R"({"model_value":"pro"})", false,
                     false, "failed", "No terminal found for session", "", false},
        TerminalCase{"badModelPayload", CommandKind::model, "claude", "opus", true, false, "failed",
                     "Invalid model selection payload", "", false},
        TerminalCase{"commandTyped", CommandKind::command, "claude", R"({"command":"/effort","value":"high"})", true,
                     false, "completed", "Terminal input delivered", "command /effort high", true},
        TerminalCase{"claudeEffortRecordedWithoutTerminal", CommandKind::command, "claude",
                     R"({"command":"/effort","value":"high"})", false, false, "completed", "Set effort level to high", "",
                     true},
        TerminalCase{"commandWithoutTerminal", CommandKind::command, "codex", kCompact, false, false, "failed",
                     "No terminal found for session", "", false},
        TerminalCase{"commandWithNothingToType", CommandKind::command, "claude", R"({"command":"/compact"})", true,
                     false, "failed", "Unsupported command selection", "", false},
        TerminalCase{"badCommandPayload", CommandKind::command, "claude", "[1]", true, false, "failed",
                     "Invalid command selection payload", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalCommandsLiveTest, ASelectionStoresTheFolderItFoundTheSessionIn)
{
    routes->terminals.insert(sessionId, {"/dev/pts/41", std::nullopt});
    QCoro::waitFor(commands.applyCommand(phoneSends(kCompact, "claude")));
    // The folder comes from the project_path of the phone's row. Comparing the joined list as a
    // whole also shows that it was stored once.
    EXPECT_EQ(mirror.persisted.join(u',').toStdString(), QString(sessionId + " /home/dev/project").toStdString());
    EXPECT_EQ(typed().join(u',').toStdString(), "command /compact");
}
