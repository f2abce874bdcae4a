// The app as it is composed for real: the controller's own services, the session model and the
// backend mirror over the backend stand-in, through the services' start and the start-up task.

#include "LiveAppTest.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "support/EventLoop.h"

#include <QJsonArray>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class CompositionLiveTest : public LiveAppTest {
protected:
    [[nodiscard]] bool showsCard(const QString& sessionId, const QString& tool) const
    {
        const QList<PermissionInfo> cards = controller->islandViewModel().permissionBoard().cards().rows();
        return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
            return card.sessionId == sessionId && card.tool == tool;
        });
    }
};

TEST_F(CompositionLiveTest, EveryPortIsFilledOnceTheServicesStartAndAPairedAccountIsAdopted)
{
    pairedWhenLastRunEnded();
    launch();
    EXPECT_EQ(controller->unfilledPorts(), QStringList());
    EXPECT_TRUE(auth->isPaired());
    EXPECT_EQ(controller->uploader()->cachedUserId(), account);
    EXPECT_TRUE(controller->isUsageSyncRunning());
}

TEST_F(CompositionLiveTest, AComputerUnpairedWhileItWasOffUnpairsAtStartBeforeAnyPerUserWork)
{
    pairedWhenLastRunEnded();
    ASSERT_EQ(standin.service("DELETE", QStringLiteral("paired_devices?device_id=eq.") + device).status, 200);
    launch();
    EXPECT_TRUE(log.contains(QStringLiteral("No paired_devices row on startup")));
    EXPECT_FALSE(auth->isPaired());
    // The account was never adopted: no per-user step ran for it, and nothing per-user runs now.
    EXPECT_FALSE(log.contains(QStringLiteral("bootstrapServices updating userId after pairing")));
    EXPECT_FALSE(controller->uploader()->cachedUserId().has_value());
    EXPECT_FALSE(controller->isUsageSyncRunning());
}

TEST_F(CompositionLiveTest, APairingDuringTheRunRestoresTheAccountsPendingPermissions)
{
    launch();
    IslandViewModel& model = controller->islandViewModel();
    // A merge before the pairing finds no account whose requests it could restore.
    model.refresh(true);
    ASSERT_TRUE(waitUntil([&] { return model.refreshCoordinator().lastRefresh() && !model.refreshCoordinator().isRefreshing(); }, 10s));
    processEventsFor(200ms);
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_EQ(standin
                  .service("POST", "permissions",
                           QJsonObject{{"user_id", account},
                                       {"device_id", device},
                                       {"session_id", sessionId},
                                       {"tool_name", "Bash"},
                                       {"description", "make test"},
                                       {"options", QJsonArray{QJsonObject{{"key", "1"}, {"label", "Yes"}},
                                                              QJsonObject{{"key", "2"}, {"label", "No"}}}}})
                  .status,
              201);

    credential->replace(standin.pairDevice(account, device));
    controller->handleUserIdChanged(account);
    EXPECT_TRUE(waitUntil([&] { return showsCard(sessionId, QStringLiteral("Bash")); }, 10s));
}

}  // namespace
