// Opens the settings window beside an island at the top of the screen of the X server it is
// given and works it by keyboard and wheel as a person would: every tab from the sidebar, a
// number typed into a stepper and another turned by the wheel, the pairing tab's disconnect
// dialog, Esc and Ctrl+W. Saves a PNG file of each tab in the folder given and prints what it
// met as one JSON object on its last line, with every QML warning logged on the way.
#include "ui/SettingsWindowController.h"
#include "ui/SettingsWindowState.h"

#include "backend/BackendMirror.h"
#include "platform/Defaults.h"
#include "services/SettingsManager.h"
#include "services/SoundPlayer.h"

#include "RecordingAccount.h"

#include "support/FakeLoginItem.h"
#include "support/FakePasteboard.h"
#include "support/FakeSystemSounds.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <functional>

namespace {

QStringList qmlWarnings;

void recordWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && (message.contains(QLatin1String(".qml:")) ||
                                                    message.contains(QLatin1String("Error"))))
        qmlWarnings << message;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

QJsonObject rectJson(const QRectF& rect)
{
    return {{"x", rect.x()}, {"y", rect.y()}, {"width", rect.width()}, {"height", rect.height()}};
}

/// Whether `item` is `name` or lies inside it.
bool within(const QQuickItem* item, const QString& name)
{
    for (; item; item = item->parentItem())
        if (item->objectName() == name)
            return true;
    return false;
}

class Walk {
public:
    Walk(SettingsWindowController& controller, SettingsManager& settings, QDir shots)
        : m_controller(controller), m_settings(settings), m_shots(std::move(shots))
    {
    }

    /// Opens the window on `tab`; false when it did not come up active.
    bool open(SettingsTab tab)
    {
        m_controller.showSettings(tab);
        QQuickWindow* window = m_controller.window();
        return window && QTest::qWaitForWindowActive(window) && QTest::qWaitFor([window] {
                   return window->frameMargins().top() > 0;  // framed by the window manager
               });
    }

    QJsonObject placement() const
    {
        QQuickWindow* window = m_controller.window();
        QTest::qWait(200);  // a placement made once the frame was known has reached the server
        return {{"frame", rectJson(window->frameGeometry())},
                {"available", rectJson(window->screen()->availableGeometry())},
                {"titleBar", window->frameMargins().top()}};
    }

    /// Whether the sidebar holds the focus when the window opens, and the tabs Down and Up reach
    /// from there.
    QJsonObject sidebar()
    {
        QJsonArray down, up;
        const bool focused = within(window()->activeFocusItem(), QStringLiteral("sidebar"));
        for (int i = 0; i < 5; ++i) {
            key(Qt::Key_Down);
            down.append(selection());
            shoot(QStringLiteral("tab-") + selection());
        }
        for (int i = 0; i < 5; ++i) {
            key(Qt::Key_Up);
            up.append(selection());
        }
        return {{"focusedAtOpen", focused}, {"down", down}, {"up", up}};
    }

    /// Tabs from the sidebar into the session history stepper and types a number there.
    QJsonObject typeIntoStepper()
    {
        int tabs = 0;
        while (tabs < 10 && !within(window()->activeFocusItem(), QStringLiteral("sessionHistoryStepper"))) {
            key(Qt::Key_Tab);
            ++tabs;
        }
        key(Qt::Key_A, Qt::ControlModifier);
        for (char digit : {'3', '5'})
            QTest::keyClick(window(), digit);
        key(Qt::Key_Return);
        return {{"tabs", tabs},
                {"reached", within(window()->activeFocusItem(), QStringLiteral("sessionHistoryStepper"))},
                {"stored", m_settings.sessionHistoryCount()}};
    }

    /// Turns the turns stepper up by two notches of the wheel, then down by one.
    QJsonObject wheelStepper()
    {
        QQuickItem* stepper = itemWhere(window()->contentItem(), [](const QQuickItem& item) {
            return item.objectName() == QLatin1String("syncTurnsStepper");
        });
        if (!stepper)
            return {};
        const QPointF centre = stepper->mapToScene(QPointF(stepper->width() / 2, stepper->height() / 2));
        const int before = m_settings.syncTurns();
        for (int notches : {1, 1, -1}) {
            QWheelEvent event(centre, window()->mapToGlobal(centre), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QGuiApplication::sendEvent(window(), &event);
        }
        return {{"before", before}, {"after", m_settings.syncTurns()}};
    }

    /// Opens the disconnect dialog from the pairing tab and closes it, then the window, by Esc.
    QJsonObject disconnectDialog()
    {
        m_controller.showSettings(SettingsTab::pairing);
        QTest::qWait(100);
        QQuickItem* button = itemWhere(window()->contentItem(), [](const QQuickItem& item) {
            return item.inherits("QQuickAbstractButton") &&
                   item.property("text").toString() == QLatin1String("Disconnect this computer");
        });
        QObject* dialog = window()->findChild<QObject*>(QStringLiteral("disconnectConfirmation"));
        if (!button || !dialog)
            return {{"found", false}};
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        if (!QTest::qWaitFor([dialog] { return dialog->property("opened").toBool(); }))
            return {{"found", true}, {"opened", false}};
        const auto* box = dialog->property("background").value<QQuickItem*>();
        const QRectF shown = box ? box->mapRectToScene(QRectF(0, 0, box->width(), box->height())) : QRectF();
        const QPointF offset = shown.center() - QRectF(QPointF(), QSizeF(window()->size())).center();
        shoot(QStringLiteral("disconnect-dialog"));
        key(Qt::Key_Escape);
        const bool dialogClosed = QTest::qWaitFor([dialog] { return !dialog->property("visible").toBool(); });
        const bool windowStayed = m_controller.window() != nullptr;
        key(Qt::Key_Escape);
        return {{"found", true},
                {"opened", true},
                {"offsetX", offset.x()},
                {"offsetY", offset.y()},
                {"escapeClosedTheDialogOnly", dialogClosed && windowStayed},
                {"escapeClosedTheWindow", m_controller.window() == nullptr}};
    }

    bool closedByControlW()
    {
        key(Qt::Key_W, Qt::ControlModifier);
        return m_controller.window() == nullptr;
    }

private:
    QQuickWindow* window() const { return m_controller.window(); }

    QString selection() const { return SettingsTabs::rawValue(m_controller.windowState().selection()); }

    /// The first shown item under `item` (itself included) that `matches`.
    static QQuickItem* itemWhere(QQuickItem* item, const std::function<bool(const QQuickItem&)>& matches)
    {
        if (!item->isVisible())
            return nullptr;
        if (matches(*item))
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = itemWhere(child, matches))
                return found;
        return nullptr;
    }

    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        if (QQuickWindow* w = window())
            QTest::keyClick(w, key, modifiers);
        QTest::qWait(50);
    }

    void shoot(const QString& name)
    {
        QTest::qWait(150);
        window()->grabWindow().save(m_shots.filePath(
            QStringLiteral("settings-%1x%2-%3.png")
                .arg(window()->screen()->size().width())
                .arg(window()->screen()->size().height())
                .arg(name)));
    }

    SettingsWindowController& m_controller;
    SettingsManager& m_settings;
    QDir m_shots;
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings_walk <folder>\n");
        return 2;
    }
    const QDir shots(QString::fromLocal8Bit(argv[1]));
    if (!shots.mkpath(QStringLiteral(".")))
        return 2;
    qInstallMessageHandler(recordWarnings);

    SoundPlayer player{std::make_shared<FakeSystemSounds>(), true};
    SettingsManager settings{Defaults::suite(QStringLiteral("com.vestibrook.settings")),
                             std::make_shared<FakeLoginItem>(), player};
    BackendMirror uploader{BackendMirror::Environment{}, settings, nullptr};
    auto account = std::make_unique<RecordingAccount>();
    account->paired = true;
    account->device = QStringLiteral("Pixel of Dev");
    account->email = QStringLiteral("dev@example.com");
    SettingsWindowController controller(settings, std::move(account), std::make_shared<FakePasteboard>());
    controller.setUploader(&uploader);
    // The island collapsed at the top centre of the screen.
    controller.anchorProvider = [] {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        return std::optional<QRect>(QRect(screen.center().x() - 240, screen.top(), 480, 90));
    };

    Walk walk(controller, settings, shots);
    if (!walk.open(SettingsTab::general))
        return 1;
    QJsonObject report{{"placement", walk.placement()}, {"sidebar", walk.sidebar()}};
    report[QStringLiteral("typed")] = walk.typeIntoStepper();
    report[QStringLiteral("wheel")] = walk.wheelStepper();
    report[QStringLiteral("dialog")] = walk.disconnectDialog();
    report[QStringLiteral("controlWClosed")] = walk.open(SettingsTab::general) && walk.closedByControlW();
    report[QStringLiteral("warnings")] = QJsonArray::fromStringList(qmlWarnings);
    std::printf("%s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
    return 0;
}
