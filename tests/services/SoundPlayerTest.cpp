/*
 * Checks which system sound a SoundPlayer asks for on each event and which switches keep it
 * silent. The player gets a fake that records name and volume pairs in `played` instead of making
 * a sound, and the tests read that list afterwards. The stored switches reach the player through
 * the settings suite behind `store`, not through an argument, so a test writes them before it
 * builds the player.
 */
#include "services/SettingsManager.h"
#include "services/SoundPlayer.h"
#include "platform/Defaults.h"
#include "support/FakeSystemSounds.h"
#include "support/TempHome.h"

namespace {

class SoundPlayerTest : public TempHomeTest {
protected:
    std::shared_ptr<Defaults> store = Defaults::suite(QStringLiteral("com.vestibrook.settings"));
    std::shared_ptr<FakeSystemSounds> sounds = std::make_shared<FakeSystemSounds>();
};

TEST_F(SoundPlayerTest, EveryEventPlaysItsSoundAtHalfVolume)
{
    SoundPlayer player(sounds, true);
    // The order counts: the cues are played in it, and the recorded list is compared with it index
    // by index.
    const std::pair<SoundPlayer::Event, const char*> expected[] = {
        {SoundPlayer::Event::sessionStart, "Blow"},       {SoundPlayer::Event::taskComplete, "Glass"},
        {SoundPlayer::Event::taskError, "Basso"},         {SoundPlayer::Event::permissionNeeded, "Ping"},
        {SoundPlayer::Event::promptSubmitted, "Tink"},    {SoundPlayer::Event::contextLimit, "Sosumi"},
    };
    for (const auto& [event, name] : expected)
        player.playSound(event, QStringLiteral("claude"));
    // Stops the test on a wrong count, since the loop below would otherwise index past the end of
    // a shorter list.
    ASSERT_EQ(sounds->played.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(sounds->played[i].first, QLatin1String(expected[i].second));
        EXPECT_FLOAT_EQ(sounds->played[i].second, 0.5f);
    }
    for (const auto event : SoundPlayer::allEvents)
        EXPECT_EQ(SoundPlayer::eventFromRawValue(SoundPlayer::rawValue(event)), event);
    // The round trip above would still pass if both directions changed their spelling together;
    // the literal pins it.
    EXPECT_EQ(SoundPlayer::rawValue(SoundPlayer::Event::permissionNeeded), QStringLiteral("permissionNeeded"));
}

TEST_F(SoundPlayerTest, CuesPlayOnlyWhereTheSwitchesAllowThem)
{
    struct Case {
        const char* what;
        bool playerEnabled;
        // Empty stands for a switch with no stored value, which is a different case from a stored
        // false.
        std::optional<bool> storedSound;
        std::optional<QVariantMap> agentSounds;
        std::optional<QString> agent;
        bool plays;
    };
    const QVariantMap geminiOff{{QStringLiteral("gemini"), false}};
    // The stored switches count only for a cue that names its agent: with soundEnabled false,
    // "claude" is silent but the nameless cue plays. The player's own flag silences both. Agent
    // names compare by case, so "Gemini" plays while "gemini" is off.
    const Case cases[] = {
        {"all on", true, std::nullopt, std::nullopt, QStringLiteral("claude"), true},
        {"player off, no name", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"player off, named", false, true, std::nullopt, QStringLiteral("claude"), false},
        {"stored switch off, named", true, false, std::nullopt, QStringLiteral("claude"), false},
        {"stored switch off, no name", true, false, std::nullopt, std::nullopt, true},
        {"agent off", true, std::nullopt, geminiOff, QStringLiteral("gemini"), false},
        {"agent off, no name", true, std::nullopt, geminiOff, std::nullopt, true},
        {"other agent", true, std::nullopt, geminiOff, QStringLiteral("codex"), true},
        {"name taken as given", true, std::nullopt, geminiOff, QStringLiteral("Gemini"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both keys are written for every row, as the store outlives the row and an earlier false
        // would carry over.
        store->set(QStringLiteral("soundEnabled"), c.storedSound ? QVariant(*c.storedSound) : QVariant());
        store->set(QStringLiteral("agentSoundEnabled"), c.agentSounds ? QVariant(*c.agentSounds) : QVariant());
        sounds->played.clear();
        SoundPlayer player(sounds, c.playerEnabled);
        player.playSound(SoundPlayer::Event::permissionNeeded, c.agent);
        EXPECT_EQ(sounds->played.size(), c.plays ? 1 : 0);
    }
}

TEST_F(SoundPlayerTest, StoredSwitchHoldsFromTheFirstCueAfterARestart)
{
    store->set(QStringLiteral("soundEnabled"), false);
    auto player = SoundPlayer::fromStoredSettings(sounds);
    EXPECT_FALSE(player->isEnabled());
    // No agent is named, and the table above shows such a cue ignoring the stored switch. The
    // silence here therefore comes from the flag the player took when it was built.
    player->playSound(SoundPlayer::Event::taskError);
    EXPECT_TRUE(sounds->played.isEmpty());

    store->remove(QStringLiteral("soundEnabled"));
    EXPECT_TRUE(SoundPlayer::fromStoredSettings(sounds)->isEnabled());
}

}  // namespace
