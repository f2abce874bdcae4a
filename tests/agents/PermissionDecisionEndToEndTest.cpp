// A recorded permission request goes through the installed blocking hook to the app, becomes a
// card, and the card's answer comes back out of the hook as the agent's decision.

#include "HookTestSupport.h"
#include "agents/HookInstaller.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDecider.h"
#include "session/PermissionHookLink.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"
#include "terminal/TerminalInputInjector.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace std::chrono_literals;

class PermissionDecisionEndToEnd : public TempHomeTest {
protected:
    void SetUp() override
    {
        HookInstaller::setHookHelperSource(builtHookHelper());
        HookInstaller::installAll();
        ASSERT_TRUE(live.watcher.isListening());
        // Wired as the app wires it.
        live.watcher.onWaitingRequest = [](const EventWatcher::Event& event) { return PermissionHookLink::takesUp(event.event); };
        live.watcher.onWaitAbandoned = [this](const QString& id) { link.abandon(id); };
        const auto record = live.watcher.onRawEvent;
        live.watcher.onRawEvent = [this, record](const QString& event, const QJsonObject& payload) {
            record(event, payload);
            model.handleEvent(event, payload);
            link.settle(event, payload);
        };
    }

    void TearDown() override { HookInstaller::setHookHelperSource({}); }

    /// Starts the blocking hook with the recorded request and waits for its card.
    std::unique_ptr<QProcess> ask(const QHash<QString, QString>& environment = {})
    {
        const QJsonObject payload = fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
        auto hook = startScript(HookInstaller::permissionRequestHookScriptPath(),
                                QJsonDocument(payload).toJson(QJsonDocument::Compact), {environment, {}, {}});
        EXPECT_TRUE(waitUntil([&] { return model.permissionBoard().cards().rows().size() == 1; }, 10s)) << "the card shows";
        return hook;
    }

    /// Presses the card's option and measures how long the hook takes to exit after it.
    std::pair<ScriptRun, qint64> answer(QProcess& hook, const QString& optionKey)
    {
        const PermissionInfo card = model.permissionBoard().cards().rows().value(0);
        QElapsedTimer sinceDecision;
        sinceDecision.start();
        bool finished = false;
        decider.submit(card, optionKey, [&] { finished = true; });
        ScriptRun run = finishScript(hook, 10s);
        const qint64 elapsed = sinceDecision.elapsed();
        EXPECT_TRUE(waitUntil([&] { return finished; }));
        return {run, elapsed};
    }

    static QByteArray decisionLine(const char* behavior)
    {
        return QByteArray(R"({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": ")") +
               behavior + "\"}}}\n";
    }

    LiveWatcher live;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), clock, emptySessionSources(),
                          services.provider, services.player};
    PermissionHookLink link{model.permissionBoard(), live.watcher};
    TerminalInputInjector injector{TerminalInputInjector::Dependencies::system()};
    PermissionDecider decider{model, PermissionDecider::Roads::standard(link, injector, noTerminalFound), clock};
};

TEST_F(PermissionDecisionEndToEnd, TheCardsAnswerIsTheAgentsDecision)
{
    struct Case {
        const char* option;
        const char* behavior;
    };
    for (const Case& c : {Case{"1", "allow"}, Case{"2", "deny"}}) {
        auto hook = ask();
        ASSERT_EQ(model.permissionBoard().cards().rows().size(), 1);
        EXPECT_EQ(model.permissionBoard().cards().rows().first().tool, QStringLiteral("Bash"));
        const auto [run, elapsed] = answer(*hook, QLatin1String(c.option));
        EXPECT_EQ(run.exitCode, 0) << c.behavior;
        EXPECT_EQ(run.standardOutput.toStdString(), decisionLine(c.behavior).toStdString());
        EXPECT_TRUE(model.permissionBoard().cards().rows().isEmpty()) << "a delivered decision takes the card away";
        std::cout << "[ time ] decision " << c.behavior << " to hook exit: " << elapsed << " ms\n";
        EXPECT_LT(elapsed, 2000) << "the answer goes on the hook's own connection, not a file poll";
        clock->advance(16s);  // past the repeat windows: the next request is the same one again
    }
}

TEST_F(PermissionDecisionEndToEnd, AHookThatGivesUpLeavesNoCardAndNoAnswerIsReportedDelivered)
{
    auto hook = ask({{QStringLiteral("VESTIBROOK_PERMISSION_WAIT"), QStringLiteral("1")}});
    const PermissionInfo card = model.permissionBoard().cards().rows().value(0);
    const ScriptRun run = finishScript(*hook, 10s);
    EXPECT_EQ(run.standardOutput, QByteArray()) << "the agent asks its user itself";
    EXPECT_TRUE(waitUntil([&] { return model.permissionBoard().cards().rows().isEmpty(); }, 5s)) << "no card is left behind";

    // A press that comes too late finds no hook: it is not reported as delivered.
    model.permissionBoard().cards().append(card);
    bool finished = false;
    decider.submit(card, QStringLiteral("1"), [&] { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(model.permissionBoard().cards().rows().size(), 1) << "the card stays for another way";
}

TEST_F(PermissionDecisionEndToEnd, AHookWhoseCardGoesIsLetGoAtOnce)
{
    auto hook = ask();
    // The agent moved on: its turn ended and the card with it.
    const QString asking = model.permissionBoard().cards().rows().first().sessionId;
    model.permissionBoard().cards().removeWhere([&](const PermissionInfo& card) { return card.sessionId == asking; });
    const ScriptRun run = finishScript(*hook, 10s);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput, QByteArray());
}

}  // namespace
