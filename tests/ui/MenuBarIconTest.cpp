/*
 * Checks how published sessions and muted projects are reduced to one menu bar state, and how that
 * state turns into a key, a mood and an image. The tests fill a SessionStore and a DisplayState
 * directly and call MenuBarIcon's static functions, so no icon has to be shown.
 */
#include "ui/MenuBarIcon.h"

#include "session/DisplayState.h"
#include "session/SessionStore.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

namespace {

using SessionState = ConversationReader::SessionState;

// The id joins project and state number, so sessions that differ in either one stay distinct
// within a case.
ConversationReader::ConversationInfo sessionIn(const QString& project, SessionState state)
{
    ConversationReader::ConversationInfo info;
    info.projectName = project;
    info.sessionId = project + QStringLiteral("-") + QString::number(int(state));
    info.state = state;
    return info;
}

class MenuBarIconTest : public TempHomeTest {
protected:
    SessionStore sessions{std::make_shared<FakeClock>()};
    DisplayState display;
};

}  // namespace

TEST_F(MenuBarIconTest, TheMostUrgentUnmutedSessionDecidesTheState)
{
    struct Case {
        const char* name;
        QList<ConversationReader::ConversationInfo> sessions;
        QSet<QString> muted;
        MenuBarIconState state;
    };
    // In the two "over active" cases the urgent session comes second, so taking the first one
    // would fail. The muted case pairs "/work/quiet" with "/home/me/Quiet": the folder name
    // decides, whatever its parent path or letter case.
    const Case cases[] = {
        {"no sessions", {}, {}, MenuBarIconState::idle},
        {"idle and completed count as nothing",
         {sessionIn("a", SessionState::idle), sessionIn("b", SessionState::completed)}, {}, MenuBarIconState::idle},
        {"permission over active",
         {sessionIn("a", SessionState::active), sessionIn("b", SessionState::permission)}, {}, MenuBarIconState::permission},
        {"compacting over active",
         {sessionIn("a", SessionState::active), sessionIn("b", SessionState::compacting)}, {}, MenuBarIconState::compacting},
        {"muted permission leaves the active one",
         {sessionIn("/work/quiet", SessionState::permission), sessionIn("loud", SessionState::active)},
         {"/home/me/Quiet"}, MenuBarIconState::running},
        {"an empty mute entry mutes nothing",
         {sessionIn("a", SessionState::permission)}, {""}, MenuBarIconState::permission},
    };
    for (const Case& c : cases) {
        // Sessions and mutes are both set anew for each case, as the store and the display are
        // shared by the whole loop.
        sessions.setPublished(c.sessions);
        display.setMutedProjects(c.muted);
        EXPECT_EQ(MenuBarIcon::computeState(sessions, display), c.state) << c.name;
    }
}

TEST_F(MenuBarIconTest, AMutedSessionIsLoggedWithTheWholeSet)
{
    // Has to exist before computeState() runs, since the expected line is written during that
    // call.
    LogCapture log;
    sessions.setPublished({sessionIn("quiet", SessionState::permission), sessionIn("loud", SessionState::active)});
    display.setMutedProjects({QStringLiteral("quiet")});
    EXPECT_EQ(MenuBarIcon::computeState(sessions, display), MenuBarIconState::running);
    EXPECT_TRUE(log.contains(QStringLiteral("[MuteCheck] 'quiet' IS muted, set=[\"quiet\"]")));
}

TEST_F(MenuBarIconTest, KeyAndImage)
{
    EXPECT_EQ(MenuBarIcon::key(CharacterStyle::cat, MenuBarIconState::running), QStringLiteral("cat|running"));
    EXPECT_EQ(MenuBarIcon::mood(MenuBarIconState::idle), ClaudeMood::ready);
    const QImage image = MenuBarIcon::render(CharacterStyle::ghost, MenuBarIconState::permission, 18);
    ASSERT_FALSE(image.isNull());
    // The size is compared in device-independent units, so an image rendered at a higher pixel
    // ratio passes too.
    EXPECT_EQ(image.deviceIndependentSize().toSize(), QSize(18, 18));
}
