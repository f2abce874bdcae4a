/*
 * Switches start at login on and off by writing, reading and deleting one desktop entry in the
 * autostart folder. That file is the whole state of the switch and nothing is cached, so a change
 * made in the desktop's settings shows at the next isEnabled(). The Exec line is built in two
 * layers, quoting each argument and then escaping the joined line; a reader undoes them in
 * reverse, so their order must stay.
 */
#include "platform/LoginItem.h"

#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

bool needsQuoting(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // Without quotes an empty argument would vanish between the spaces of the joined line.
    if (argument.isEmpty())
        return true;
    return std::any_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); });
}

QString quoteArgument(const QString& argument)
{
    if (!needsQuoting(argument))
        return argument;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        // These four keep a special meaning inside double quotes; a space or & needs only the
        // quotes around it.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// The general string escapes of a desktop entry, applied on top of the Exec quoting.
QString escapeString(const QString& value)
{
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': escaped += QStringLiteral("\\\\"); break;
        case '\n': escaped += QStringLiteral("\\n"); break;
        case '\t': escaped += QStringLiteral("\\t"); break;
        case '\r': escaped += QStringLiteral("\\r"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

XdgAutostartItem::XdgAutostartItem(QString executable) : m_executable(std::move(executable)) {}

QString XdgAutostartItem::entryPath()
{
    return Paths::configHome() + QStringLiteral("/autostart/vestibrook.desktop");
}

QString XdgAutostartItem::execValue(const QStringList& arguments)
{
    QStringList quoted;
    // A single % would start a field code. The argument $a 5% is quoted to "\$a 5%", doubled to
    // "\$a 5%%" and escaped to "\\$a 5%%".
    for (const QString& argument : arguments)
        quoted << quoteArgument(argument).replace(u'%', QStringLiteral("%%"));
    return escapeString(quoted.join(u' '));
}

bool XdgAutostartItem::isEnabled() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // An entry the user switched off in the desktop's settings stays on disk, disabled.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line == QLatin1String("Hidden=true") || line == QLatin1String("X-GNOME-Autostart-enabled=false"))
            return false;
    }
    return true;
}

bool XdgAutostartItem::registerItem(QString& error)
{
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("Cannot create %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    // Looked up at each call, so an item can be constructed before the QCoreApplication that
    // applicationFilePath() needs.
    const QString executable = m_executable.isEmpty() ? QCoreApplication::applicationFilePath() : m_executable;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Vestibrook\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execValue({executable}));
    // Nothing replaces the old entry until commit() succeeds, so a failed write leaves it as it
    // was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

bool XdgAutostartItem::unregisterItem(QString& error)
{
    QFile file(entryPath());
    // A missing entry counts as success, so unregistering twice is harmless.
    if (!file.exists() || file.remove())
        return true;
    error = file.errorString();
    return false;
}

std::shared_ptr<LoginItem> LoginItem::system()
{
    static const auto item = std::make_shared<XdgAutostartItem>();
    return item;
}
