// Draws every view with sample data on the display it is given and saves each as a PNG file in
// the folder named by its first argument, beside a JSON file of what the view shows (its texts
// and where they lie) and the layout faults found in its item tree. With "popover" as the
// second argument it draws only the status item's popover, named after the screen's size; with
// "answer" it answers a permission and a question from the app's compact island as a person
// would, and fails when either card cannot be reached inside the screen or the question's card
// does not say that no terminal took its answer; with "pin" it pins a project from the app's
// expanded island with no account paired.
#include "IslandModelStart.h"
#include "LayoutCheck.h"

#include "platform/TtyDevice.h"
#include "session/DoneTurnGate.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "support/FakeWorkspace.h"
#include "ui/CompactListPresenter.h"
#include "ui/DonePanelPresenter.h"
#include "ui/IslandActions.h"
#include "ui/IslandPresenter.h"
#include "ui/IslandWindowController.h"
#include "ui/IslandUsagePresenter.h"
#include "ui/OnboardingFlow.h"
#include "ui/OnboardingWindow.h"
#include "ui/ProjectGroups.h"
#include "ui/ProjectSessionsWindowCoordinator.h"
#include "ui/SessionListPresenter.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusItem.h"
#include "ui/StatusMenuPresenter.h"
#include "ui/StatusMenuViewModel.h"
#include "ui/UiQml.h"
#include "ui/UpdaterController.h"
#include "usage/AgentUsage.h"

#include "backend/BackendMirror.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Pasteboard.h"
#include "platform/Paths.h"
#include "services/SettingsManager.h"
#include "services/SoundPlayer.h"
#include "session/DisplayState.h"
#include "session/IslandViewModel.h"
#include "usage/ClaudePlanCache.h"
#include "usage/UsageDataProvider.h"
#include "usage/UsageSnapshotCoordinator.h"
#include "support/FakePairingAccount.h"
#include "support/FakeSystemSounds.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <cstdio>
#include <functional>

namespace {

// Claude has token counts and model tiers, Codex just a 30-day cost, so the cards draw both the
// token block and the cost block. Reset times are in seconds: 7980 is 2 h 13 min.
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

/// The island's model as the app makes it, over the agents' files and the usage `usage`
/// publishes; it plays no sound.
IslandViewModel islandModel(UsageDataProvider& usage)
{
    // Static, so it outlives the models made here, which share it. The model is built straight
    // into the caller's variable, without a copy or a move.
    static SoundPlayer silent(std::make_shared<FakeSystemSounds>(), false);
    return IslandViewModel(AccessibilityTrust::system(), TtyDevice::system(), std::make_shared<FakeWorkspace>(),
                           Clock::system(), SessionSources::standard(Clock::system()), usage, silent);
}

void settle(int milliseconds)
{
    // A nested event loop, not a sleep: timers, drawing and coroutines go on while the caller
    // waits.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Runs the loop until `done` holds or `milliseconds` have passed: a loaded machine draws late.
void settleUntil(int milliseconds, const std::function<bool()>& done)
{
    // The condition is tried before the first wait, so one that already holds costs no time, and
    // then about every 100 ms. Nothing tells the caller that time ran out; it has to look at the
    // state again.
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < milliseconds)
        settle(100);
}

/// Runs the loop until the model's passes over the home are over: samples put in before would be
/// replaced by what a late pass read there. A request within the throttle of the last pass runs
/// later, so it is over once no pass has run for longer than that.
void settleUntilRead(const IslandViewModel& island)
{
    // The throttle plus half a second of margin: a request held back by the throttle has begun its
    // pass by then and restarts the count.
    const qint64 quietFor = std::chrono::milliseconds(IslandViewModel::refreshThrottle).count() + 500;
    QElapsedTimer quiet;
    quiet.start();
    // The condition also keeps the watch: whenever a poll finds the first scan unfinished or a
    // pass running, the quiet time starts again from zero. After 30 seconds the wait ends even if
    // the model was never quiet.
    settleUntil(30000, [&] {
        if (!island.hasCompletedInitialScan() || island.refreshCoordinator().isRefreshing())
            quiet.restart();
        return quiet.elapsed() > quietFor;
    });
}

// Layout problems go to standard error and into the JSON file but do not make this false; a file
// that cannot be written does.
bool writeReport(const LayoutCheck::Report& report, const QString& imagePath)
{
    for (const QString& problem : report.problems)
        std::fprintf(stderr, "%s: %s\n", qPrintable(QFileInfo(imagePath).fileName()), qPrintable(problem));
    // completeBaseName drops just the last suffix, so "popover-1024x600.png" gets
    // "popover-1024x600.json" beside it.
    QFile file(QFileInfo(imagePath).path() + u'/' + QFileInfo(imagePath).completeBaseName() + QStringLiteral(".json"));
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(report.toJson()).toJson()) > 0;
}

// The picture is saved first; if that fails, no report is written and the result is false.
bool save(QQuickWindow& window, const QString& path)
{
    const bool saved = window.grabWindow().save(path) &&
                       writeReport(LayoutCheck::check(window.contentItem(), QRectF(QPointF(), window.size()), window.color()), path);
    std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

ConversationReader::ConversationInfo sampleSession(const QString& id, ConversationReader::SessionState state,
                                                   const QString& project, const QString& message)
{
    // Branch and user message are the same for all samples. lastModified stays unset, so a caller
    // whose view needs a time must stamp the session itself.
    ConversationReader::ConversationInfo c;
    c.sessionId = id;
    c.state = state;
    c.projectName = project;
    c.branchName = QStringLiteral("feature/login");
    c.lastAssistantMessage = message;
    c.lastUserMessage = QStringLiteral("make the login form remember the user");
    return c;
}

/// Three sessions of three projects: one at work, one waiting for a permission, one at rest.
QList<ConversationReader::ConversationInfo> sampleIslandSessions()
{
    using ConversationReader::SessionState;
    return {sampleSession(QStringLiteral("a"), SessionState::active, QStringLiteral("web-shop"),
                          QStringLiteral("Running the test suite after the form change.")),
            sampleSession(QStringLiteral("b"), SessionState::permission, QStringLiteral("api"), QString()),
            sampleSession(QStringLiteral("c"), SessionState::idle, QStringLiteral("docs"),
                          QStringLiteral("The guide now covers the new settings."))};
}

/// The popover as the app opens it, over the island's sessions: through the status item, its pointer anchor in the screen's
/// top-right corner where a tray sits, after the usage cards came in.
bool shootStatusMenu(const QDir& folder, UsageSnapshotCoordinator& snapshots)
{
    // Each of these is handed references to ones above it, so the order of declaration matters:
    // the presenter goes first and the provider last.
    UsageDataProvider provider(snapshots);
    IslandViewModel island = islandModel(provider);
    StatusMenuViewModel menu(island.agentStatus(), island.listSources(), provider, snapshots, Clock::system());
    island.sessionStore().setPublished(sampleIslandSessions());
    // An empty toggleIsland is enough for the popover to show its island row; without the action
    // the presenter leaves that row out.
    StatusMenuPresenter presenter(menu, island.display(), {.toggleIsland = [] {}}, false, UpdaterController::shared());

    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect trayIcon(screen->geometry().topRight() + QPoint(-40, 4), QSize(1, 1));
    // The popover anchors to the pointer, so the pointer has to be there before showPopover.
    QCursor::setPos(trayIcon.topLeft());
    const std::unique_ptr<StatusItem> item = StatusItem::create();
    item->setPopoverPlaceholder(QStringLiteral("Starting Vestibrook..."));
    item->setPopoverContent(UiQml::url(QStringLiteral("StatusMenuView.qml")),
                            {{QStringLiteral("menu"), QVariant::fromValue<QObject*>(&presenter)}});
    item->showPopover();
    // Time for the view to load, the usage to arrive and the popover to take its final size.
    settle(1500);
    QQuickWidget* content = nullptr;
    // The popover's window is found through Qt's list of top-level widgets: the first visible one
    // with a QQuickWidget inside. A visible window without one leaves content null and the search
    // goes on.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && !content)
            content = widget->findChild<QQuickWidget*>();
    // A missing root object means that the QML did not load, even though the widget is there.
    if (!content || !content->rootObject()) {
        std::fprintf(stderr, "the popover did not open\n");
        return false;
    }
    QWidget* popover = content->window();
    const QString path = folder.filePath(QStringLiteral("popover-%1x%2.png").arg(screen->size().width()).arg(screen->size().height()));
    // What the popover window leaves of its content: a view taller than its window is cut there.
    const QRect shown = content->rect().intersected(QRect(content->mapFrom(popover, QPoint()), popover->size()));
    LayoutCheck::Report report = LayoutCheck::check(content->rootObject(), shown, Qt::transparent);
    // This and the next two checks add to the report's problems; they do not change the result,
    // which depends on the files being written.
    if (!screen->availableGeometry().contains(popover->frameGeometry()))
        report.problems << QStringLiteral("the popover leaves the screen");
    if (popover->frameGeometry().intersects(trayIcon))
        report.problems << QStringLiteral("the popover covers the tray icon");
    const QImage image = popover->grab().toImage();
    // One pixel in from the edge: for a 300x400 picture the corners tested are those of (1, 1) to
    // (298, 398). The popover is rounded, so they must be fully transparent.
    const QRect inside = image.rect().adjusted(1, 1, -1, -1);
    for (const QPoint corner : {inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight()})
        if (qAlpha(image.pixel(corner)) != 0)
            report.problems << QStringLiteral("the popover's corner at %1,%2 is not clear").arg(corner.x()).arg(corner.y());
    const bool saved = image.save(path) && writeReport(report, path);
    std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

/// A view over its presenters, transparent as the island's windows are, saved once it settled.
bool shootView(const QString& file, const QVariantMap& properties, const QString& path)
{
    QQuickView view;
    UiQml::prepareEngine(*view.engine());
    view.setColor(QColor(40, 44, 52));  // a desktop behind the transparent island
    // Initial properties are applied while the root object is created, so they have to be set
    // before setSource, as does the preparation of the engine.
    view.setInitialProperties(properties);
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setSource(UiQml::url(file));
    // Without this a broken view would still be shown and saved as an empty picture; the QML
    // errors are printed instead.
    if (view.status() != QQuickView::Ready) {
        for (const auto& error : view.errors())
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        return false;
    }
    view.show();
    // Lets opening animations end before the picture is taken.
    settle(700);
    return save(view, path);
}

// The dedupKey is the tool's name, so a card's full id is the session and the tool, as in "b:Bash"
// in shootIsland. Two samples for the same session and tool would share that id.
PermissionInfo samplePending(const QString& session, const QString& tool, const QString& description)
{
    PermissionInfo p;
    p.sessionId = session;
    p.dedupKey = tool;
    p.tool = tool;
    p.description = description;
    p.options = {{QStringLiteral("1"), QStringLiteral("Yes")},
                 {QStringLiteral("2"), QStringLiteral("Yes, don't ask again")},
                 {QStringLiteral("3"), QStringLiteral("No")}};
    return p;
}

// Drops the request and its callback uncalled, so a decided card stays in its deciding state for
// as long as a picture needs.
struct NoDecisions final : PermissionDecisions {
    void submit(const PermissionInfo&, const QString&, std::function<void()>) override {}
};
// Likewise leaves the callback uncalled: an answer is reported neither as delivered nor as failed.
struct NoAnswers final : QuestionAnswering {
    void answer(const PermissionInfo&, const QString&, bool, std::function<void(bool)>) override {}
};

bool shootIsland(const QDir& folder, UsageSnapshotCoordinator& snapshots)
{
    using ConversationReader::SessionState;
    UsageDataProvider provider(snapshots);
    (void)provider.refreshUsage();
    // The refresh above was started and not awaited; this turn of the event loop lets it publish
    // before the island is made.
    settle(200);
    IslandViewModel island = islandModel(provider);
    // Declared before the presenter, which is handed references to both.
    NoDecisions decisions;
    NoAnswers answers;
    IslandPresenter presenter(island, decisions, answers);
    // A fixed plan name, so the picture does not depend on an account on this machine.
    ClaudePlanCache plans([] { return QStringLiteral("Max 5x"); });
    IslandUsagePresenter usage(island.sessionStore(), island.display(), provider, plans,
                               &IslandUsagePresenter::readDiskFacts);
    CompactListPresenter compact(island, presenter, Clock::system());
    BackendMirror mirror(BackendMirror::Environment{}, SettingsManager::shared(), nullptr);
    SessionListPresenter sessions(island, presenter, mirror, Clock::system());
    // The same presenters serve all the IslandView pictures below. shootView builds a fresh view
    // each time, so what changes between pictures is the model's state, which builds up step by
    // step.
    const QVariantMap islandViews{{QStringLiteral("island"), QVariant::fromValue<QObject*>(&presenter)},
                                  {QStringLiteral("usage"), QVariant::fromValue<QObject*>(&usage)},
                                  {QStringLiteral("compact"), QVariant::fromValue<QObject*>(&compact)},
                                  {QStringLiteral("sessions"), QVariant::fromValue<QObject*>(&sessions)}};
    // Opening the panel rereads the sessions from disk; let that pass end before the samples go in.
    island.setDisplayMode(DisplayMode::expanded);
    settleUntilRead(island);
    // Back to the collapsed form now that the disk pass is over; the samples go in after it and
    // stay.
    island.setDisplayMode(DisplayMode::minimal);
    island.sessionStore().setPublished(sampleIslandSessions());
    bool saved = shootView(QStringLiteral("IslandView.qml"), islandViews,
                           folder.filePath(QStringLiteral("island-collapsed.png")));
    // Goes with session "b", which the samples already show as waiting for a permission.
    island.permissionBoard().cards().append(samplePending(QStringLiteral("b"), QStringLiteral("Bash"),
                                                 QStringLiteral("npm run migrate -- --env staging")));
    saved &= shootView(QStringLiteral("IslandView.qml"), islandViews,
                       folder.filePath(QStringLiteral("island-permission.png")));
    island.setDisplayMode(DisplayMode::compact);
    saved &= shootView(QStringLiteral("IslandView.qml"), islandViews,
                       folder.filePath(QStringLiteral("island-compact.png")));
    // Shares its two helpers with the permission card; the question text, its own options and free
    // text are what make it a question card.
    PermissionInfo question = samplePending(QStringLiteral("c"), QStringLiteral("AskUserQuestion"), QString());
    question.question = QStringLiteral("Which section should the new settings go in?");
    question.options = {{QStringLiteral("1"), QStringLiteral("Getting started")},
                        {QStringLiteral("2"), QStringLiteral("Reference")}};
    question.allowsFreeText = true;
    island.permissionBoard().questions().setRows({question});
    island.setDisplayMode(DisplayMode::expanded);
    // Expanding rereads the sessions from disk once more, which may replace the samples. The list
    // is kept here and put back after three seconds, before the picture is taken.
    const QList<ConversationReader::ConversationInfo> shown = island.sessionStore().published();
    settle(3000);
    island.sessionStore().setPublished(shown);
    saved &= shootView(QStringLiteral("IslandView.qml"), islandViews,
                       folder.filePath(QStringLiteral("island-expanded.png")));
    // The decision never comes back here: the chosen option spins and the others dim.
    presenter.decide(QStringLiteral("b:Bash"), QStringLiteral("1"));
    saved &= shootView(QStringLiteral("IslandView.qml"), islandViews,
                       folder.filePath(QStringLiteral("island-expanded-deciding.png")));
    // Session "c" again, now completed and stamped with the present time, as sampleSession sets
    // none.
    ConversationReader::ConversationInfo finished = sampleSession(
        QStringLiteral("c"), SessionState::completed, QStringLiteral("docs"), QStringLiteral("The guide now covers the new settings."));
    finished.lastModified = QDateTime::currentDateTimeUtc();
    island.doneTurnGate().presentHighlight(finished);
    DonePanelPresenter done(island.doneCards(), [] { return 8.0; });
    saved &= shootView(QStringLiteral("DonePanel.qml"), {{QStringLiteral("done"), QVariant::fromValue<QObject*>(&done)}},
                       folder.filePath(QStringLiteral("island-done.png")));
    // The pictures were combined with &=, which does not short-circuit, so one failure does not
    // keep the later ones from being drawn.
    return saved;
}

// One submitted decision or answer: the dedupKey of its request and what was chosen.
struct RecordedChoice {
    QString request;
    QString choice;
};
// Keeps what the island submits, in order, and leaves the callback uncalled. The caller checks the
// size of the list too, so a click submitted twice is noticed.
struct RecordingDecisions final : PermissionDecisions {
    void submit(const PermissionInfo& request, const QString& optionKey, std::function<void()>) override
    {
        made << RecordedChoice{request.dedupKey, optionKey};
    }
    QList<RecordedChoice> made;
};
/// Finds no terminal for any session, so no answer is delivered.
struct RecordingAnswers final : QuestionAnswering {
    void answer(const PermissionInfo& question, const QString& answer, bool, std::function<void(bool)> finished) override
    {
        made << RecordedChoice{question.dedupKey, answer};
        // Called before answer returns. The false is what brings up the failure text that
        // answerFromCompactIsland looks for.
        finished(false);
    }
    QList<RecordedChoice> made;
};

/// The shown text item reading `text`, if any.
QQuickItem* shownText(QQuickItem* item, const QString& text)
{
    // An invisible item ends the search of its whole subtree, whereas one with zero opacity is
    // merely no match itself and its children are still searched.
    if (!item || !item->isVisible())
        return nullptr;
    // The text must match exactly and must not be empty: an item with no text property reads as an
    // empty string and would match. With several matches the first in depth-first order wins.
    if (item->property("text").toString() == text && item->opacity() > 0)
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = shownText(child, text))
            return found;
    return nullptr;
}

/// What of `item` can be seen, in screen coordinates: its frame cut by every clipping parent's.
QRectF seenPart(const QQuickWindow& window, const QQuickItem& item)
{
    // An item from y 580 to 600 in a list clipped at 590 keeps a height of 10; one scrolled out of
    // the list ends up empty.
    QRectF seen = item.mapRectToScene(item.boundingRect());
    for (const QQuickItem* parent = item.parentItem(); parent; parent = parent->parentItem())
        if (parent->clip())
            seen &= parent->mapRectToScene(parent->boundingRect());
    // Moved from the window's coordinates to the screen's, then cut by the window itself, so what
    // the window does not hold does not count as seen.
    return seen.translated(window.position()) & QRectF(window.geometry());
}

void clickAt(QQuickWindow& window, const QPointF& global, Qt::MouseButton button = Qt::LeftButton)
{
    // With the window at (400, 0), the screen point (500, 50) is (100, 50) inside it.
    const QPointF local = global - QPointF(window.position());
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // The release carries no pressed button, because that argument is the state after the
        // event. sendEvent delivers straight to the window, so the real pointer is not involved.
        QMouseEvent event(type, local, local, global, button, type == QEvent::MouseButtonPress ? button : Qt::NoButton,
                          Qt::NoModifier);
        QGuiApplication::sendEvent(&window, &event);
    }
    settle(300);
}

/// One notch of the wheel over the window's centre: down, or up when `notch` is negative.
void wheelAtCentre(QQuickWindow& window, int notch = 1)
{
    const QPointF local(window.width() / 2.0, window.height() / 2.0);
    // An angle of 120 is one standard wheel notch and a negative y scrolls down: notch 1 gives
    // -120, notch -1 gives +120.
    QWheelEvent wheel(local, local + QPointF(window.position()), QPoint(0, -40 * notch), QPoint(0, -120 * notch),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(&window, &wheel);
    settle(150);
}

/// The wheel over the island's overflowing list scrolls the list and leaves the window in place.
bool wheelScrollsTheList(QQuickWindow& window)
{
    // "mobile" is one of the busy sample projects. Its heading is measured before and after one
    // notch; if it is not shown, the check fails.
    const QQuickItem* header = shownText(window.contentItem(), QStringLiteral("mobile"));
    const QPoint position = window.position();
    const double top = header ? header->mapToScene(QPointF()).y() : 0;
    wheelAtCentre(window);
    // The heading must have moved up and the window must be where it was: a window that slid
    // instead of its list would also move the text on the screen.
    const bool scrolled = header && window.position() == position && header->mapToScene(QPointF()).y() < top;
    if (!scrolled)
        std::fprintf(stderr, "the wheel did not scroll the list in place\n");
    return scrolled;
}

/// Scrolls the island's list with the wheel, a notch at a time, until `text` is wholly in view
/// inside the screen; its centre then, or nothing (with the reason) when that never happens.
std::optional<QPointF> bringIntoView(QQuickWindow& window, const QString& text)
{
    const QRectF screen = window.screen()->availableGeometry();
    // Scrolls down only, at most 30 notches. Text above the current view is not reached, so
    // callers ask for things from top to bottom or scroll back up first.
    for (int notch = 0; notch < 30; ++notch) {
        // Looked up again after each notch, since a list may replace its items as it scrolls.
        QQuickItem* item = shownText(window.contentItem(), text);
        if (!item) {
            std::fprintf(stderr, "\"%s\" is not shown\n", qPrintable(text));
            return std::nullopt;
        }
        const QRectF whole = item->mapRectToScene(item->boundingRect()).translated(window.position());
        const QRectF seen = seenPart(window, *item);
        // Equal sizes mean that no clipping parent and no window edge cuts the item; the second
        // test keeps it within the part of the screen left free by panels.
        if (seen.size() == whole.size() && screen.contains(whole))
            return whole.center();
        wheelAtCentre(window);
    }
    std::fprintf(stderr, "\"%s\" never came wholly into view inside the screen\n", qPrintable(text));
    return std::nullopt;
}

// True means that the text was found and the click was sent, not that it had an effect; callers
// test the effect themselves.
bool click(QQuickWindow& window, const QString& text, Qt::MouseButton button = Qt::LeftButton)
{
    const std::optional<QPointF> at = bringIntoView(window, text);
    if (at)
        clickAt(window, *at, button);
    return at.has_value();
}

/// Where `text` is seen in the window, top to bottom: its scene y, or nothing when it is out of view.
std::optional<double> shownAt(QQuickWindow& window, const QString& text)
{
    const QQuickItem* item = shownText(window.contentItem(), text);
    // Partly in view is enough here, unlike in bringIntoView. The y is in the window's scene, so
    // two results can be compared for order.
    return item && !seenPart(window, *item).isEmpty() ? std::optional(item->mapToScene(QPointF()).y()) : std::nullopt;
}

/// Ten sessions of four projects at work; "b" waits for a permission and "f" for an answer.
QList<ConversationReader::ConversationInfo> busyIslandSessions()
{
    using ConversationReader::SessionState;
    QList<ConversationReader::ConversationInfo> sessions;
    const QStringList projects{QStringLiteral("web-shop"), QStringLiteral("api"), QStringLiteral("docs"),
                               QStringLiteral("mobile")};
    // The ids run from "a" to "j" and the projects repeat every four: "a", "e" and "i" are
    // web-shop, "b", "f" and "j" api, "c" and "g" docs, "d" and "h" mobile.
    for (int i = 0; i < 10; ++i) {
        const QString id(QChar(u'a' + i));
        auto c = sampleSession(id, id == u"b" ? SessionState::permission : SessionState::active, projects[i % 4],
                               QStringLiteral("Running the test suite after the form change."));
        c.lastModified = QDateTime::currentDateTimeUtc();
        sessions << c;
    }
    return sessions;
}

/// The app's island in its compact form over more busy sessions than the screen holds: its
/// permission card's "Yes" and its question's first option are clicked where they lie on the
/// screen, the list scrolled by the wheel to reach them, and each reaches its owner.
bool answerFromCompactIsland(const QDir& folder, UsageSnapshotCoordinator& snapshots)
{
    UsageDataProvider usage(snapshots);
    IslandViewModel island = islandModel(usage);
    // Made before the controller, which works with references to them, and read again after the
    // clicks.
    RecordingDecisions decisions;
    RecordingAnswers answers;
    BackendMirror mirror(BackendMirror::Environment{}, SettingsManager::shared(), nullptr);
    IslandWindowController controller(island, island.sessionStore(), island.doneCards(), {.decisions = decisions,
                                               .answering = answers,
                                               .usage = usage,
                                               .mirror = mirror,
                                               .doneDuration = [] { return 8.0; },
                                               .openSettings = [] {},
                                               .clock = Clock::system(),
                                               .claudePlanLookup = [] { return QStringLiteral("Max 5x"); }});
    // The order matters: the model is started, the form chosen and the window shown, then the disk
    // passes run out, and the samples go in last so that no pass replaces them.
    startModelWithIsland(controller, island);
    island.setDisplayMode(DisplayMode::compact);
    controller.show();
    settleUntilRead(island);
    island.sessionStore().setPublished(busyIslandSessions());
    island.permissionBoard().cards().append(samplePending(QStringLiteral("b"), QStringLiteral("Bash"),
                                                 QStringLiteral("npm run migrate -- --env staging")));
    PermissionInfo question = samplePending(QStringLiteral("f"), QStringLiteral("AskUserQuestion"), QString());
    question.question = QStringLiteral("Which section should the new settings go in?");
    question.options = {{QStringLiteral("1"), QStringLiteral("Getting started")},
                        {QStringLiteral("2"), QStringLiteral("Reference")}};
    question.allowsFreeText = true;
    island.permissionBoard().questions().setRows({question});
    settle(1500);
    QQuickWindow& window = *controller.window();
    const QSize size = window.screen()->size();
    bool saved = save(window, folder.filePath(QStringLiteral("island-answer-%1x%2.png").arg(size.width()).arg(size.height())));
    // Passes when exactly one decision was made and it carries option key "1", the key of "Yes" in
    // samplePending.
    const bool permission = click(window, QStringLiteral("Yes")) && decisions.made.size() == 1 &&
                            decisions.made.front().choice == QLatin1String("1");
    // The checks are stored one by one and joined at the end, so a failed one does not stop the
    // rest and each prints its own reason.
    const bool scrolls = wheelScrollsTheList(window);
    // Submit has to be reachable but is not pressed: choosing an option below already sends the
    // answer.
    const bool submitShown = bringIntoView(window, QStringLiteral("Submit")).has_value();
    // An option goes out in the form selectAnswer gives its key, so the record is compared with
    // that and not with a bare "1".
    const bool answered = click(window, QStringLiteral("Getting started")) && answers.made.size() == 1 &&
                          answers.made.front().choice == IslandPresenter::selectAnswer(QStringLiteral("1"));
    // No terminal took it: the card says so.
    const bool failureShown =
        bringIntoView(window, QStringLiteral("The answer did not reach the session's terminal. Try again, or answer there."))
            .has_value();
    // Taken after the answer failed, so this picture shows the card with its message.
    saved &= save(window, folder.filePath(QStringLiteral("island-answered-%1x%2.png").arg(size.width()).arg(size.height())));
    for (const RecordedChoice& made : decisions.made + answers.made)
        std::fprintf(stdout, "%s: %s\n", qPrintable(made.request), qPrintable(made.choice));
    return saved && permission && scrolls && submitShown && answered && failureShown;
}

/// The app's island expanded over sessions of three projects, with no account paired: the
/// menu of the resting project, listed last, pins it, after which that project comes first, its menu offers to
/// unpin it, and the settings a next run reads hold the pin.
bool pinFromExpandedIsland(const QDir& folder, UsageSnapshotCoordinator& snapshots)
{
    UsageDataProvider usage(snapshots);
    IslandViewModel island = islandModel(usage);
    // Held by pointer, as is the controller below, so that both can be destroyed before the
    // settings are read again at the end.
    auto uploader = std::make_unique<BackendMirror>(BackendMirror::Environment{}, SettingsManager::shared(), nullptr);
    // As the app does: the uploader's sets reach the model.
    QObject::connect(uploader.get(), &BackendMirror::pinnedProjectsChanged, &island,
                     [&] { island.display().setPinnedProjects(uploader->pinnedProjects()); });
    NoDecisions decisions;
    NoAnswers answers;
    auto controller = std::make_unique<IslandWindowController>(island, island.sessionStore(), island.doneCards(),
                                                               IslandWindowController::Services{
                                               .decisions = decisions,
                                               .answering = answers,
                                               .usage = usage,
                                               .mirror = *uploader,
                                               .doneDuration = [] { return 8.0; },
                                               .openSettings = [] {},
                                               .clock = Clock::system(),
                                               .claudePlanLookup = [] { return QStringLiteral("Max 5x"); }});
    startModelWithIsland(*controller, island);
    island.setDisplayMode(DisplayMode::expanded);
    controller->show();
    settleUntilRead(island);
    QList<ConversationReader::ConversationInfo> sessions = sampleIslandSessions();
    // The samples carry no time of their own, so they are stamped as just changed.
    for (ConversationReader::ConversationInfo& session : sessions)
        session.lastModified = QDateTime::currentDateTimeUtc();
    island.sessionStore().setPublished(sessions);
    settle(1500);
    QQuickWindow& window = *controller->window();
    const QSize size = window.screen()->size();
    const QString screen = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    const QString project = QStringLiteral("docs");
    // Waits up to ten seconds for the list to be drawn. If "docs" does not appear, nothing is
    // reported here, but the click on it below fails.
    settleUntil(10000, [&] { return shownText(window.contentItem(), project) != nullptr; });
    const std::optional<double> webShopAt = shownAt(window, QStringLiteral("web-shop"));
    const std::optional<double> projectAt = shownAt(window, project);
    // "web-shop" must be in view, and "docs" either lies lower or is still out of view below. With
    // web-shop at 60 and docs at 240 this holds.
    const bool wasLast = webShopAt && (!projectAt || *projectAt > *webShopAt);
    // The second half checks that the right click really opened a menu and that it offers to pin,
    // not to unpin.
    const bool menuOpened = click(window, project, Qt::RightButton) && shownText(window.contentItem(), QStringLiteral("Pin Project"));
    bool saved = save(window, folder.filePath(QStringLiteral("island-menu-%1.png").arg(screen)));
    // The click must reach the uploader, whose set is the one written to the settings.
    const bool pinned = click(window, QStringLiteral("Pin Project")) && uploader->pinnedProjects().contains(project);
    // Finding "docs" may have scrolled the list down, and click does not scroll up, so the list
    // goes back to its top before positions are compared.
    for (int notch = 0; notch < 15; ++notch)
        wheelAtCentre(window, -1);
    const std::optional<double> pinnedAt = shownAt(window, project);
    const std::optional<double> otherAt = shownAt(window, QStringLiteral("web-shop"));
    // The mirror image of wasLast: now "docs" must be in view, with "web-shop" lower or out of
    // view.
    const bool first = pinnedAt && (!otherAt || *pinnedAt < *otherAt);
    const bool flipped = click(window, project, Qt::RightButton) && shownText(window.contentItem(), QStringLiteral("Unpin Project"));
    saved &= save(window, folder.filePath(QStringLiteral("island-pinned-%1.png").arg(screen)));
    // The controller goes first because it holds a reference to the uploader. With both gone, the
    // new BackendMirror below can know the pin only from the settings.
    controller.reset();
    uploader.reset();
    const bool kept =
        BackendMirror(BackendMirror::Environment{}, SettingsManager::shared(), nullptr).pinnedProjects().contains(project);
    // Prints the steps as 0 or 1, so a failed run shows which of them broke.
    std::fprintf(stdout, "was last %d, menu %d, pinned %d, first %d, menu flipped %d, kept %d\n", wasLast, menuOpened,
                 pinned, first, flipped, kept);
    return saved && wasLast && menuOpened && pinned && first && flipped && kept;
}

/// A dozen sessions of two projects at work, waiting and resting, some with sub-agents.
QList<ConversationReader::ConversationInfo> sampleProjectSessions(const QDateTime& now)
{
    using ConversationReader::SessionState;
    // Six states and six prompts, taken by i % 6, so the twelve sessions go through each twice.
    const SessionState states[] = {SessionState::active,    SessionState::permission, SessionState::completed,
                                   SessionState::idle,      SessionState::completed,  SessionState::active};
    const char* prompts[] = {"add paging to the orders endpoint", "run the migration on staging",
                             "why does the cart lose items?",     "tidy the README",
                             "write tests for the tax rules",     "port the checkout form to the new API"};
    QList<ConversationReader::ConversationInfo> sessions;
    for (int i = 0; i < 12; ++i) {
        // The first seven sessions belong to web-shop and the last five to api. Sessions 0, 3, 6
        // and 9 have no assistant message.
        auto c = sampleSession(QStringLiteral("s%1").arg(i), states[i % 6], i < 7 ? QStringLiteral("web-shop") : QStringLiteral("api"),
                               i % 3 == 0 ? QString() : QStringLiteral("Paging now uses cursors; the old offsets still work."));
        c.lastUserMessage = QString::fromUtf8(prompts[i % 6]);
        // The ages grow with the square of i, so the list shows seconds, minutes and hours: 30 s
        // for i = 0, 840 s for i = 3, 10920 s, about three hours, for i = 11. The user's message
        // lies 170 s before that.
        c.lastModified = now.addSecs(-90 * i * i - 30);
        c.lastUserMessageTime = now.addSecs(-90 * i * i - 200);
        c.lastToolUse = i % 2 ? QStringLiteral("Bash") : QStringLiteral("Edit");
        if (i == 0)  // wider than any row: it ends in an ellipsis, not at the row's edge
            c.lastToolUse = QStringLiteral("mcp__github__create_pull_request_review_comment_with_suggested_changes_and_a_long_tail");
        c.branchName = i % 4 ? QStringLiteral("feature/paging-%1").arg(i) : QStringLiteral("main");
        // True for sessions 1, 6 and 11; the worktree name below is filled in for the others as
        // well.
        c.isWorktree = i % 5 == 1;
        c.worktreeName = QStringLiteral("paging");
        c.inputTokens = 12000 * (i + 1);
        c.outputTokens = 900 * (i + 2);
        c.modelName = i % 2 ? QStringLiteral("claude-sonnet-4-5-20250929") : QStringLiteral("claude-opus-4-1");
        c.thinkingEffort = QStringLiteral("high");
        // Set on every session, whatever its state, not just on those waiting for a permission.
        c.permissionTool = QStringLiteral("Bash");
        c.permissionDescription = QStringLiteral("npm run migrate -- --env staging");
        // Sessions 0 and 6 get three sub-agents: two still at work and a third that ended 30 s
        // ago, which matches the running count of 2 set below.
        if (i % 6 == 0) {
            for (int k = 0; k < 3; ++k)
                c.claudeSubAgents << ConversationReader::SubAgentInfo{QStringLiteral("Explore"), QStringLiteral("find the order queries"),
                                                                      k < 2, now.addSecs(-400 + 60 * k),
                                                                      k < 2 ? std::nullopt : std::optional(now.addSecs(-30)),
                                                                      4200 * (k + 1)};
            c.runningSubagentCount = 2;
        }
        sessions << c;
    }
    return sessions;
}

bool shootSessionLists(const QDir& folder, UsageSnapshotCoordinator& snapshots)
{
    UsageDataProvider usage(snapshots);
    IslandViewModel island = islandModel(usage);
    NoDecisions decisions;
    NoAnswers answers;
    IslandPresenter presenter(island, decisions, answers);
    const auto clock = Clock::system();
    // Made once and used twice: published to the island here and handed to the project window
    // further down, so both show the same sessions.
    const auto sessions = sampleProjectSessions(clock->now());
    island.sessionStore().setPublished(sessions);
    // Belongs to session "s3", which is idle and in web-shop.
    PermissionInfo question = samplePending(QStringLiteral("s3"), QStringLiteral("AskUserQuestion"), QString());
    question.question = QStringLiteral("Which section should the new settings go in?");
    question.options = {{QStringLiteral("1"), QStringLiteral("Getting started")}, {QStringLiteral("2"), QStringLiteral("Reference")}};
    island.permissionBoard().questions().setRows({question});
    // Pins the project that has the fewer and older sessions, so its place in the lists comes from
    // the pin.
    island.display().setPinnedProjects({QStringLiteral("api")});
    CompactListPresenter compact(island, presenter, clock);
    // Before the first scan ends: the shimmer sweeps the waiting text and the skeleton's shapes.
    IslandViewModel scanningModel = islandModel(usage);
    // This second model is not started and gets no sessions, so it stays in the state before its
    // first scan.
    IslandPresenter scanningIsland(scanningModel, decisions, answers);
    CompactListPresenter scanning(scanningModel, scanningIsland, clock);
    bool saved = shootView(QStringLiteral("CompactList.qml"), {{QStringLiteral("list"), QVariant::fromValue<QObject*>(&scanning)}},
                           folder.filePath(QStringLiteral("compact-list-scanning.png")));
    // The skeleton takes no presenter; a width is all it is given, and the window follows its root
    // object's size.
    saved &= shootView(QStringLiteral("LoadingSkeleton.qml"), {{QStringLiteral("width"), 480}},
                       folder.filePath(QStringLiteral("loading-skeleton.png")));
    saved &= shootView(QStringLiteral("CompactList.qml"), {{QStringLiteral("list"), QVariant::fromValue<QObject*>(&compact)}},
                           folder.filePath(QStringLiteral("compact-list.png")));
    BackendMirror mirror(BackendMirror::Environment{}, SettingsManager::shared(), nullptr);
    SessionListPresenter expanded(island, presenter, mirror, clock);
    saved &= shootView(QStringLiteral("SessionList.qml"),
                       {{QStringLiteral("list"), QVariant::fromValue<QObject*>(&expanded)}, {QStringLiteral("width"), 580}},
                       folder.filePath(QStringLiteral("session-list.png")));

    // The loader ignores what it is asked for and returns its own copy of the samples, so the
    // window reads nothing from disk.
    ProjectSessionsWindowCoordinator coordinator(clock, [sessions](const QString&, const QString&, const QDateTime&) {
        return sessions;
    });
    coordinator.showProjectSessionsWindow(ProjectGroups::allSessionsId, QStringLiteral("Older Sessions"), island);
    settle(1200);
    QQuickView* window = coordinator.window(ProjectGroups::allSessionsId);
    // The coordinator may have no window for this id, so the pointer is tested before it is used.
    return saved && window && save(*window, folder.filePath(QStringLiteral("project-sessions.png")));
}

bool shootSettings(const QDir& folder)
{
    // Declared before the controller, which is given a plain pointer to it and so must go first.
    BackendMirror uploader(BackendMirror::Environment{}, SettingsManager::shared(), nullptr);
    SettingsWindowController controller(SettingsManager::shared(), std::make_unique<WaitingPairingAccount>(),
                                        Pasteboard::system());
    controller.setUploader(&uploader);
    bool saved = true;
    for (SettingsTab tab : SettingsTabs::allCases) {
        controller.showSettings(tab);
        // Without a window there is nothing to draw, so the remaining tabs are given up as well.
        if (!controller.window())
            return false;
        settle(700);
        saved &= save(*controller.window(), folder.filePath(QStringLiteral("settings-%1.png").arg(SettingsTabs::rawValue(tab))));
    }
    return saved;
}

/// A few sessions of each agent in the home the tool was given, two of them fresh.
void writeSampleSessions()
{
    // Three Claude sessions in two projects, two Codex ones and one Gemini chat, at the places
    // under the home where those tools keep theirs.
    const QStringList files{".claude/projects/-home-ana-web-shop/a.jsonl", ".claude/projects/-home-ana-web-shop/b.jsonl",
                            ".claude/projects/-home-ana-api/c.jsonl",      ".codex/sessions/2026/03/01/rollout-1.jsonl",
                            ".codex/sessions/2026/03/02/rollout-2.jsonl",  ".gemini/tmp/abc/chats/session-1.json"};
    for (const QString& relative : files) {
        const QString path = Paths::home(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // The flush matters for the time set below: data still in the buffer would be written on
        // closing and make the file fresh again. A file that cannot be written is skipped.
        if (!file.open(QIODevice::WriteOnly) || file.write("{}\n") < 0 || !file.flush())
            continue;
        // "a.jsonl" and "rollout-2.jsonl" keep the present time; the other four are set two days
        // back.
        if (!relative.endsWith(QLatin1String("a.jsonl")) && !relative.endsWith(QLatin1String("rollout-2.jsonl")))
            file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-2), QFileDevice::FileModificationTime);
    }
}

/// Every step of the first-run window, full screen, as a person would walk through them.
bool shootOnboarding(const QDir& folder)
{
    // Written before the window exists, so its scan step finds them.
    writeSampleSessions();
    OnboardingWindow window(std::make_unique<WaitingPairingAccount>(), {}, [] {});
    if (!window.isLoaded())
        return false;
    window.bringToFront();
    OnboardingFlow& flow = window.flow();
    settle(4200);  // the characters gather over the first few seconds
    bool saved = save(window.view(), folder.filePath(QStringLiteral("onboarding-welcome.png")));
    // Each action leads on from the step before it, so the order is fixed. The name is that of the
    // step arrived at and goes into the picture's file name.
    const std::pair<std::function<void()>, const char*> steps[] = {
        {[&] { flow.heroStartAction(); }, "pairing"},
        {[&] { flow.continueToFeatures(); }, "features"},
        {[&] { flow.continueToScan(); }, "scan"},
    };
    for (const auto& [move, name] : steps) {
        move();
        settle(900);
        saved &= save(window.view(), folder.filePath(QStringLiteral("onboarding-%1.png").arg(QLatin1String(name))));
    }
    return saved;
}

}  // namespace

int main(int argc, char** argv)
{
    // A full QApplication, because the status item's popover is built of widgets and not of Qt
    // Quick windows alone.
    QApplication app(argc, argv);
    // Exit code 2 stands for a wrong call or a folder that cannot be made, 1 for a picture or
    // check that failed.
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: ui_screenshots <folder> [popover|answer|pin]\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // Creates the folder itself with its missing parents; a folder that already exists is fine.
    if (!folder.mkpath(QStringLiteral(".")))
        return 2;
    // The gathering is a coroutine lambda without captures, so nothing it needs can be gone when
    // it runs later. The coordinator is shared by all the shots below.
    UsageSnapshotCoordinator snapshots(
        []() -> QCoro::Task<UsageSnapshotCoordinator::Usage> { co_return sampleUsage(); }, Clock::system());
    if (argc == 3 && QLatin1String(argv[2]) == QLatin1String("answer"))
        return answerFromCompactIsland(folder, snapshots) ? 0 : 1;
    if (argc == 3 && QLatin1String(argv[2]) == QLatin1String("pin"))
        return pinFromExpandedIsland(folder, snapshots) ? 0 : 1;
    // Both the popover run and the full run come through here; with a second argument the program
    // ends after this picture.
    const bool menu = shootStatusMenu(folder, snapshots);
    if (argc == 3)
        return menu ? 0 : 1;
    const bool settings = shootSettings(folder);
    const bool island = shootIsland(folder, snapshots);
    const bool lists = shootSessionLists(folder, snapshots);
    // Comes last because it writes session files into the home, which the disk passes of the
    // earlier shots would otherwise find. The results are joined afterwards, so one failed group
    // does not keep the others from being drawn.
    const bool onboarding = shootOnboarding(folder);
    return menu && settings && island && lists && onboarding ? 0 : 1;
}
