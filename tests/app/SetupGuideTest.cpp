// The set-up guide (supabase/README.md) followed against the backend stand-in: its loader applies
// the migrations and the signing secret, the built app starts with the two environment variables
// on a private X server, a user clicks through the first-run window to the pairing step, a phone
// reads the QR code off the screen and approves it with the official JavaScript client, and the
// app ends up paired with its device row kept alive by its heartbeat. The same holds on a desktop
// whose keyring never answers: the app pairs within a minute all the same.

#include "AppProcess.h"
#include "ScreenDriver.h"

#include "platform/Defaults.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/QrReader.h"
#include "support/SilentDBusService.h"
#include "support/TempHome.h"
#include "support/XvfbServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <iostream>

using namespace std::chrono_literals;

namespace {

/// The first pairing link the screen shows as a QR code.
std::optional<QString> pairingLinkOnScreen(const ScreenDriver& screen)
{
    const QStringList found = QrReader::decode(QrReader::asCameraSees(screen.capture()));
    return found.isEmpty() ? std::nullopt : std::optional(found.first());
}

/// Clicks the first-run window's primary button until the pairing step shows a code: "start" on
/// the welcome step, "continue" on the permissions step. Waits between clicks so that a step
/// that is still fading in is not skipped, and gives a loaded machine 90 s in all.
std::optional<QString> clickThroughToThePairingCode(const ScreenDriver& screen)
{
    std::optional<QString> link;
    for (int look = 0; look < 180 && !link; ++look) {
        processEventsFor(500ms);
        link = pairingLinkOnScreen(screen);
        if (link || look % 3 != 2)
            continue;
        if (const auto button = ScreenDriver::primaryButton(screen.capture()))
            screen.click(*button);
    }
    return link;
}

/// What the phone's approval printed, and whether it succeeded.
std::pair<bool, QString> phoneApproves(BackendStandin& standin, const QString& account, const QString& code)
{
    QProcess phone;
    phone.start(QStringLiteral(VESTIBROOK_NODE), {QStringLiteral(VESTIBROOK_PHONE_APPROVES), standin.url().toString(),
                                                  standin.anonKey(), standin.accountToken(account), code});
    const bool finished = phone.waitForFinished(30000);
    const QString output = QString::fromUtf8(phone.readAllStandardOutput() + phone.readAllStandardError());
    return {finished && phone.exitStatus() == QProcess::NormalExit && phone.exitCode() == 0, output};
}

enum class Keyring { answers, neverAnswers };

class SetupGuideTest : public ::testing::TestWithParam<Keyring> {};

TEST_P(SetupGuideTest, ThePairingStepShowsAQRCodeThatAPhonePairsWithWithinAMinute)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    BackendStandin& standin = BackendStandin::shared();
    TempHome home;
    XvfbServer server;
    ASSERT_TRUE(server.start(QStringLiteral("1280x800x24")));
    QHash<QString, QString> environment{{QStringLiteral("DISPLAY"), server.display()},
                                        {QStringLiteral("VESTIBROOK_BACKEND_URL"), standin.url().toString()},
                                        {QStringLiteral("VESTIBROOK_BACKEND_KEY"), standin.anonKey()}};
    SilentDBusService keyring;
    if (GetParam() == Keyring::neverAnswers) {
        ASSERT_TRUE(keyring.start());
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), keyring.address());
    }
    QElapsedTimer sinceStart;
    sinceStart.start();
    AppProcess app(home, environment);
    ASSERT_TRUE(app.waitForLineContaining(QStringLiteral("[Backend] Using ") + standin.url().toString()))
        << app.lines().join(u'\n').toStdString();

    const ScreenDriver screen(server.display());
    ASSERT_TRUE(screen.isConnected());
    const std::optional<QString> link = clickThroughToThePairingCode(screen);
    ASSERT_TRUE(link) << "no QR code on the pairing step\n" << app.lines().join(u'\n').toStdString();
    const auto code = QRegularExpression(QStringLiteral("/pair/(\\d{8})$")).match(*link);
    ASSERT_TRUE(code.hasMatch()) << link->toStdString();

    const auto requests = standin.service("GET", QStringLiteral("pairing_requests?short_code=eq.") + code.captured(1));
    ASSERT_EQ(requests.json.toArray().size(), 1) << "the code on the screen is the request's";
    const QString deviceId = requests.json[0][QStringLiteral("device_id")].toString();
    EXPECT_EQ(requests.json[0][QStringLiteral("status")].toString(), QStringLiteral("pending"));

    const QString account = uniqueId("acct-");
    const auto [approved, answer] = phoneApproves(standin, account, code.captured(1));
    ASSERT_TRUE(approved) << answer.toStdString();

    const QString appDefaults = home.path(QStringLiteral(".config/vestibrook/com.vestibrook.app.json"));
    EXPECT_TRUE(waitUntil([&] { return Defaults(appDefaults).string(QStringLiteral("vestibrook_paired_user_id")) == account; }, 20s))
        << "the app took the approval";
    std::cout << "paired " << sinceStart.elapsed() << " ms after the app started" << std::endl;
    EXPECT_LT(sinceStart.elapsed(), 60000);
    if (GetParam() == Keyring::neverAnswers) {
        EXPECT_TRUE(app.waitForLineContaining(QStringLiteral("[Keychain] The credential store did not answer"), 20s))
            << "the keyring was not the one asked";
        EXPECT_TRUE(waitUntil([&] { return QFile::exists(home.path(QStringLiteral(".vestibrook/.device_token"))); }, 10s))
            << "the token went to the private file";
    }
    const QString devicePath = QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(account, deviceId);
    EXPECT_TRUE(waitUntil(
        [&] {
            const QJsonArray rows = standin.service("GET", devicePath).json.toArray();
            return rows.size() == 1 && rows.at(0).toObject().value(QStringLiteral("last_seen_at")).isString();
        },
        30s))
        << "the device row exists and the paired app's heartbeat reached it";
}

INSTANTIATE_TEST_SUITE_P(Desktops, SetupGuideTest, ::testing::Values(Keyring::answers, Keyring::neverAnswers),
                         [](const auto& info) {
                             return info.param == Keyring::answers ? std::string("keyringAnswers")
                                                                   : std::string("keyringNeverAnswers");
                         });

}  // namespace
