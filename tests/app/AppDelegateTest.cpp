/*
 * Exercises the app shell from launch to termination with fakes in place of the clock, power
 * assertions, notifications, AppleScript and tray. A fixture test stores its settings first,
 * builds the delegate over them, then turns the event loop until start-up has ended. After that it
 * acts through the delegate, its controller or the fakes, and checks the log, the fakes' records
 * and the stored defaults. The fake clock is shared by the sleep manager, the onboarding and the
 * delegate, so delays measured on it end when a test advances it. The two tests outside the
 * fixture cover the reads begun at launch and the delivery of Unix signals.
 */
#include "agents/EventWatcher.h"
#include "agents/JsonlWatcher.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/LaunchSessionRead.h"
#include "services/AppSignals.h"
#include "services/SleepManager.h"
#include "app/TerminationSignals.h"
#include "backend/AuthManager.h"
#include "backend/BackendConfig.h"
#include "backend/BackendMirror.h"
#include "platform/Defaults.h"
#include "session/DisplayState.h"
#include "session/IslandViewModel.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeAppleScriptRunner.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"
#include "support/FakePairingAccount.h"
#include "support/FakePasteboard.h"
#include "support/FakePowerAssertions.h"
#include "support/FakeStatusItem.h"
#include "support/FakeUsageSnapshot.h"
#include "support/FakeUserNotifications.h"
#include "support/FakeWorkspace.h"
#include "ui/StatusMenuPresenter.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "terminal/TerminalInputInjector.h"
#include "support/TestSettings.h"
#include "ui/InstallOnboardingController.h"
#include "ui/IslandWindowController.h"
#include "ui/OnboardingWindow.h"
#include "ui/SettingsWindowController.h"
#include "ui/SettingsWindowState.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickView>
#include <QThreadPool>

#include <atomic>
#include <csignal>
#include <mutex>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The launch reads this flag, so a test that wants a finished onboarding stores it before
// launch(). An unpaired computer that has a backend loses it again during start-up.
const QString kOnboardingFlag = QStringLiteral("installOnboardingCompleted.v1");

// Member order matters here: fields are built from top to bottom, and later ones take earlier
// ones. The sleep manager needs power and clock, the onboarding environment and the injector need
// workspace, and the settings window needs userSettings. A member moved above one it uses would be
// built from something not yet constructed.
class AppDelegateTest : public TempHomeTest {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakePowerAssertions> power = std::make_shared<FakePowerAssertions>();
    std::shared_ptr<FakeUserNotifications> notifications = std::make_shared<FakeUserNotifications>();
    // By default the script answers "Finder", which makes the permission probe succeed. A test
    // that wants another answer replaces this pointer before makeDelegate(), which hands the
    // current one to the delegate.
    std::shared_ptr<FakeAppleScriptRunner> appleScript =
        std::make_shared<FakeAppleScriptRunner>(AppleScriptResult{QStringLiteral("Finder"), std::nullopt});
    SleepManager sleepManager{power, clock};
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<InstallOnboardingController> onboarding;
    FakeUsageSnapshot usageSnapshot;
    FakeSecrets secrets;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    InstallOnboardingController::Environment onboardingEnvironment{
        .trust = std::make_shared<FakeAccessibilityTrust>(), .workspace = workspace, .clock = clock};
    TerminalInputInjector injector{TerminalInputInjector::Dependencies::system(workspace)};
    TestSettings userSettings;
    SettingsWindowController settingsWindow{userSettings.manager, std::make_unique<WaitingPairingAccount>(),
                                            std::make_shared<FakePasteboard>()};
    std::unique_ptr<AppDelegate> delegate;
    // Read when the delegate asks for its status item, not when the delegate is built. Clear it
    // before the item is set up to get a computer without a tray.
    bool trayAvailable = true;
    int statusItemsMade = 0;
    // Non-owning. The item belongs to whoever called the factory in makeDelegate(), so this is
    // null until the first item is made and must not be used once its owner has let it go.
    FakeStatusItem* statusItem = nullptr;
    LogCapture log;

    void TearDown() override
    {
        // The delegate goes before the wait, so that work it or its controller queued up to the
        // very end is also waited for. The other way round, a task queued after the wait could
        // still be running while the fixture's members are destroyed.
        delegate.reset();
        // Pool work of the controller's reads the injector, which goes with the fixture.
        QThreadPool::globalInstance()->waitForDone();
    }

    // Builds the delegate over the pairing state stored so far; `backend`: a backend is set
    // (a loopback address nothing answers), so this computer could pair.
    void makeDelegate(bool backend = false, std::optional<LaunchSessionRead::Reads> launchSessions = std::nullopt)
    {
        // A delegate made before goes first: it lets go of the onboarding replaced below.
        delegate.reset();
        AuthManager::Environment backendEnvironment;
        if (backend) {
            backendEnvironment.baseAddress = QStringLiteral("http://127.0.0.1:9");
            backendEnvironment.publicKey = QStringLiteral("anon");
        }
        auth = backend ? std::make_unique<AuthManager>(backendEnvironment, nullptr) : std::make_unique<AuthManager>();
        // The onboarding is built on the AuthManager made just above, so both are made anew for a
        // new delegate. The environment is taken as it stands now, which is why a test that sets
        // makeWindow does so before calling makeDelegate().
        onboarding = std::make_unique<InstallOnboardingController>(*auth, onboardingEnvironment);
        ShellEnvironment environment{.makeStatusItem =
                                         [this] {
                                             // This runs when the delegate asks for an item. The
                                             // count lets a test notice a second item, and the raw
                                             // pointer is taken while the item is still held here,
                                             // before ownership passes to the caller.
                                             ++statusItemsMade;
                                             auto item = std::make_unique<FakeStatusItem>(trayAvailable);
                                             statusItem = item.get();
                                             return item;
                                         },
                                     .appleScript = appleScript,
                                     .clock = clock,
                                     .services = {.auth = *auth,
                                                  .onboarding = *onboarding,
                                                  .sleepManager = sleepManager,
                                                  .secrets = secrets.vault,
                                                  .injector = injector,
                                                  .workspace = workspace,
                                                  .gatherUsage = usageSnapshot.gather()},
                                     .settingsWindow = settingsWindow,
                                     .notifications = notifications,
                                     .launchSessions = std::move(launchSessions)};
        delegate = std::make_unique<AppDelegate>(std::move(environment));
    }

    // Runs the launch and the main loop until the start-up sequence has ended.
    void launch()
    {
        // Only the first part of the launch happens inside this call. The controller is created on
        // a later turn of the event loop, so the wait below must turn the loop before there is
        // anything to look at.
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->controller(), nullptr);  // the controller comes on the next turn
        bool watcherDelayPassed = false;
        // The condition is evaluated repeatedly and also drives the launch forward: once the usage
        // sync runs, it advances the fake clock so that the transcript watcher's delay can end.
        // The wait is over when that watcher is watching and the probe has reported.
        ASSERT_TRUE(waitUntil([this, &watcherDelayPassed] {
            AppController* controller = delegate->controller();
            if (!controller)
                return false;
            // The transcript watcher's delay is armed with the socket start; the start-up task,
            // queued after it, ends by starting the usage sync.
            if (!watcherDelayPassed && controller->isUsageSyncRunning()) {
                // The flag limits the advance to one. Without it, every further poll would push
                // the fake time on by another delay, and tests would start from a time that
                // depends on how often the condition was polled.
                watcherDelayPassed = true;
                clock->advance(AppController::jsonlWatcherStartDelay);
            }
            // The probe logs from another thread and may finish after the rest of the start-up.
            // Success and failure lines both contain "probe", so either ends the wait; with no
            // script runner available no such line comes, and waiting for it would time out.
            const bool probeDone = !appleScript->isAvailable() || log.contains(QStringLiteral("probe"));
            return controller->jsonlWatcher().isWatching() && probeDone;
        }));
    }

    // The shell's own lines, without the probe (it runs on another thread) and the uploader's.
    QStringList launchLines() const
    {
        QStringList lines;
        // Log order is kept. Of the hook installer's lines only the one exact text passes, while
        // the shell's lines pass by prefix. For example, "[Vestibrook] bootstrapServices" stays,
        // "[Vestibrook] System Events permission probe succeeded" is dropped for the word "probe",
        // and "[Refresh]" lines do not match at all.
        for (const QString& line : log.lines())
            if ((line.startsWith(QLatin1String("[Vestibrook]")) ||
                 line == QLatin1String("[HookInstaller] Hook registration complete")) &&
                !line.contains(QLatin1String("probe")) && !line.contains(QLatin1String("SupabaseUploader.init")))
                lines << line;
        return lines;
    }

    // Call this before makeDelegate(), which builds the AuthManager that has to find the pairing.
    // The key is the same one that must be gone after unpairing.
    void storePairing() { Defaults::standard()->set(QStringLiteral("vestibrook_paired_user_id"), QStringLiteral("user-1")); }
};

// The whole list is compared, so a line that is added, missing or moved fails the test. A new
// start-up message with the shell's prefix has to be entered here at its place, unless
// launchLines() filters it out.
TEST_F(AppDelegateTest, LaunchLogsTheStartUpSequenceInOrder)
{
    makeDelegate();
    launch();
    EXPECT_EQ(launchLines(), (QStringList{
                                 "[Vestibrook] applicationDidFinishLaunching",
                                 "[Vestibrook] setupStatusItem",
                                 "[Vestibrook] statusItem.button available",
                                 "[Vestibrook] bootstrapController",
                                 "[Vestibrook] bootstrapServices creating uploader",
                                 "[Vestibrook] bootstrapServices uploader created",
                                 "[Vestibrook] AppController.init begin",
                                 "[HookInstaller] Hook registration complete",
                                 "[Vestibrook] AppController.init hook installer done",
                                 "[Vestibrook] AppController.init wire done",
                                 "[Vestibrook] AppController.init onboarding observer done",
                                 "[Vestibrook] AppController.init onboardingDone=false",
                                 "[Vestibrook] AppController.init end",
                                 "[Vestibrook] AppController.init scheduling bootstrapServices",
                                 "[Vestibrook] bootstrapServices",
                                 "[Vestibrook] bootstrapServices uploader assigned",
                                 "[Vestibrook] bootstrapServices uploader configured",
                                 "[Vestibrook] bootstrapServices starting processMonitor",
                                 "[Vestibrook] bootstrapServices processMonitor started",
                                 "[Vestibrook] bootstrapServices starting eventWatcher",
                                 "[Vestibrook] bootstrapServices eventWatcher started",
                                 "[Vestibrook] bootstrapServices startup task begin",
                                 "[Vestibrook] bootstrapServices startup task end",
                                 "[Vestibrook] bootstrapServices starting jsonlWatcher",
                                 "[Vestibrook] bootstrapServices jsonlWatcher started",
                             }));
    // This line depends on whether the build has a backend configured. launchLines() leaves it out
    // so that the list above holds in both cases, and it is checked here on its own.
    if (!BackendConfig::isBackendConfigured()) {
        EXPECT_TRUE(log.contains(QStringLiteral("[Vestibrook] SupabaseUploader.init skipped: config missing")));
    }
    EXPECT_TRUE(log.contains(QStringLiteral("[Vestibrook] System Events permission probe succeeded")));
    // Comparing the full list of scripts also shows that the probe ran exactly once and that the
    // launch ran no other script.
    EXPECT_EQ(appleScript->sources(),
              (QStringList{QStringLiteral("tell application \"System Events\" to return name of first process")}));

    AppController* controller = delegate->controller();
    ASSERT_NE(controller, nullptr);
    ASSERT_NE(controller->uploader(), nullptr);
    // Not paired: the usage sync starts at once, without the heartbeat check.
    EXPECT_TRUE(controller->isUsageSyncRunning());
    EXPECT_TRUE(controller->isScreenPollRunning());
    EXPECT_FALSE(log.contains(QStringLiteral("checking heartbeat row")));
    EXPECT_EQ(statusItem->contentSource.fileName(), QStringLiteral("StatusMenuView.qml")) << "start-up is over";
    // The menu reaches the QML content as a property named "menu". Comparing the pointers shows
    // that the view works on the delegate's own menu object and not on a second one.
    EXPECT_EQ(statusItem->contentProperties.value(QStringLiteral("menu")).value<QObject*>(),
              static_cast<QObject*>(delegate->statusMenu()));
    EXPECT_FALSE(delegate->statusMenu()->showsHooksWarning());
    EXPECT_TRUE(notifications->delivered.isEmpty());
    EXPECT_EQ(statusItem->title, QString());
}

TEST_F(AppDelegateTest, PopoverSaysStartingUntilTheMenuReplacesItWhichWarnsWhenHooksCannotReachTheApp)
{
    // Runtime folders open to others are refused, the shared one and the cache fallback alike,
    // which leaves the hook socket closed; the menu and a notice say so.
    const QString runtimeDir = tempHome.temp() + QStringLiteral("/vestibrook-") + QString::number(::getuid());
    // Both folders have to be refused, since a usable fallback would let the socket open after
    // all. The permissions come to 0705: everything for the owner, read and enter for others. They
    // are set before the launch because the socket is opened during it.
    for (const QString& refused : {runtimeDir, tempHome.path(QStringLiteral(".cache/vestibrook"))}) {
        ASSERT_TRUE(QDir().mkpath(refused));
        QFile::setPermissions(refused, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    }
    makeDelegate();
    // The item is set up by hand, ahead of launch(), so that the popover can be seen in the state
    // it has before start-up puts the menu in its place.
    delegate->setupStatusItem();
    EXPECT_EQ(statusItem->placeholder, QStringLiteral("Starting Vestibrook..."));
    launch();
    ASSERT_FALSE(delegate->controller()->eventWatcher().isListening());
    EXPECT_TRUE(delegate->statusMenu()->showsHooksWarning());
    ASSERT_EQ(notifications->delivered.size(), 1);
    EXPECT_EQ(notifications->delivered[0].title, QStringLiteral("Agent hooks cannot reach Vestibrook"));
    // The body has to name the folder together with the reason for the refusal. Only the shared
    // folder's text is looked for, so what is said about the fallback is left open.
    EXPECT_TRUE(notifications->delivered[0].body.contains(runtimeDir + QStringLiteral(": accessible to other users")))
        << notifications->delivered[0].body.toStdString();
}

TEST_F(AppDelegateTest, RepeatedLaunchStepsMakeNoSecondControllerOrStatusItem)
{
    makeDelegate();
    launch();
    AppController* controller = delegate->controller();
    BackendMirror* uploader = controller->uploader();

    delegate->applicationDidFinishLaunching();
    delegate->bootstrapController();
    controller->bootstrapServices();
    // Controller creation is deferred to a later turn of the loop, so a wrongly made second
    // controller would not show right after the calls. The loop runs for a while before the
    // pointers and the count are compared.
    processEventsFor(300ms);

    EXPECT_EQ(delegate->controller(), controller);
    EXPECT_EQ(controller->uploader(), uploader);
    EXPECT_EQ(statusItemsMade, 1);
}

TEST_F(AppDelegateTest, PairedMacWithFinishedOnboardingShowsTheIslandBeforeTheServicesStart)
{
    // Pairing and flag are both in place before the delegate is built. With only the flag and a
    // backend, the launch would drop the flag and show no island.
    storePairing();
    Defaults::standard()->set(kOnboardingFlag, true);
    makeDelegate();
    launch();

    const QStringList lines = launchLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Vestibrook] AppController.init onboardingDone=true")));
    const qsizetype island = lines.indexOf(QStringLiteral("[Vestibrook] showIslandAndRefresh begin"));
    // indexOf() returns -1 for a line that is not there, and -1 would pass the "less than" check
    // below. This check makes sure that the island line was really logged.
    ASSERT_GE(island, 0);
    EXPECT_LT(island, lines.indexOf(QStringLiteral("[Vestibrook] AppController.init scheduling bootstrapServices")));
    // Takes the "startup task begin" line and the four after it. When paired, the heartbeat check
    // and the user id update come between begin and end; in the unpaired launch the two lines
    // follow each other directly.
    const QStringList startup = lines.mid(lines.indexOf(QStringLiteral("[Vestibrook] bootstrapServices startup task begin")), 5);
    EXPECT_EQ(startup, (QStringList{
                           "[Vestibrook] bootstrapServices startup task begin",
                           "[Vestibrook] bootstrapServices checking heartbeat row",
                           "[Vestibrook] bootstrapServices heartbeat row check done",
                           "[Vestibrook] bootstrapServices updating userId after pairing",
                           "[Vestibrook] bootstrapServices startup task end",
                       }));
    EXPECT_EQ(delegate->controller()->uploader()->cachedUserId(), QStringLiteral("user-1"));
    EXPECT_TRUE(delegate->controller()->isUsageSyncRunning());
    EXPECT_TRUE(Defaults::standard()->boolValue(kOnboardingFlag));
}

// Sessions that are nowhere on disk: only the launch's reads can have listed them.
ConversationReader::ConversationInfo launchOnlySession(const QString& id, const QDateTime& modified)
{
    return {.projectName = QStringLiteral("project"),
            .projectPath = QStringLiteral("/home/dev/project"),
            .sessionFile = QStringLiteral("/home/dev/.claude/projects/-home-dev-project/%1.jsonl").arg(id),
            .sessionId = id,
            .lastModified = modified};
}

TEST_F(AppDelegateTest, TheFirstListsShowWhatTheLaunchsReadsFoundTheNewestFirst)
{
    storePairing();
    Defaults::standard()->set(kOnboardingFlag, true);
    const QDateTime modified = clock->now();
    // Makes a read that returns one session for each id. The ids and the time are captured by
    // value, because the read is called later, after the arguments it was made from are gone.
    const auto launchRead = [modified](QStringList ids) {
        return [modified, ids] {
            QList<ConversationReader::ConversationInfo> sessions;
            for (const QString& id : ids)
                sessions << launchOnlySession(id, modified);
            return sessions;
        };
    };
    // The two lists differ in length so that the log can tell them apart: the newest-only read
    // gives 1 session, the complete one 2. The reads start here, before launch(), as a real start
    // would have them under way before the controller exists.
    makeDelegate(false, LaunchSessionRead::start({.newest = launchRead({QStringLiteral("newest")}),
                                                  .recent = launchRead({QStringLiteral("newest"), QStringLiteral("older")})}));
    launch();

    const auto refreshLines = [this] { return log.lines().filter(QStringLiteral("[Refresh]")); };
    // Waiting for both lines first makes the order check meaningful: the short list must be
    // reported before the complete one.
    ASSERT_TRUE(waitUntil([&] { return refreshLines().size() == 2; })) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(refreshLines()[0].startsWith(QStringLiteral("[Refresh] newest sessions list ready: 1 sessions")));
    EXPECT_TRUE(refreshLines()[1].startsWith(QStringLiteral("[Refresh] first complete list ready: 2 sessions")));
}

TEST(LaunchSessionReadTest, ReadsBothFromTheStartTheNewestFirstAnswersEachOnceWithThatAndThenReadsAgain)
{
    std::mutex mutex;
    QStringList reads;
    // The session id carries the number of reads made so far, including this one, so an answer
    // tells which read produced it. The first two reads give "newest1" and "recent2"; later ones
    // count on from 3. The mutex is needed because the reads run on another thread than the test,
    // which looks at the same list.
    const auto reading = [&](const QString& what) {
        return [&, what] {
            const std::lock_guard lock(mutex);
            reads << what;
            return QList{ConversationReader::ConversationInfo{.sessionId = what + QString::number(reads.size())}};
        };
    };
    const LaunchSessionRead::Reads read = LaunchSessionRead::start({.newest = reading("newest"), .recent = reading("recent")});
    const auto readsSoFar = [&] {
        const std::lock_guard lock(mutex);
        return reads;
    };
    ASSERT_TRUE(waitUntil([&] { return readsSoFar().size() == 2; })) << "the reads start before anyone asks";
    EXPECT_EQ(readsSoFar(), (QStringList{"newest", "recent"}));

    // The stored answers are handed out in the opposite order to the reading, which shows that
    // each belongs to its own kind. The count stays at 2 because nothing is read again for them.
    // value(0) gives an empty session for an empty list, so a missing answer fails the comparison
    // and does not crash.
    EXPECT_EQ(read.recent().value(0).sessionId, QStringLiteral("recent2"));
    EXPECT_EQ(read.newest().value(0).sessionId, QStringLiteral("newest1"));
    EXPECT_EQ(readsSoFar().size(), 2);
    // The stored answer is used up, so this call reads afresh as number 3, and the next one as
    // number 4. Later callers thus get current data, not what was found at launch.
    EXPECT_EQ(read.newest().value(0).sessionId, QStringLiteral("newest3"));
    EXPECT_EQ(read.recent().value(0).sessionId, QStringLiteral("recent4"));
}

TEST_F(AppDelegateTest, UnpairedMacLosesTheOnboardingFlagAndShowsNoIsland)
{
    Defaults::standard()->set(kOnboardingFlag, true);
    // With a backend set, this computer could pair but has not, and then a flag left from earlier
    // does not count as a finished onboarding.
    makeDelegate(true);
    launch();
    EXPECT_FALSE(Defaults::standard()->contains(kOnboardingFlag));
    // Bringing the island up refreshes it, so the absence of any refresh time stands for an island
    // that was never brought up.
    const IslandViewModel& island = delegate->controller()->islandViewModel();
    EXPECT_FALSE(island.refreshCoordinator().lastRefresh().has_value()) << "the island was not brought up";

    // Finishing the onboarding sets the flag and brings the island up.
    onboarding->completeInstallOnboarding();
    EXPECT_TRUE(Defaults::standard()->boolValue(kOnboardingFlag));
    // The fake clock stands still between the call and this line, so the times can be compared
    // exactly. The refresh also has to have happened within the call, as the loop is not turned in
    // between.
    EXPECT_EQ(island.refreshCoordinator().lastRefresh(), clock->now());
}

// The key is "style|state", and an image is drawn when that key changes. Changes that follow a
// drawing too closely are held back by a throttle on the fake clock, so the test controls when
// they come out.
TEST_F(AppDelegateTest, StatusIconIsRedrawnOnlyWhenStyleOrStateChanges)
{
    makeDelegate();
    launch();
    IslandViewModel& model = delegate->controller()->islandViewModel();
    // The idle cat at setup, then the first update after binding always draws.
    ASSERT_EQ(statusItem->images.size(), 2);
    EXPECT_EQ(delegate->lastStatusIconKey(), QStringLiteral("cat|idle"));
    EXPECT_FALSE(statusItem->images.first().isNull());

    // The advance takes the throttle out of play. If the image count still stays at 2, it is
    // because pinned projects are no part of the key and not because a drawing is waiting.
    clock->advance(1s);
    model.display().setPinnedProjects({QStringLiteral("alpha")});
    processEventsFor(20ms);
    EXPECT_EQ(statusItem->images.size(), 2);

    // Within the throttle the change waits; the latest style is drawn once the interval ends.
    model.display().setCharacterStyle(CharacterStyle::octopus);
    model.display().setCharacterStyle(CharacterStyle::ghost);
    processEventsFor(20ms);
    EXPECT_EQ(statusItem->images.size(), 2);
    clock->advance(200ms);
    processEventsFor(20ms);
    // Two style changes give one image: the count goes from 2 to 3 and the key is the ghost's. The
    // octopus was replaced while it waited and was never drawn.
    EXPECT_EQ(statusItem->images.size(), 3);
    EXPECT_EQ(delegate->lastStatusIconKey(), QStringLiteral("ghost|idle"));

    // A running session changes the state; a second one leaves it, so nothing is drawn.
    auto active = [](const QString& project) {
        ConversationReader::ConversationInfo info;
        info.projectName = project;
        info.sessionId = project + QStringLiteral("-session");
        info.state = ConversationReader::SessionState::active;
        return info;
    };
    // Advancing before the change lets the interval since the ghost drawing run out, so the new
    // state is drawn without a further advance.
    clock->advance(200ms);
    model.sessionStore().setPublished({active(QStringLiteral("a"))});
    processEventsFor(20ms);
    EXPECT_EQ(delegate->lastStatusIconKey(), QStringLiteral("ghost|running"));
    EXPECT_EQ(statusItem->images.size(), 4);
    model.sessionStore().setPublished({active(QStringLiteral("a")), active(QStringLiteral("b"))});
    // Here the advance comes after the change, so a redraw held back by the throttle would come
    // out now. The count stays at 4 because one running session and two give the same state.
    clock->advance(200ms);
    processEventsFor(20ms);
    EXPECT_EQ(statusItem->images.size(), 4);
}

TEST_F(AppDelegateTest, WithoutASystemTrayTheAppRunsOn)
{
    trayAvailable = false;
    makeDelegate();
    launch();
    EXPECT_TRUE(log.contains(QStringLiteral("[Vestibrook] statusItem.button missing")));
    EXPECT_FALSE(log.contains(QStringLiteral("statusItem.button available")));
    EXPECT_TRUE(statusItem->images.isEmpty());
    // The key is kept up to date even though no image could be set, so it cannot be taken as proof
    // that something was drawn.
    EXPECT_EQ(delegate->lastStatusIconKey(), QStringLiteral("cat|idle"));
    delegate->togglePopover();
    EXPECT_FALSE(statusItem->popoverShown);
    ASSERT_NE(delegate->controller(), nullptr);
}

TEST_F(AppDelegateTest, ProbeFailureIsLoggedAndChangesNothing)
{
    // launch() still ends with this runner: it counts as available, and the error line it leads to
    // contains the word "probe" that launch() waits for.
    appleScript = std::make_shared<FakeAppleScriptRunner>(
        AppleScriptResult{std::nullopt, QStringLiteral("execution error: not allowed")});
    makeDelegate();
    launch();
    EXPECT_TRUE(log.contains(QStringLiteral("[Vestibrook] System Events permission probe error: execution error: not allowed")));
    EXPECT_NE(delegate->controller(), nullptr);
}

TEST_F(AppDelegateTest, WithoutOsascriptNothingIsProbedOrReported)
{
    // The false makes the runner unavailable, so launch() does not wait for a probe line.
    appleScript = std::make_shared<FakeAppleScriptRunner>(
        AppleScriptResult{std::nullopt, QStringLiteral("/usr/bin/osascript is not available")}, false);
    makeDelegate();
    launch();
    // The checks below look for something that must not have happened. A probe started by mistake
    // would run on the pool, so the pool is given up to five seconds to finish before the log is
    // read.
    QThreadPool::globalInstance()->waitForDone(5000);
    EXPECT_TRUE(appleScript->sources().isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("System Events")));
    EXPECT_NE(delegate->controller(), nullptr);
}

TEST_F(AppDelegateTest, ClosingTheFirstRunWindowLeavesAnIslandTheMenuTurnsOffAndOn)
{
    OnboardingWindow* firstRun = nullptr;
    // Has to be set before makeDelegate(), which passes the environment on. The window is a real
    // one, made with the AuthManager of the current delegate, and the raw pointer is taken before
    // ownership goes to the onboarding controller.
    onboardingEnvironment.makeWindow = [this, &firstRun](OnboardingFlow::Callbacks callbacks,
                                                         std::function<void()> closedByUser) {
        auto window = OnboardingWindow::create(*auth, std::move(callbacks), std::move(closedByUser));
        firstRun = window.get();
        return std::unique_ptr<InstallOnboardingController::Window>(std::move(window));
    };
    makeDelegate(true);
    launch();
    ASSERT_NE(firstRun, nullptr);
    AppController& controller = *delegate->controller();
    EXPECT_FALSE(controller.islandFrame().has_value()) << "no island while the first run is on screen";

    // Closing the view counts as the user leaving the first run: the onboarding ends without being
    // marked as completed, and the island comes up in its place. firstRun is not used after this,
    // since its owner may let the window go.
    firstRun->view().close();
    EXPECT_FALSE(onboarding->isShown());
    EXPECT_FALSE(Defaults::standard()->contains(kOnboardingFlag)) << "the next start asks again";
    const QQuickWindow* islandWindow = controller.islandController().window();
    ASSERT_NE(islandWindow, nullptr);
    EXPECT_TRUE(islandWindow->isVisible());

    IslandViewModel& island = controller.islandViewModel();
    // The window pointer was taken before the toggles and is checked after both, so the same
    // window is hidden and shown again. The model's flag and the real window must agree each time.
    delegate->toggleIslandFromMenu();
    EXPECT_FALSE(island.display().isWindowVisible());
    EXPECT_FALSE(islandWindow->isVisible());
    delegate->toggleIslandFromMenu();
    EXPECT_TRUE(island.display().isWindowVisible());
    EXPECT_TRUE(islandWindow->isVisible());
}

TEST_F(AppDelegateTest, TurningTheIslandOnBeforeTheFirstRunEndsBuildsItsWindow)
{
    makeDelegate(true);
    launch();
    AppController& controller = *delegate->controller();
    ASSERT_FALSE(controller.islandFrame().has_value());
    IslandViewModel& island = controller.islandViewModel();
    // The model may already count the island as visible although no window has been built. Turning
    // it off first makes the next toggle a turn-on in either case, which is the step under test.
    if (island.display().isWindowVisible())
        delegate->toggleIslandFromMenu();
    EXPECT_FALSE(island.areTimersRunning()) << "the model's timers wait for the island";
    delegate->toggleIslandFromMenu();
    EXPECT_TRUE(island.display().isWindowVisible());
    ASSERT_NE(controller.islandController().window(), nullptr);
    EXPECT_TRUE(controller.islandController().window()->isVisible());
    EXPECT_TRUE(island.areTimersRunning());
}

TEST_F(AppDelegateTest, StatusButtonAndMenuDriveThePopoverAndTheIsland)
{
    makeDelegate();
    launch();
    statusItem->onButtonClicked();
    EXPECT_TRUE(statusItem->popoverShown);
    statusItem->onButtonClicked();
    EXPECT_FALSE(statusItem->popoverShown);

    IslandViewModel& island = delegate->controller()->islandViewModel();
    // A mode other than compact is set so that the later check shows a change: turning the island
    // off and on again ends in compact, not in the mode it had before.
    island.setDisplayMode(DisplayMode::minimal);
    statusItem->onButtonClicked();
    delegate->toggleIslandFromMenu();
    EXPECT_FALSE(island.display().isWindowVisible());
    EXPECT_FALSE(statusItem->popoverShown);
    delegate->toggleIslandFromMenu();
    EXPECT_TRUE(island.display().isWindowVisible());
    EXPECT_EQ(island.display().mode(), DisplayMode::compact);

    // Each window the popover opens comes up after the popover has gone.
    QList<std::pair<SettingsTab, bool>> settings;
    // The popover's state is recorded at the moment the signal is emitted, not afterwards. A false
    // in the pair therefore proves that the popover had closed before the settings were asked for.
    QObject::connect(delegate.get(), &AppDelegate::settingsRequested,
                     [&](SettingsTab tab) { settings.append({tab, statusItem->popoverShown}); });
    statusItem->onButtonClicked();
    delegate->openSettingsFromMenu();
    EXPECT_FALSE(statusItem->popoverShown);
    statusItem->onButtonClicked();
    delegate->statusMenu()->openSettings();
    EXPECT_FALSE(statusItem->popoverShown);
    // The two entries lead to different tabs: the delegate's own call asks for pairing, the menu's
    // for the general tab. The window ends up on the one asked for last.
    EXPECT_EQ(settings, (QList<std::pair<SettingsTab, bool>>{{SettingsTab::pairing, false}, {SettingsTab::general, false}}));
    ASSERT_NE(settingsWindow.window(), nullptr);
    EXPECT_TRUE(settingsWindow.window()->isVisible());
    EXPECT_EQ(settingsWindow.windowState().selection(), SettingsTab::general);
}

TEST_F(AppDelegateTest, CtrlCommaOpensTheGeneralSettingsAndIsSwallowed)
{
    makeDelegate();
    launch();
    QList<SettingsTab> settings;
    QObject::connect(delegate.get(), &AppDelegate::settingsRequested, [&](SettingsTab tab) { settings.append(tab); });
    QObject target;
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* text;
        bool swallowed;
    };
    // The last three cases each miss one condition: the comma without a modifier, the comma with
    // the wrong one, and Ctrl with another key. They must pass through, or ordinary typing in the
    // app's windows would be lost.
    const Case cases[] = {
        {Qt::Key_Comma, Qt::ControlModifier, ",", true},
        {Qt::Key_Comma, Qt::NoModifier, ",", false},
        {Qt::Key_Comma, Qt::AltModifier, ",", false},
        {Qt::Key_A, Qt::ControlModifier, "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QLatin1String(c.text));
        // A true from an event filter stops the event from reaching its target, so the return
        // value tells directly whether the key press was swallowed.
        EXPECT_EQ(delegate->eventFilter(&target, &event), c.swallowed);
    }
    // The loop is turned before the list is checked so that a request made late is counted too.
    // Four key presses must leave exactly one request.
    processEventsFor(20ms);
    EXPECT_EQ(settings, (QList<SettingsTab>{SettingsTab::general}));
}

TEST_F(AppDelegateTest, OnlyTheMenusQuitOrTheSessionEndingMayTerminate)
{
    makeDelegate();
    // No launch is needed here, as the decision lies with the delegate alone. The same quit event
    // is offered twice: filtered out while quitting is not allowed, and let through once the menu
    // has asked for it.
    QEvent quit(QEvent::Quit);
    EXPECT_TRUE(delegate->eventFilter(QCoreApplication::instance(), &quit));  // refused
    EXPECT_FALSE(delegate->applicationShouldTerminate());
    delegate->quitFromMenu();
    EXPECT_TRUE(delegate->applicationShouldTerminate());
    EXPECT_FALSE(delegate->eventFilter(QCoreApplication::instance(), &quit));

    // The permission given by quitFromMenu() stays with its delegate. A new one starts out
    // refusing again, so the second half shows that the end of the session is enough by itself.
    makeDelegate();
    delegate->sessionWillEnd();
    EXPECT_TRUE(delegate->applicationShouldTerminate());
}

TEST_F(AppDelegateTest, RemoteModeHoldsSleepAssertionsUntilTermination)
{
    makeDelegate();
    launch();
    // The test speaks to the controller's side of the uploader's host interface directly, as if
    // the uploader had reported the change, so no backend is involved.
    MirrorHost& host = delegate->controller()->uploader()->host();
    host.remoteModeChanged(true);
    EXPECT_TRUE(sleepManager.isAssertionActive());
    host.remoteModeChanged(false);
    EXPECT_FALSE(sleepManager.isAssertionActive());
    // Switched on once more so that termination has something to release. The checks after it look
    // at the manager's own state and at what the fake system still holds, since a forgotten
    // assertion would keep the computer awake.
    host.remoteModeChanged(true);
    delegate->applicationWillTerminate();
    EXPECT_FALSE(sleepManager.isAssertionActive());
    EXPECT_TRUE(power->held.isEmpty());
}

TEST_F(AppDelegateTest, UnpairingStopsTheUsageSyncAndClearsTheAccount)
{
    storePairing();
    makeDelegate();
    launch();
    AppController& controller = *delegate->controller();
    ASSERT_TRUE(controller.isUsageSyncRunning());

    // A disconnect from the other side has to clear every place that knows the account: the
    // AuthManager, the uploader's cached id, the usage sync and the stored pairing. It all happens
    // within this call, as the loop is not turned before the checks.
    controller.uploader()->host().disconnectedByRemote();
    EXPECT_TRUE(log.contains(QStringLiteral("[Vestibrook] Remote disconnect received -- unpairing")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Vestibrook] Pairing disconnected reason=remote-unpair")));
    EXPECT_FALSE(auth->isPaired());
    EXPECT_FALSE(auth->userId().has_value());
    EXPECT_FALSE(controller.uploader()->cachedUserId().has_value());
    EXPECT_FALSE(controller.isUsageSyncRunning());
    EXPECT_FALSE(Defaults::standard()->contains(QStringLiteral("vestibrook_paired_user_id")));

    // Unpairing on this computer arrives through the shared signal and is logged with its own
    // reason. The account is already gone at this point, so only the log line is checked.
    emit AppSignals::shared().didUnpairCurrentMac();
    EXPECT_TRUE(log.contains(QStringLiteral("[Vestibrook] Pairing disconnected reason=local-unpair")));
}

TEST_F(AppDelegateTest, BackendSettingsReachTheSessionModel)
{
    // Stored before the delegate is built, so that the style is there when the uploader is wired
    // to the model and the model takes it over without a later change signal.
    Defaults::standard()->set(QStringLiteral("characterStyle"), QStringLiteral("ghost"));
    makeDelegate();
    launch();
    AppController& controller = *delegate->controller();
    IslandViewModel& model = controller.islandViewModel();
    EXPECT_EQ(model.display().characterStyle(), CharacterStyle::ghost);  // the uploader's value at wiring time

    BackendMirror& uploader = *controller.uploader();
    uploader.setPinnedProjects({QStringLiteral("alpha"), QStringLiteral("beta")});
    uploader.setMutedProjects({QStringLiteral("gamma")});
    // The style was ghost until now, so ending at the cat shows that an unknown name resets the
    // style and does not leave the previous one standing.
    uploader.setCharacterStyle(QStringLiteral("Octopus"));  // not a known name: the cat
    processEventsFor(20ms);
    EXPECT_EQ(model.display().characterStyle(), CharacterStyle::cat);
    EXPECT_EQ(model.display().pinnedProjects(), (QSet<QString>{QStringLiteral("alpha"), QStringLiteral("beta")}));
    EXPECT_EQ(model.display().mutedProjects(), (QSet<QString>{QStringLiteral("gamma")}));
    // An empty set is a real value and has to clear the pins; it must not be taken as "nothing
    // changed".
    uploader.setPinnedProjects({});
    processEventsFor(20ms);
    EXPECT_TRUE(model.display().pinnedProjects().isEmpty());
}

TEST(TerminationSignalsTest, SignalsArriveOnTheMainLoop)
{
    // Declared outside the inner block so that it outlives the watcher, whose callback writes to
    // it.
    QList<int> received;
    {
        TerminationSignals watcher([&received](int signal) { received.append(signal); });
        // The watcher has to exist before the signals are raised, because the default action of
        // both would end the test process. The callback runs from the event loop, hence the wait,
        // and the signals must arrive in the order they were raised.
        std::raise(SIGHUP);
        std::raise(SIGTERM);
        ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    }
    EXPECT_EQ(received, (QList<int>{SIGHUP, SIGTERM}));
}

}  // namespace
