/*
 * Checks how the pairing panel model turns an account's state into the block, texts and buttons it
 * shows, with no backend involved. The tests set fields on a RecordingAccount, move it on with
 * publish() and finish(), and read back its counts of requests and disconnects. Together they fix
 * which block wins: paired over unconfigured, unconfigured over error, a code over progress, and
 * progress over an old error.
 */
#include "ui/PairingAccount.h"
#include "ui/PairingPanelModel.h"

#include "RecordingAccount.h"

#include "support/EventLoop.h"
#include "support/FakePasteboard.h"
#include "support/TempHome.h"


#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class PairingPanelTest : public TempHomeTest {
protected:
    // The account and the pasteboard must stay above the panel: members are initialised in the
    // order they are declared, and the panel is built from both.
    RecordingAccount account;
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    PairingPanelModel panel{account, pasteboard};
    const QString link = QStringLiteral("https://pair.test/pair/01234567");
};

}  // namespace

TEST_F(PairingPanelTest, FirstAppearanceGeneratesThenShowsTheCode)
{
    // With neither a link nor a code, appearing starts a request by itself, and the panel shows
    // progress until finish().
    panel.appear();
    EXPECT_EQ(account.requests, 1);
    EXPECT_EQ(panel.block(), QStringLiteral("progress"));
    EXPECT_TRUE(panel.generating());
    EXPECT_EQ(panel.generateTitle(), QStringLiteral("Generate QR"));

    account.url = link;
    account.code = QStringLiteral("01234567");
    account.publish();
    account.finish();
    EXPECT_FALSE(panel.generating());
    EXPECT_EQ(panel.block(), QStringLiteral("code"));
    EXPECT_EQ(panel.shortCode(), QStringLiteral("01234567"));
    EXPECT_EQ(panel.generateTitle(), QStringLiteral("Regenerate"));
    // The link is percent-encoded, ":" as %3A and "/" as %2F, so that its own slashes do not split
    // the image address.
    EXPECT_EQ(panel.qrSource(), QStringLiteral("image://pairingqr/https%3A%2F%2Fpair.test%2Fpair%2F01234567"));

    panel.appear();
    EXPECT_EQ(account.requests, 1) << "a link exists: no new request";
    panel.copyPairingURL();
    EXPECT_EQ(pasteboard->written, QStringList{link});

    // The count goes from 1 to 2, not 3: the second call comes before finish() and is dropped.
    panel.requestPairingCode();
    panel.requestPairingCode();
    EXPECT_EQ(account.requests, 2) << "the button is off while a request runs";
    EXPECT_EQ(panel.block(), QStringLiteral("code")) << "the old code stays until the new one comes";
    account.finish();
}

TEST_F(PairingPanelTest, WithoutAPairingPageTheCodeShowsAloneAndNothingIsEncoded)
{
    // Only the code is set and `url` is left alone, so there is no link to encode or copy. The
    // code alone is enough to keep appear() from asking again.
    account.code = QStringLiteral("01234567");
    account.publish();
    EXPECT_EQ(panel.block(), QStringLiteral("code"));
    EXPECT_EQ(panel.shortCode(), QStringLiteral("01234567"));
    EXPECT_EQ(panel.qrSource(), QString());
    EXPECT_EQ(panel.generateTitle(), QStringLiteral("Regenerate"));
    panel.appear();
    EXPECT_EQ(account.requests, 0) << "a code is shown: no new request";
    panel.copyPairingURL();
    EXPECT_TRUE(pasteboard->written.isEmpty());
}

TEST_F(PairingPanelTest, ErrorsShowOnlyWhenNothingElseCan)
{
    // The failure is there before the request starts, yet it shows only once finish() has ended
    // the request.
    account.failure = QStringLiteral("Supabase client not configured");
    panel.requestPairingCode();
    EXPECT_EQ(panel.block(), QStringLiteral("progress")) << "generating wins over an old error";
    account.finish();
    EXPECT_EQ(panel.block(), QStringLiteral("error"));
    EXPECT_EQ(panel.error(), QStringLiteral("Supabase client not configured"));

    // With the failure cleared and no code there is nothing left to show, so the block is "none"
    // and the button is offered.
    account.failure.reset();
    account.publish();
    EXPECT_EQ(panel.block(), QStringLiteral("none"));
    EXPECT_TRUE(panel.showsGenerateButton());
}

TEST_F(PairingPanelTest, WithoutABackendItSaysWhatToSetAndAsksForNoCode)
{
    // Both fields are set to show that the missing setup wins over the error. setupText() then
    // carries the account's own reason as well as what to set.
    account.unconfigured = QStringLiteral("VESTIBROOK_BACKEND_KEY is not a JWT.");
    account.failure = QStringLiteral("Supabase client not configured");
    panel.appear();
    EXPECT_EQ(account.requests, 0);
    EXPECT_EQ(panel.block(), QStringLiteral("unconfigured"));
    EXPECT_FALSE(panel.showsGenerateButton());
    EXPECT_TRUE(panel.setupText().contains(*account.unconfigured));
    EXPECT_TRUE(panel.setupText().contains(QStringLiteral("Set VESTIBROOK_BACKEND_URL")));

    // There is no publish() here or after the next changes, so these checks need the model to read
    // the account each time it is asked.
    account.paired = true;
    EXPECT_EQ(panel.block(), QStringLiteral("paired")) << "a pairing made earlier still shows";
    account.paired = false;
    account.unconfigured.reset();
    EXPECT_EQ(panel.setupText(), QString());
    EXPECT_TRUE(panel.showsGenerateButton());
}

TEST_F(PairingPanelTest, PairedRowsFallBackAndNameOnlyWhenItDiffers)
{
    account.paired = true;
    struct Case {
        std::optional<QString> device, email, name;
        const char* deviceText;
        const char* accountText;
        const char* accountNameText;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "Re-pair to detect mobile device", "Re-pair to load account details", ""},
        {"Phone", "a@b.c", "a@b.c", "Phone", "a@b.c", ""},
        {"Phone", "a@b.c", "Ann", "Phone", "a@b.c", "Ann"},
        {"Phone", std::nullopt, "Ann", "Phone", "Ann", ""},
    };
    for (const Case& c : cases) {
        account.device = c.device;
        account.email = c.email;
        account.name = c.name;
        EXPECT_EQ(panel.block(), QStringLiteral("paired"));
        EXPECT_EQ(panel.deviceText(), QLatin1String(c.deviceText));
        EXPECT_EQ(panel.accountText(), QLatin1String(c.accountText));
        EXPECT_EQ(panel.accountNameText(), QLatin1String(c.accountNameText));
    }
    EXPECT_FALSE(panel.showsGenerateButton());
    panel.appear();
    EXPECT_EQ(account.requests, 0);
}

TEST_F(PairingPanelTest, DisconnectAsksFirstAndAFailureKeepsThePairingWithItsError)
{
    account.paired = true;
    // Asking only raises the question; the count of 0 after cancelling shows that the account was
    // not told to disconnect.
    panel.askToDisconnect();
    EXPECT_TRUE(panel.showDisconnectConfirmation());
    panel.cancelDisconnect();
    EXPECT_FALSE(panel.showDisconnectConfirmation());
    EXPECT_EQ(account.disconnects, 0);
    EXPECT_FALSE(panel.disconnecting());

    panel.askToDisconnect();
    // Confirming closes the question at once, but disconnecting() stays true until the account
    // finishes.
    panel.confirmDisconnect();
    EXPECT_FALSE(panel.showDisconnectConfirmation());
    EXPECT_TRUE(panel.disconnecting());
    EXPECT_EQ(panel.disconnectTitle(), QStringLiteral("Disconnecting..."));
    // `paired` is left true, as when the backend could not be reached. The block therefore stays
    // "paired" instead of turning to "error", and the message is read through error().
    account.failure = QStringLiteral("Failed to disconnect this computer: offline");
    account.publish();
    account.finish();
    EXPECT_FALSE(panel.disconnecting());
    EXPECT_EQ(panel.block(), QStringLiteral("paired"));
    EXPECT_EQ(panel.error(), QStringLiteral("Failed to disconnect this computer: offline")) << "shown in the paired block";
    EXPECT_EQ(panel.disconnectTitle(), QStringLiteral("Disconnect this computer"));
}

