#include "ui/PairingAccount.h"
#include "ui/PairingPanelModel.h"

#include "backend/AuthManager.h"
#include "backend/BackendCredential.h"

#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FakePasteboard.h"
#include "support/TempHome.h"

#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class PairingPanelLiveTest : public TempHomeTest {
protected:
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
};

}  // namespace

TEST_F(PairingPanelLiveTest, PairsAndDisconnectsThroughTheRealManager)
{
    BackendStandin& standin = BackendStandin::shared();
    FakeSecrets secrets;
    const QString account = QStringLiteral("acct-") + QUuid::createUuid().toString(QUuid::Id128);
    AuthManager manager(AuthManager::Environment{.baseAddress = standin.url().toString(),
                                                 .publicKey = standin.anonKey(),
                                                 .credential = std::make_shared<KeychainCredential>(secrets.vault),
                                                 .deviceId = QStringLiteral("desk-") + QUuid::createUuid().toString(QUuid::Id128),
                                                 .deviceName = QStringLiteral("Desk"),
                                                 .pairingPageAddress = QStringLiteral("https://pair.test"),
                                                 .pollInterval = 50ms},
                        nullptr);
    // The model works on the account and the account on the manager, so they are declared in this
    // order and destroyed in reverse.
    const auto pairing = PairingAccount::over(manager);
    PairingPanelModel live(*pairing, pasteboard);
    live.appear();
    ASSERT_TRUE(waitUntil([&] { return live.block() == QLatin1String("code"); }, 10s)) << live.error().toStdString();
    EXPECT_EQ(live.shortCode().size(), 8);

    // Approval uses the code the panel shows, so the wait above must succeed first. The phone name
    // sent here is the one deviceText() gives later.
    const auto approved = standin.phone(account, "POST", "rpc/approve_pairing",
                                        QJsonObject{{"p_short_code", live.shortCode()}, {"p_phone_name", "Phone"}});
    ASSERT_EQ(approved.status, 200);
    ASSERT_TRUE(waitUntil([&] { return live.block() == QLatin1String("paired"); }, 10s));
    EXPECT_EQ(live.deviceText(), QStringLiteral("Phone"));
    EXPECT_FALSE(live.showsGenerateButton());

    live.askToDisconnect();
    live.confirmDisconnect();
    ASSERT_TRUE(waitUntil([&] { return !live.disconnecting(); }, 10s));
    EXPECT_EQ(live.block(), QStringLiteral("none"));
    EXPECT_EQ(live.generateTitle(), QStringLiteral("Generate QR"));
}

