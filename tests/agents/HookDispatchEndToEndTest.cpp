// The recorded agent runs, sent by the installed hook scripts through the live socket, drive
// the session model to the states each event sequence should leave.

#include "HookTestSupport.h"
#include "agents/HookInstaller.h"
#include "platform/SystemSounds.h"
#include "platform/TtyDevice.h"
#include "services/SoundPlayer.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionResolutions.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Each test sends events and then reads the model: the script run by send() reaches the live
// watcher, whose handler passes the event on to the model. The model's clock, workspace and sounds
// are fakes, so a test decides the time and can read back what was played.
class HookDispatchEndToEnd : public TempHomeTest {
protected:
    void SetUp() override
    {
        // Done before the install, because installAll() looks for a helper at that moment and
        // copies it beside the scripts.
        useBuiltHookHelper();
        HookInstaller::installAll();
        ASSERT_TRUE(live.watcher.isListening());
        services.player.setEnabled(true);
        // The handler already in place is copied and called first, then the model. Setting a new
        // one without it would drop its work, and send() relies on live.events growing.
        const auto record = live.watcher.onRawEvent;
        live.watcher.onRawEvent = [this, record](const QString& event, const QJsonObject& payload) {
            record(event, payload);
            model.handleEvent(event, payload);
        };
    }

    /// Sends the recorded payload of `event` through the hook script, one second after the last.
    void send(const QString& agent, const QString& event, const QJsonObject& extra = {})
    {
        // The clock is a fake, so the second costs no waiting and still gives neighbouring events
        // different times.
        clock->advance(1s);
        QJsonObject payload = fixturePayload(agent, event);
        // Inserting replaces a key the recording already has, so a caller can redirect an event,
        // for example to another session_id.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), it.value());
        // Counted before the script starts, so an event that arrives while the script is still
        // running counts as the new one.
        const qsizetype before = live.events.size();
        const ScriptRun run =
            runScript(HookInstaller::hookScriptPath(), QJsonDocument(payload).toJson(QJsonDocument::Compact));
        // A fatal assertion here leaves send() only; the calling test goes on to its own checks.
        ASSERT_EQ(run.exitCode, 0) << run.standardError.toStdString();
        ASSERT_TRUE(live.waitForEvents(before + 1)) << event.toStdString();
        ASSERT_EQ(live.events.last().event, event);
    }

    // The names come in the order played, with the volumes dropped.
    [[nodiscard]] QStringList soundsPlayed() const
    {
        QStringList names;
        for (const auto& [name, volume] : services.sounds->played)
            names << name;
        return names;
    }

    LiveWatcher live;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    // Declared last because it is built from the clock and the services, and members are
    // constructed in the order of declaration.
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), clock, emptySessionSources(), services.provider,
                          services.player};
};

TEST_F(HookDispatchEndToEnd, CodexRunRaisesTheCardAndItsToolEndSettlesIt)
{
    const QString sid = QStringLiteral("01a270a9-8552-78d3-b256-7ef9192900f8");
    // Added to the first three events and to SessionEnd; the events between go out as recorded.
    const QJsonObject terminal{{"terminal_tty", "/dev/pts/7"}};
    for (const char* event : {"SessionStart", "UserPromptSubmit", "PreToolUse"})
        send(QStringLiteral("codex"), QLatin1String(event), terminal);
    EXPECT_TRUE(model.sessionStore().notes(sid).tool.startedAt.has_value());
    EXPECT_TRUE(model.sessionStore().notes(sid).activation.hookActivityAt.has_value());

    send(QStringLiteral("codex"), QStringLiteral("PermissionRequest"));
    ASSERT_EQ(model.permissionBoard().cards().rows().size(), 1);
    // Copied, since the board drops its row at the tool's end and the dedupKey is still needed
    // after that.
    const PermissionInfo card = model.permissionBoard().cards().rows().first();
    EXPECT_EQ(card.sessionId, sid) << "the rollout's id names the session";
    EXPECT_EQ(card.tool, QStringLiteral("Bash"));
    EXPECT_EQ(card.agentType, ConversationReader::AgentType::codex);
    EXPECT_TRUE(model.sessionStore().notes(sid).card.shown);

    send(QStringLiteral("codex"), QStringLiteral("PostToolUse"));
    EXPECT_TRUE(model.permissionBoard().cards().rows().isEmpty()) << "the tool's end settles its card";
    EXPECT_FALSE(model.sessionStore().notes(sid).card.shown);
    EXPECT_TRUE(model.permissionBoard().resolutions().wasRecentlyResolved(sid, card.dedupKey, 60));

    send(QStringLiteral("codex"), QStringLiteral("Stop"));
    EXPECT_FALSE(model.sessionStore().notes(sid).tool.startedAt.has_value()) << "a turn end clears the tool times";
    send(QStringLiteral("codex"), QStringLiteral("SessionEnd"), terminal);
    // SessionEnd itself carries the terminal again, so this also shows that the ending event does
    // not bring it back.
    EXPECT_FALSE(model.sessionStore().notes(sid).terminal.tty.has_value())
        << "the ended session's terminal is forgotten";
    EXPECT_TRUE(soundsPlayed().contains(SoundPlayer::soundName(SoundPlayer::Event::permissionNeeded)));
}

TEST_F(HookDispatchEndToEnd, ClaudeRunsKeepTheirCardsUntilTheTurnMovesOn)
{
    // The recordings come from different runs: the first events belong to this session, the
    // permission request to the denied one below.
    const QString interrupted = QStringLiteral("a6b917d7-b659-4af5-bb85-fb5f042820a3");
    send(QStringLiteral("claude"), QStringLiteral("SessionStart"));
    send(QStringLiteral("claude"), QStringLiteral("UserPromptSubmit"));
    send(QStringLiteral("claude"), QStringLiteral("PreToolUse"));
    EXPECT_TRUE(model.sessionStore().notes(interrupted).tool.startedAt.has_value());
    send(QStringLiteral("claude"), QStringLiteral("SessionEnd"));

    // A denied run: the request waits, a notification changes nothing, the turn end settles it.
    const QString denied = QStringLiteral("9e3e7e88-702e-4f94-8673-93e284cbe454");
    send(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
    ASSERT_EQ(model.permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(model.permissionBoard().cards().rows().first().sessionId, denied);
    // The session_id is set by hand so that the notification concerns the session whose card is
    // waiting.
    send(QStringLiteral("claude"), QStringLiteral("Notification"), {{"session_id", denied}});
    EXPECT_EQ(model.permissionBoard().cards().rows().size(), 1);
    send(QStringLiteral("claude"), QStringLiteral("Stop"));
    EXPECT_TRUE(model.permissionBoard().cards().rows().isEmpty());

    // A failed tool plays the error sound.
    send(QStringLiteral("claude"), QStringLiteral("PostToolUseFailure"), {{"exit_code", 1}});
    // The list holds all sounds since the start of the test, so this asks whether the sound was
    // played, not when.
    EXPECT_TRUE(soundsPlayed().contains(SoundPlayer::soundName(SoundPlayer::Event::taskError)));
}

}  // namespace
