/*
 * Builds a throwaway home tree and makes Paths answer with it until the destructor resets the
 * roots, which are shared by the whole process.
 */
#include "support/TempHome.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TempHome::TempHome()
{
    QDir root(m_dir.path());
    root.mkpath(QStringLiteral("home/.config"));
    root.mkpath(QStringLiteral("home/.local/share"));
    root.mkpath(QStringLiteral("tmp"));
    // The folders are made before the roots point at them. The last root is the directory holding
    // both home and tmp.
    Paths::setRoots({home(), temp(), home() + QStringLiteral("/.config"), home() + QStringLiteral("/.local/share"),
                     m_dir.path()});
}

TempHome::~TempHome()
{
    Paths::resetRoots();
}

QString TempHome::home() const { return m_dir.path() + QStringLiteral("/home"); }
QString TempHome::temp() const { return m_dir.path() + QStringLiteral("/tmp"); }
QString TempHome::path(const QString& relative) const { return home() + QLatin1Char('/') + relative; }

QString TempHome::write(const QString& relative, const QByteArray& content) const
{
    const QString absolute = path(relative);
    QDir().mkpath(QFileInfo(absolute).absolutePath());
    QFile file(absolute);
    // Truncation makes a second write replace the content. A failed open is reported as a test
    // failure without stopping the test.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << absolute.toStdString();
    file.write(content);
    return absolute;
}

QByteArray TempHome::read(const QString& relative) const
{
    QFile file(path(relative));
    // A missing file reads the same as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
