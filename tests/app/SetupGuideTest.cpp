// The set-up guide (supabase/README.md) followed against the backend stand-in, its shell blocks
// run as written with the stand-in's printed values put in: the stand-in applies the migrations
// and the signing secret, the built app starts with the guide's variables on a private X server,
// a user clicks through the first-run window to the pairing step, the code is read off the QR
// code on the screen, the guide's approval block plays the phone with a token made from the
// stand-in's JWT secret, and the app ends up paired with its device row kept alive by its
// heartbeat. The same holds on a desktop whose keyring never answers: the app pairs within a
// minute all the same.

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

/// The shell blocks (indented four spaces) of the guide's section on the local stand-in, as a
/// reader copies them.
QStringList standinSectionBlocks()
{
    QFile guide(QStringLiteral(VESTIBROOK_SOURCE_DIR "/supabase/README.md"));
    if (!guide.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(guide.readAll());
    const qsizetype section = text.indexOf(QLatin1String("### Trying the steps against the local stand-in"));
    if (section < 0)
        return {};
    QStringList blocks;
    QStringList block;
    for (const QString& line : text.mid(section).split(u'\n')) {
        if (line.startsWith(QLatin1String("    "))) {
            block << line.mid(4);
        } else if (!line.trimmed().isEmpty() && !block.isEmpty()) {
            blocks << block.join(u'\n');
            block.clear();
        }
    }
    if (!block.isEmpty())
        blocks << block.join(u'\n');
    return blocks;
}

QString blockContaining(const QStringList& blocks, const QString& text)
{
    for (const QString& block : blocks)
        if (block.contains(text))
            return block;
    return {};
}

/// Runs `script` with bash from the repository's root, where the guide's commands run; answers
/// whether it succeeded and what it printed.
std::pair<bool, QString> runAsReader(const QString& script)
{
    QProcess shell;
    shell.setWorkingDirectory(QStringLiteral(VESTIBROOK_SOURCE_DIR));
    shell.start(QStringLiteral("/bin/bash"), {QStringLiteral("-eu"), QStringLiteral("-c"), script});
    const bool finished = shell.waitForFinished(30000);
    const QString output = QString::fromUtf8(shell.readAllStandardOutput() + shell.readAllStandardError());
    return {finished && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0, output};
}

/// The guide's shell blocks for the stand-in, with the values it printed put where the guide says.
class GuideSteps {
public:
    explicit GuideSteps(const BackendStandin& standin)
    {
        const QStringList blocks = standinSectionBlocks();
        m_values = blockContaining(blocks, QStringLiteral("url='<url>'"))
                       .replace(QLatin1String("<url>"), standin.url().toString())
                       .replace(QLatin1String("<anonKey>"), standin.anonKey())
                       .replace(QLatin1String("<jwtSecret>"), standin.jwtSecret());
        m_start = blockContaining(blocks, QStringLiteral("tools/run.sh"));
        m_approval = blockContaining(blocks, QStringLiteral("approve_pairing"));
    }

    [[nodiscard]] bool isComplete() const
    {
        return !m_values.isEmpty() && !m_start.isEmpty() && m_approval.contains(QLatin1String("<the 8 digits>"));
    }

    /// The variables the guide starts the app with.
    [[nodiscard]] QHash<QString, QString> appEnvironment() const
    {
        QString start = m_start;
        const auto [ran, output] = runAsReader(m_values + u'\n' + start.replace(QLatin1String("tools/run.sh"), QLatin1String("env")));
        QHash<QString, QString> environment;
        for (const QString& line : output.split(u'\n'))
            if (ran && line.startsWith(QLatin1String("VESTIBROOK_")))
                environment.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
        return environment;
    }

    /// Runs the approval block for `code`: whether it succeeded and what it printed.
    [[nodiscard]] std::pair<bool, QString> approve(const QString& code) const
    {
        QString approval = m_approval;
        return runAsReader(m_values + u'\n' + approval.replace(QLatin1String("<the 8 digits>"), code));
    }

private:
    QString m_values;
    QString m_start;
    QString m_approval;
};

enum class Keyring { answers, neverAnswers };

class SetupGuideTest : public ::testing::TestWithParam<Keyring> {};

TEST_P(SetupGuideTest, ThePairingStepShowsAQRCodeThatAPhonePairsWithWithinAMinute)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    BackendStandin& standin = BackendStandin::shared();
    const GuideSteps guide(standin);
    ASSERT_TRUE(guide.isComplete()) << "the guide's stand-in section lost a step";
    QHash<QString, QString> environment = guide.appEnvironment();
    ASSERT_EQ(environment.value(QStringLiteral("VESTIBROOK_BACKEND_URL")), standin.url().toString());
    ASSERT_EQ(environment.value(QStringLiteral("VESTIBROOK_BACKEND_KEY")), standin.anonKey());
    TempHome home;
    XvfbServer server;
    ASSERT_TRUE(server.start(QStringLiteral("1280x800x24")));
    environment.insert(QStringLiteral("DISPLAY"), server.display());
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

    const auto [approved, answer] = guide.approve(code.captured(1));
    ASSERT_TRUE(approved) << answer.toStdString();

    const QString appDefaults = home.path(QStringLiteral(".config/vestibrook/com.vestibrook.app.json"));
    QString account;
    EXPECT_TRUE(waitUntil(
        [&] {
            account = Defaults(appDefaults, Defaults::writePrivately)
                          .string(QStringLiteral("vestibrook_paired_user_id"));
            return !account.isEmpty();
        },
        20s))
        << "the app took the approval";
    std::cout << "paired " << sinceStart.elapsed() << " ms after the app started" << std::endl;
    EXPECT_LT(sinceStart.elapsed(), 60000);
    if (GetParam() == Keyring::neverAnswers) {
        EXPECT_TRUE(app.waitForLineContaining(QStringLiteral("[Keychain] The credential store did not answer"), 20s))
            << "the keyring was not the one asked";
        EXPECT_TRUE(waitUntil([&] { return QFile::exists(home.path(QStringLiteral(".vestibrook/.device_token"))); }, 10s))
            << "the token went to the private file";
    }
    QFile backendLog(home.root() + QStringLiteral("/xdg-runtime/vestibrook/vestibrook-realtime.log"));
    const QString backendLine = QStringLiteral("[Backend] Using ") + standin.url().toString();
    EXPECT_TRUE(backendLog.open(QIODevice::ReadOnly) && QString::fromUtf8(backendLog.readAll()).contains(backendLine))
        << "the app's log names the backend, as the guide says";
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
