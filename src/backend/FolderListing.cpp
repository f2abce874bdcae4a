/*
 * Answers a request for a folder with its direct subfolders as JSON, keeping the browsing inside
 * home. list turns the request into an absolute path, checks in order that it exists, lies inside
 * home and can be read, and then sorts what it finds with entryOrder. The paths it returns are
 * cleaned as text only, while the containment check follows symbolic links.
 */
#include "backend/FolderListing.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

namespace {

QString nameOf(const QJsonObject& entry)
{
    return entry.value(QLatin1String("name")).toString();
}

/// The path with "~" expanded and ".", ".." and repeated or trailing slashes resolved.
QString standardised(const QString& text, const QString& home)
{
    // With home /Users/a, "~/Code/../Docs/" becomes /Users/a/Docs, and a relative "Docs" gives the
    // same. "~bob" is not expanded: it is taken as a name under home.
    QString path = text;
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = home + path.mid(1);
    return QDir::cleanPath(QDir(home).absoluteFilePath(path));
}

/// Inside home once symbolic links are followed, so a link cannot lead the phone out of it.
bool isInsideHome(const QString& path, const QString& home)
{
    // The canonical path is empty for something that does not exist, hence the empty checks below.
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString realHome = QFileInfo(home).canonicalFilePath();
    // The slash keeps /Users/anna from passing as inside /Users/ann.
    return !real.isEmpty() && !realHome.isEmpty() &&
           (real == realHome || real.startsWith(realHome.endsWith(u'/') ? realHome : realHome + u'/'));
}

}  // namespace

namespace FolderListing {

bool entryOrder(const QJsonObject& a, const QJsonObject& b)
{
    const QString nameA = nameOf(a);
    const QString nameB = nameOf(b);
    const bool hiddenA = nameA.startsWith(u'.');
    if (hiddenA != nameB.startsWith(u'.'))
        return !hiddenA;
    // Names that differ only in case compare equal, and the stable sort in list leaves them in the
    // order they were read.
    return QString::localeAwareCompare(nameA.toLower(), nameB.toLower()) < 0;
}

std::variant<QJsonObject, Failure> list(const std::optional<QString>& requested, const QString& home)
{
    const QString homePath = QDir::cleanPath(home);
    const QString wanted = requested ? requested->trimmed() : QString();
    const QString path = standardised(wanted.isEmpty() ? homePath : wanted, homePath);
    const QFileInfo info(path);
    // Tested before containment: a missing path has no canonical form and would be reported as
    // outside home.
    if (!info.exists() || !info.isDir())
        return Failure{QStringLiteral("Folder does not exist: ") + path};
    if (!isInsideHome(path, homePath))
        return Failure{QStringLiteral("Folder is outside the home folder: ") + path};
    QDir folder(path);
    // Reading gives the names, and execute permission is needed to reach the entries themselves.
    if (!info.isReadable() || !info.isExecutable())
        return Failure{QStringLiteral("Cannot read folder: ") + path};
    folder.setFilter(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    folder.setSorting(QDir::Unsorted);
    QList<QJsonObject> entries;
    for (const QFileInfo& child : folder.entryInfoList()) {
        if (child.fileName().isEmpty())
            continue;
        entries.append({{QStringLiteral("name"), child.fileName()},
                        {QStringLiteral("path"), QDir::cleanPath(child.absoluteFilePath())}});
    }
    std::stable_sort(entries.begin(), entries.end(), entryOrder);
    QJsonArray directories;
    for (const QJsonObject& entry : entries)
        directories.append(entry);
    // The phone is never offered a way up past home.
    const QString parent = QDir::cleanPath(path + QStringLiteral("/.."));
    // At home the parent is null. At the root, going up yields the root again, so it is null there
    // too.
    const bool parentAllowed = path != homePath && parent != path;
    return QJsonObject{{QStringLiteral("path"), path},
                       {QStringLiteral("home"), homePath},
                       {QStringLiteral("parent"), parentAllowed ? QJsonValue(parent) : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("directories"), directories}};
}

}  // namespace FolderListing
