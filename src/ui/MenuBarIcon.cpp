#include "ui/MenuBarIcon.h"

#include "shared/CharacterRenderer.h"

#include <QGuiApplication>
#include <QScreen>

namespace MenuBarIcon {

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

QImage render(CharacterStyle style, MenuBarIconState state, int sizePoints)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal scale = screen ? screen->devicePixelRatio() : 2.0;
    QImage image = CharacterRenderer::render(style, mood(state), qRound(sizePoints * scale));
    image.setDevicePixelRatio(scale);
    return image;
}

}  // namespace MenuBarIcon
