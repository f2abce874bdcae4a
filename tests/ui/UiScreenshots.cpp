// Draws the status menu popover and the settings window with sample data on the display it is
// given and saves each as a PNG file in the folder named by its one argument.
#include "ui/PairingAccount.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusMenuPresenter.h"
#include "ui/StatusMenuViewModel.h"
#include "ui/UiQml.h"
#include "ui/UpdaterController.h"

#include "backend/SupabaseUploader.h"
#include "platform/Pasteboard.h"
#include "services/SettingsManager.h"
#include "session/IslandViewModel.h"
#include "usage/UsageDataProvider.h"
#include "usage/UsageSnapshotCoordinator.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace {

/// A pairing request waiting for the phone.
class WaitingAccount final : public PairingAccount {
public:
    bool isPaired() const override { return false; }
    std::optional<QString> pairingURL() const override { return QStringLiteral("https://pair.vestibrook.test/pair/04711235"); }
    std::optional<QString> shortCode() const override { return QStringLiteral("04711235"); }
    std::optional<QString> error() const override { return std::nullopt; }
    std::optional<QString> pairedDeviceName() const override { return std::nullopt; }
    std::optional<QString> pairedAccountEmail() const override { return std::nullopt; }
    std::optional<QString> pairedAccountName() const override { return std::nullopt; }
    QCoro::Task<> generatePairingRequest() override { co_return; }
    QCoro::Task<bool> disconnectMac() override { co_return false; }
};

UsageSnapshotCoordinator::Usage sampleUsage()
{
    AgentUsage claude;
    claude.agent = QStringLiteral("claude");
    claude.sessionPct = 34;
    claude.sessionResetIn = 7980;
    claude.weeklyPct = 81;
    claude.weeklyResetIn = 302400;
    claude.inputTokens = 123456;
    claude.outputTokens = 45678;
    claude.cacheTokens = 2345678;
    claude.estimatedCostToday = 4.21;
    claude.planName = QStringLiteral("Max");
    claude.modelTiers = {{QStringLiteral("opus"), 62, 0, std::nullopt}, {QStringLiteral("sonnet"), 18, 0, std::nullopt}};
    AgentUsage codex;
    codex.agent = QStringLiteral("codex");
    codex.sessionPct = 12;
    codex.sessionResetIn = 840;
    codex.weeklyPct = 55;
    codex.weeklyResetIn = 90061;
    codex.estimatedCost30d = 12.5;
    codex.planName = QStringLiteral("Plus");
    return {{QStringLiteral("claude"), claude}, {QStringLiteral("codex"), codex}};
}

void settle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

bool save(QQuickWindow& window, const QString& path)
{
    const bool saved = window.grabWindow().save(path);
    std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

bool shootStatusMenu(const QDir& folder)
{
    IslandViewModel island;
    UsageDataProvider provider;
    StatusMenuViewModel menu(island, provider, nullptr);
    StatusUpdate running{Agent::claude, QStringLiteral("s1"), AgentStatus::running, std::nullopt, std::nullopt, {}};
    island.applyStatusUpdate(running);
    StatusMenuPresenter presenter(menu, island, {.toggleIsland = [] {}}, false, UpdaterController::shared());

    QQuickView view;
    UiQml::prepareEngine(*view.engine());
    view.setInitialProperties({{QStringLiteral("menu"), QVariant::fromValue<QObject*>(&presenter)}});
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setSource(UiQml::url(QStringLiteral("StatusMenuView.qml")));
    if (view.status() != QQuickView::Ready) {
        for (const auto& error : view.errors())
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        return false;
    }
    view.show();
    settle(1500);
    return save(view, folder.filePath(QStringLiteral("popover.png")));
}

bool shootSettings(const QDir& folder)
{
    SupabaseUploader uploader(SupabaseUploader::Environment{}, nullptr);
    SettingsWindowController controller(SettingsManager::shared(), std::make_unique<WaitingAccount>(),
                                        Pasteboard::system());
    controller.setUploader(&uploader);
    bool saved = true;
    for (SettingsTab tab : SettingsTabs::allCases) {
        controller.showSettings(tab);
        if (!controller.window())
            return false;
        settle(700);
        saved &= save(*controller.window(), folder.filePath(QStringLiteral("settings-%1.png").arg(SettingsTabs::rawValue(tab))));
    }
    return saved;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_screenshots <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral(".")))
        return 2;
    UsageSnapshotCoordinator::shared().setGatherForTesting([]() -> QCoro::Task<UsageSnapshotCoordinator::Usage> {
        co_return sampleUsage();
    });
    const bool menu = shootStatusMenu(folder);
    const bool settings = shootSettings(folder);
    return menu && settings ? 0 : 1;
}
