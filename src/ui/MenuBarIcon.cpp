/*
 * Reduces the sessions to one state and draws the character for it. computeState picks the state,
 * key joins it with the style into a string that can be compared, and render passes it through
 * mood to CharacterRenderer. The functions share no stored state, so each works from its
 * arguments, apart from the screen scale that render reads.
 */
#include "ui/MenuBarIcon.h"

#include "session/DisplayState.h"
#include "session/SessionStore.h"
#include "shared/CharacterRenderer.h"

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

#include <algorithm>

namespace MenuBarIcon {

using SessionState = ConversationReader::SessionState;

QString name(MenuBarIconState state)
{
    switch (state) {
    case MenuBarIconState::running: return QStringLiteral("running");
    case MenuBarIconState::idle: return QStringLiteral("idle");
    case MenuBarIconState::permission: return QStringLiteral("permission");
    case MenuBarIconState::compacting: return QStringLiteral("compacting");
    }
    return {};
}

ClaudeMood mood(MenuBarIconState state)
{
    switch (state) {
    case MenuBarIconState::running: return ClaudeMood::working;
    case MenuBarIconState::idle: return ClaudeMood::ready;
    case MenuBarIconState::permission: return ClaudeMood::permission;
    case MenuBarIconState::compacting: return ClaudeMood::compacting;
    }
    return ClaudeMood::ready;
}

MenuBarIconState computeState(const SessionStore& sessions, const DisplayState& display)
{
    QList<SessionState> states;
    for (const auto& conversation : sessions.published())
        if (display.mutedProjects().isEmpty() || !display.checkProjectMuted(conversation.projectName))
            states.append(conversation.state);
    // The order of these tests is the ranking: one session waiting for permission outweighs
    // several active ones, and idle remains when none of the three states occurs.
    if (states.contains(SessionState::permission))
        return MenuBarIconState::permission;
    if (states.contains(SessionState::compacting))
        return MenuBarIconState::compacting;
    if (states.contains(SessionState::active))
        return MenuBarIconState::running;
    return MenuBarIconState::idle;
}

QString key(CharacterStyle style, MenuBarIconState state)
{
    return CharacterStyles::rawValue(style) + u'|' + name(state);
}

QImage render(CharacterStyle style, MenuBarIconState state, int sizePoints)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal scale = screen ? screen->devicePixelRatio() : 2.0;
    // The renderer is asked for device pixels: 18 points at scale 2 make an image 36 pixels wide.
    QImage image = CharacterRenderer::render(style, mood(state), qRound(sizePoints * scale));
    if (image.isNull())
        image = QIcon::fromTheme(QStringLiteral("computer")).pixmap(qRound(sizePoints * scale)).toImage();
    // Set after the fallback so that it holds for whichever image was chosen; it makes 36 pixels
    // at scale 2 count as 18 points.
    image.setDevicePixelRatio(scale);
    return image;
}

}  // namespace MenuBarIcon
