// A recorded permission request goes through the installed blocking hook to the app, becomes a
// card, and the card's answer comes back out of the hook as the agent's decision.

#include "LiveDecider.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "support/EventLoop.h"
#include "support/TempHome.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace std::chrono_literals;

class PermissionDecisionEndToEnd : public TempHomeTest, protected LiveDecider {
protected:
    void SetUp() override { ASSERT_TRUE(live.watcher.isListening()); }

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
