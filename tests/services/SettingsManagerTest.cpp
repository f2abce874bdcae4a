/*
 * Checks that settings start from defaults or stored values, are kept within their limits, and are
 * stored and announced when assigned. Values can be read in two ways: through an instance, which
 * also drives the sound player and the login item, and through static functions that read the
 * stored values without one. The tests compare both, since they treat odd stored values
 * differently. The fixture shares one store, login item and player among the instances a test
 * makes. Changes to the sync turns also go out through a signal source shared by the whole
 * process.
 */
#include "services/AppSignals.h"
#include "services/SettingsManager.h"
#include "services/SoundPlayer.h"
#include "platform/Defaults.h"
#include "support/FakeLoginItem.h"
#include "support/FakeSystemSounds.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"


namespace {

// The static readers are given no store yet have to see what the tests write, so this must be the
// suite they read from.
const QString kSuite = QStringLiteral("com.vestibrook.settings");

class SettingsManagerTest : public TempHomeTest {
protected:
    std::shared_ptr<Defaults> store = Defaults::suite(kSuite);
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    // The manager switches this very player on and off, so the tests ask it directly whether a
    // setting took effect.
    SoundPlayer player{std::make_shared<FakeSystemSounds>(), true};

    // Made on demand and not as a member, so that a test can fill the store or change the login
    // item before the manager reads them.
    std::unique_ptr<SettingsManager> makeSettings()
    {
        return std::make_unique<SettingsManager>(store, loginItem, player);
    }

    // Collects every count announced while `context` lives.
    void observeSyncTurns(QObject& context)
    {
        // The signal source outlives the fixture. Tying the connection to the context ends it with
        // the test, before the list written to here is gone.
        QObject::connect(&AppSignals::shared(), &AppSignals::syncTurnsChanged, &context,
                         [this](int turns) { posted.append(turns); });
    }
    QList<int> posted;
};

// Only launch at login depends on the outside: with nothing stored it follows the login item's
// state, which is why both states are tried.
TEST_F(SettingsManagerTest, FreshInstallationStartsWithTheDefaultsAndWritesNothing)
{
    for (const bool loginItemEnabled : {false, true}) {
        SCOPED_TRACE(loginItemEnabled);
        loginItem->enabled = loginItemEnabled;
        const auto settings = makeSettings();
        EXPECT_EQ(settings->launchAtLogin(), loginItemEnabled);
        EXPECT_TRUE(settings->rememberPosition());
        EXPECT_EQ(settings->sessionHistoryCount(), 20);
        EXPECT_DOUBLE_EQ(settings->doneNotificationDuration(), 8.0);
        EXPECT_TRUE(settings->soundEnabled());
        EXPECT_EQ(settings->syncTurns(), 15);
        EXPECT_EQ(settings->agentEnabled(), SettingsManager::defaultAgentMap());
        EXPECT_EQ(settings->agentSoundEnabled(), SettingsManager::defaultAgentMap());
        EXPECT_EQ(SettingsManager::defaultAgentMap().keys(),
                  (QStringList{"claude", "codex", "cursor", "gemini", "windsurf"}));
        // Reading defaults must not create the file. The second round relies on this as well, as
        // it would otherwise not start from an empty store.
        EXPECT_FALSE(QFile::exists(store->filePath()));
        EXPECT_EQ(loginItem->registrations + loginItem->unregistrations, 0);
    }
}

TEST_F(SettingsManagerTest, StoredValuesAreReadWithTheirTypes)
{
    store->set(QStringLiteral("launchAtLogin"), false);
    store->set(QStringLiteral("rememberPosition"), false);
    store->set(QStringLiteral("sessionHistoryCount"), 50);
    store->set(QStringLiteral("doneNotificationDuration"), 3);  // an integer read as a double
    store->set(QStringLiteral("soundEnabled"), false);
    store->set(QStringLiteral("syncTurns"), 7);
    store->set(QStringLiteral("agentEnabled"), QVariantMap{{QStringLiteral("codex"), false}});
    loginItem->enabled = true;  // a stored value wins over the item's state

    const auto settings = makeSettings();
    EXPECT_FALSE(settings->launchAtLogin());
    EXPECT_FALSE(settings->rememberPosition());
    EXPECT_EQ(settings->sessionHistoryCount(), 50);
    EXPECT_DOUBLE_EQ(settings->doneNotificationDuration(), 3.0);
    EXPECT_FALSE(settings->soundEnabled());
    // A stored switch reaches the player when the manager is created, without any assignment.
    EXPECT_FALSE(player.isEnabled());
    EXPECT_EQ(settings->syncTurns(), 7);
    // A usable stored map replaces the default one whole.
    EXPECT_EQ(settings->agentEnabled(), (QVariantMap{{QStringLiteral("codex"), false}}));
}

// Both ways of reading cap the number at 30 but differ at the low end. The instance raises a value
// below 1 to 1, while the static reader treats it as not set and gives the default. A stored 0 is
// therefore 1 for the one and 15 for the other, and 45 is 30 for both.
TEST_F(SettingsManagerTest, StoredSyncTurnsAreClampedByTheInstanceAndTheReader)
{
    struct Case {
        std::optional<int> stored;
        int instance;
        int reader;
    };
    const Case cases[] = {{std::nullopt, 15, 15}, {0, 1, 15}, {-3, 1, 15}, {1, 1, 1}, {30, 30, 30}, {45, 30, 30}};
    for (const auto& c : cases) {
        // The -999 only labels the case without a stored value in failure messages; it is never
        // stored.
        SCOPED_TRACE(c.stored.value_or(-999));
        // The store lasts through the loop, so the case without a value has to remove what may be
        // there.
        if (c.stored)
            store->set(QStringLiteral("syncTurns"), *c.stored);
        else
            store->remove(QStringLiteral("syncTurns"));
        EXPECT_EQ(makeSettings()->syncTurns(), c.instance);
        EXPECT_EQ(SettingsManager::storedSyncTurns(), c.reader);
    }
}

TEST_F(SettingsManagerTest, AgentMapWithANonBoolValueIsIgnoredWhole)
{
    // The map is taken whole or not at all: the text given for one agent also discards the valid
    // false of the other.
    store->set(QStringLiteral("agentEnabled"),
               QVariantMap{{QStringLiteral("codex"), false}, {QStringLiteral("claude"), QStringLiteral("yes")}});
    // A number is not accepted as a bool, even a 0 that would convert to false.
    store->set(QStringLiteral("agentSoundEnabled"), QVariantMap{{QStringLiteral("codex"), 0}});
    const auto settings = makeSettings();
    EXPECT_EQ(settings->agentEnabled(), SettingsManager::defaultAgentMap());
    EXPECT_EQ(settings->agentSoundEnabled(), SettingsManager::defaultAgentMap());
    // True although the stored map says false, so the static readers discard the map just as the
    // instance does.
    EXPECT_TRUE(SettingsManager::isAgentEnabled(QStringLiteral("codex")));
    EXPECT_TRUE(SettingsManager::isAgentSoundEnabled(QStringLiteral("codex")));
}

TEST_F(SettingsManagerTest, StaticReadersFollowTheStoredMapsAndSwitch)
{
    // The map of a case is stored under both keys, for agents and for their sounds. The first
    // result depends on the map alone, the second on the map and the general sound switch.
    struct Case {
        const char* what;
        std::optional<bool> soundEnabled;
        std::optional<QVariantMap> map;
        const char* agent;
        bool enabled;
        bool soundAllowed;
    };
    const QVariantMap codexOff{{QStringLiteral("codex"), false}};
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, "codex", true, true},
        {"agent switched off", std::nullopt, codexOff, "codex", false, false},
        {"agent absent from the map", std::nullopt, codexOff, "claude", true, true},
        {"names are case-sensitive", std::nullopt, codexOff, "Codex", true, true},
        {"empty map", std::nullopt, QVariantMap(), "codex", true, true},
        {"sound switched off", false, QVariantMap{{QStringLiteral("claude"), true}}, "claude", true, false},
        {"sound switched on", true, codexOff, "codex", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An invalid QVariant stands for a value that is not stored. All three keys are set in
        // every round, so a case does not depend on the one before.
        store->set(QStringLiteral("soundEnabled"), c.soundEnabled ? QVariant(*c.soundEnabled) : QVariant());
        store->set(QStringLiteral("agentEnabled"), c.map ? QVariant(*c.map) : QVariant());
        store->set(QStringLiteral("agentSoundEnabled"), c.map ? QVariant(*c.map) : QVariant());
        EXPECT_EQ(SettingsManager::isAgentEnabled(QLatin1String(c.agent)), c.enabled);
        EXPECT_EQ(SettingsManager::isAgentSoundEnabled(QLatin1String(c.agent)), c.soundAllowed);
    }
}

// An assignment has to reach the store, the signals, the player and the static readers, and each
// of these is checked.
TEST_F(SettingsManagerTest, AssignmentsAreStoredAndAnnounced)
{
    const auto settings = makeSettings();
    int historyChanges = 0;
    int soundChanges = 0;
    QObject::connect(settings.get(), &SettingsManager::sessionHistoryCountChanged, [&] { ++historyChanges; });
    QObject::connect(settings.get(), &SettingsManager::soundEnabledChanged, [&] { ++soundChanges; });

    settings->setRememberPosition(false);
    settings->setSessionHistoryCount(500);  // no bound
    settings->setDoneNotificationDuration(2.5);
    settings->setSoundEnabled(false);
    settings->setAgentSoundEnabled({{QStringLiteral("gemini"), false}});
    settings->setSessionHistoryCount(500);  // unchanged: stored again, not announced

    EXPECT_FALSE(store->object(QStringLiteral("rememberPosition")).toBool());
    // The type is checked too, since a number stored as text could still be read back as 500.
    EXPECT_EQ(store->object(QStringLiteral("sessionHistoryCount")).typeId(), QMetaType::Int);
    EXPECT_EQ(store->integer(QStringLiteral("sessionHistoryCount")), 500);
    EXPECT_DOUBLE_EQ(store->doubleValue(QStringLiteral("doneNotificationDuration")), 2.5);
    // Two assignments of the same number give one signal, because the second changes nothing.
    EXPECT_EQ(historyChanges, 1);
    EXPECT_EQ(soundChanges, 1);
    // The switch silences the player at once, and the readers see the change too.
    EXPECT_FALSE(player.isEnabled());
    // This agent is not in the stored map, so it would count as allowed; the general switch alone
    // makes this false.
    EXPECT_FALSE(SettingsManager::isAgentSoundEnabled(QStringLiteral("claude")));
    settings->setSoundEnabled(true);
    EXPECT_TRUE(player.isEnabled());
    // With the general switch on again the map decides: the agent set to false stays silent, and
    // the one it does not mention may sound.
    EXPECT_FALSE(SettingsManager::isAgentSoundEnabled(QStringLiteral("gemini")));
    EXPECT_TRUE(SettingsManager::isAgentSoundEnabled(QStringLiteral("claude")));
}

// Signals carry the value after clamping, not the one passed in: 0 is announced as 1 and 99 as 30.
TEST_F(SettingsManagerTest, SyncTurnsAreClampedStoredAndPostedOnce)
{
    const auto settings = makeSettings();
    QObject context;
    observeSyncTurns(context);

    settings->setSyncTurns(0);
    EXPECT_EQ(settings->syncTurns(), 1);
    EXPECT_EQ(store->integer(QStringLiteral("syncTurns")), 1);
    EXPECT_EQ(posted, (QList<int>{1}));

    settings->setSyncTurns(99);
    EXPECT_EQ(settings->syncTurns(), 30);
    EXPECT_EQ(posted, (QList<int>{1, 30}));

    // A value from the backend is stored but not sent back.
    settings->setSuppressRemoteSyncTurns(true);
    settings->setSyncTurns(12);
    // Suppression lasts until it is switched off, so it has to enclose just the assignment that
    // should not be announced.
    settings->setSuppressRemoteSyncTurns(false);
    EXPECT_EQ(store->integer(QStringLiteral("syncTurns")), 12);
    // Still two entries: the 12 was stored under suppression and not announced.
    EXPECT_EQ(posted, (QList<int>{1, 30}));
}

TEST_F(SettingsManagerTest, LaunchAtLoginRegistersTheItem)
{
    const auto settings = makeSettings();
    settings->setLaunchAtLogin(true);
    EXPECT_TRUE(loginItem->enabled);
    EXPECT_TRUE(store->boolValue(QStringLiteral("launchAtLogin")));
    settings->setLaunchAtLogin(false);
    EXPECT_FALSE(loginItem->enabled);
    EXPECT_FALSE(store->boolValue(QStringLiteral("launchAtLogin")));
}

// The switch goes on first and the login item is changed after that. When the change fails, the
// switch returns to the item's real state, which is stored and announced as well.
TEST_F(SettingsManagerTest, FailedLoginItemChangeIsReportedAndTheSwitchShowsTheRealState)
{
    const auto settings = makeSettings();
    // Makes the item refuse changes from here on, after the manager has already read its state as
    // off.
    loginItem->failure = QStringLiteral("Permission denied");
    QList<bool> announced;
    // Reads the getter inside the handler, so the list shows what a listener sees at the moment of
    // each signal.
    QObject::connect(settings.get(), &SettingsManager::launchAtLoginChanged,
                     [&] { announced.append(settings->launchAtLogin()); });
    LogCapture log;

    settings->setLaunchAtLogin(true);

    EXPECT_TRUE(log.contains(QStringLiteral("[SettingsManager] SMAppService error: Permission denied")));
    EXPECT_FALSE(settings->launchAtLogin());
    EXPECT_FALSE(store->boolValue(QStringLiteral("launchAtLogin")));
    EXPECT_EQ(announced, (QList<bool>{true, false}));  // on, then back to the real state
}

}  // namespace
