#include "session/SessionHelpers.h"

#include <QLocale>

namespace {

QString fold(const QString& text)
{
    QString decomposed = text.trimmed().normalized(QString::NormalizationForm_D);
    decomposed.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });
    return QLocale().toLower(decomposed.toCaseFolded());
}

QString lastPathComponent(const QString& path)
{
    QString stripped = path;
    while (stripped.size() > 1 && stripped.endsWith(u'/'))
        stripped.chop(1);
    if (stripped == QLatin1String("/"))
        return stripped;
    return stripped.mid(stripped.lastIndexOf(u'/') + 1);
}

}  // namespace

QSet<QString> projectMuteKeys(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QSet<QString> keys{fold(trimmed)};
    if (const QString last = lastPathComponent(trimmed); !last.isEmpty())
        keys.insert(fold(last));
    QString dashed = trimmed;
    dashed.replace(QLatin1String("--"), QLatin1String("/")).replace(u'-', u'/');
    if (const QString last = lastPathComponent(dashed); !last.isEmpty())
        keys.insert(fold(last));
    keys.remove(QString());
    return keys;
}

bool isProjectMuted(const QSet<QString>& muted, const QString& project)
{
    if (muted.isEmpty())
        return false;
    const QSet<QString> keys = projectMuteKeys(project);
    if (keys.isEmpty())
        return false;
    for (const QString& entry : muted)
        if (!entry.isEmpty() && projectMuteKeys(entry).intersects(keys))
            return true;
    return false;
}
