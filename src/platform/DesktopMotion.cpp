/*
 * Looks the wish up in the desktop's settings files on each call and keeps no answer; the GTK
 * files are read only when KDE's factor is not 0.
 */
#include "platform/DesktopMotion.h"

#include "platform/Paths.h"

#include <QSettings>

namespace DesktopMotion {

namespace {

QVariant iniValue(const QString& file, const QString& key)
{
    const QSettings settings(Paths::configHome() + u'/' + file, QSettings::IniFormat);
    return settings.value(key);
}

bool gtkAnimationsOff(const QString& file)
{
    const QString value = iniValue(file, QStringLiteral("Settings/gtk-enable-animations")).toString().trimmed();
    return value == QLatin1String("false") || value == QLatin1String("0");
}

}  // namespace

bool prefersReducedMotion()
{
    bool ok = false;
    const double factor = iniValue(QStringLiteral("kdeglobals"), QStringLiteral("KDE/AnimationDurationFactor")).toDouble(&ok);
    // A missing or non-numeric factor also converts to 0, but with ok false, so it does not count
    // as animations off.
    if (ok && factor == 0)
        return true;
    return gtkAnimationsOff(QStringLiteral("gtk-3.0/settings.ini")) || gtkAnimationsOff(QStringLiteral("gtk-4.0/settings.ini"));
}

}  // namespace DesktopMotion
