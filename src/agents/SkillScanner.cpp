/*
 * Finds skills and commands on disk and turns them into catalogue entries. A walker lists a
 * folder, checks each candidate file against the source's Confinement, reads name and description
 * from the head of the file, and has makeEntry combine them with the origin, scope and plug-in
 * held in the Source. scanAllSkills normalizes the project paths, gathers the entries of the
 * enabled agents, drops duplicates and sorts the rest. A file whose head cannot be read yields
 * empty texts rather than an error, so it does not end the scan.
 */
#include "agents/SkillScanner.h"

#include "agents/SkillScannerPrivate.h"
#include "services/SettingsManager.h"
#include "platform/OwnedFile.h"
#include "platform/Paths.h"

#include <QCollator>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace SkillScanner {
namespace detail {

namespace {

// Limits both parseFrontMatter and firstContentLine: a name or description that starts after this
// many bytes is not seen.
constexpr qint64 kHeadBytes = 4096;
// Far beyond any real settings or marketplace file; keeps a stray huge file out of memory.
constexpr qint64 kMaxConfigBytes = 8 * 1024 * 1024;

// Space and tab only. Line breaks are not blanks here; normalizedProjectPaths trims by its own,
// wider set.
bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

}  // namespace

QString trimmedBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// Works on the text of the path: "/w/a/../b/" becomes "/w/b", and a relative path is taken from
// the current directory. Symbolic links are not resolved, unlike in Confinement.
QString standardizedPath(const QString& path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

std::optional<QByteArray> readConfigFile(const QString& path)
{
    return OwnedFile::readRegular(path, kMaxConfigBytes);
}

// The root is resolved once here and then reused for every file checked. A folder that does not
// exist resolves to an empty path, which admits takes as "nothing is inside".
Confinement Confinement::within(const QString& folder)
{
    Confinement confinement;
    confinement.m_canonicalRoot = QFileInfo(folder).canonicalFilePath();
    return confinement;
}

// Without a root everything is admitted; with an empty root nothing is. Otherwise the path is
// resolved through its symbolic links first, so a link counts by where it points, and a dangling
// link or missing file is refused.
bool Confinement::admits(const QString& path) const
{
    if (!m_canonicalRoot)
        return true;
    if (m_canonicalRoot->isEmpty())
        return false;
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return false;
    if (resolved == *m_canonicalRoot)
        return true;
    // The slash keeps a sibling out: with root "/p/kit", the path "/p/kit-old/x" begins with the
    // root but not with "/p/kit/". The root "/" already ends in one and must not get a second.
    const QString prefix = m_canonicalRoot->endsWith(QLatin1Char('/')) ? *m_canonicalRoot
                                                                        : *m_canonicalRoot + QLatin1Char('/');
    return resolved.startsWith(prefix);
}

// Resolves the folder anew on each call; to check many files against one folder, keep a
// Confinement as the walkers do.
bool resolvesInside(const QString& path, const QString& folder)
{
    return Confinement::within(folder).admits(path);
}

// The first of several equal roots stays in its place, so the order of the roots is kept.
QList<PluginRoot> uniqueRoots(const QList<PluginRoot>& roots)
{
    QList<PluginRoot> unique;
    for (const PluginRoot& root : roots)
        if (!unique.contains(root))
            unique.append(root);
    return unique;
}

namespace {

// The first 4096 bytes as strict UTF-8; a cut through a character counts as invalid.
// Only regular files are opened: a FIFO named like a command would block the scan.
std::optional<QString> readHead(const QString& filePath)
{
    QFile file;
    if (!OwnedFile::openRegular(file, filePath))
        return std::nullopt;
    const QByteArray head = file.read(kHeadBytes);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Stateless makes the decoder report an incomplete sequence at the end as an error instead of
    // holding it for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(head);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// `kind` is "skill" or "command"; `prefix` the agent's prefix for that kind.
ScannedSkill makeEntry(const QString& agentType, const QString& kind, const QString& prefix, const Source& source,
                       const QString& ownName, const QString& description, const QString& sourcePath)
{
    ScannedSkill skill;
    // An entry of plug-in "kit" with its own name "lint" becomes "kit:lint", and with prefix "/"
    // it is displayed as "/kit:lint". Without a plug-in name the entry's own name stands alone.
    skill.name = source.pluginName.isEmpty() ? ownName : source.pluginName + QLatin1Char(':') + ownName;
    skill.display = prefix + skill.name;
    skill.description = description;
    skill.agentType = agentType;
    skill.kind = kind;
    skill.invocationPrefix = prefix;
    skill.origin = source.origin;
    skill.scope = source.scope;
    skill.projectPath = source.projectPath;
    skill.sourceKey = source.sourceKey;
    skill.sourcePath = sourcePath;
    skill.deliveryMode = QStringLiteral("prompt");
    skill.enabled = source.enabled;
    skill.verified = false;
    return skill;
}

}  // namespace

QList<ScannedSkill> walkSkillFolders(const QString& folder, const AgentConventions& agent, const Source& source)
{
    QList<ScannedSkill> skills;
    // Dirs follows symlinked folders; hidden ones (".system", ".git") are left out.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        // The confinement is checked on the file itself, so a linked skill folder is listed only
        // if its SKILL.md resolves inside the root.
        const QString skillFile = entry.filePath() + QStringLiteral("/SKILL.md");
        if (!QFileInfo::exists(skillFile) || !source.confinement.admits(skillFile))
            continue;
        const FrontMatter front = parseFrontMatter(skillFile);
        // A missing or empty name falls back to the folder's name. The name also decides the
        // description: a named skill without one gets an empty description, and only an unnamed
        // skill borrows its first content line.
        const bool named = front.name && !front.name->isEmpty();
        const QString ownName = named ? *front.name : entry.fileName();
        QString description;
        if (named)
            description = front.description.value_or(QString());
        else
            description = front.description ? *front.description : firstContentLine(skillFile);
        skills.append(makeEntry(agent.agentType, QStringLiteral("skill"), agent.skillPrefix, source, ownName,
                                description, skillFile));
    }
    return skills;
}

QList<ScannedSkill> walkCommandFiles(const QString& folder, const AgentConventions& agent, const Source& source)
{
    // Files only (no FIFOs or devices), hidden files and folders skipped, symlinked
    // folders not entered (no loops); sorted so that a scan is repeatable.
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    std::sort(files.begin(), files.end());

    QList<ScannedSkill> commands;
    for (const QString& file : files) {
        const QFileInfo info(file);
        // The suffix is compared with case, so "lint.MD" is passed over, while "README.md" and
        // "readme.md" are both skipped below. The underscore rule looks at the file name only, not
        // at the folders above it.
        if (info.suffix() != QLatin1String("md"))
            continue;
        const QString base = info.completeBaseName();
        if (base.startsWith(QLatin1Char('_')) || base.compare(QLatin1String("readme"), Qt::CaseInsensitive) == 0)
            continue;
        const std::optional<QString> ownName = commandName(file, folder);
        if (!ownName || !source.confinement.admits(file))
            continue;
        const FrontMatter front = parseFrontMatter(file);
        // Unlike in walkSkillFolders, an empty description also falls back to the first content
        // line, whether or not the file has a name.
        const QString description =
            front.description && !front.description->isEmpty() ? *front.description : firstContentLine(file);
        commands.append(makeEntry(agent.agentType, QStringLiteral("command"), agent.commandPrefix, source, *ownName,
                                  description, file));
    }
    return commands;
}

// The confinement is the whole project rather than the folder being walked, so a link to another
// place in the same project is still admitted.
Source projectSource(const QString& project, const QString& sourceKey)
{
    const QString origin = QStringLiteral("project");
    return {.origin = origin,
            .scope = origin,
            .projectPath = project,
            .sourceKey = sourceKey,
            .confinement = Confinement::within(project)};
}

// Each root gets a confinement of its own, so a link from one plug-in into another is refused
// unless the target also lies inside the first root.
QList<ScannedSkill> walkPlugins(const QList<PluginRoot>& roots, const AgentConventions& agent)
{
    QList<ScannedSkill> entries;
    for (const PluginRoot& root : roots) {
        const Source source{.origin = QStringLiteral("plugin"),
                            .scope = root.scope,
                            .projectPath = root.projectPath,
                            .sourceKey = root.source,
                            .pluginName = root.pluginName,
                            .confinement = Confinement::within(root.root)};
        entries += walkSkillFolders(root.root + QStringLiteral("/skills"), agent, source);
        entries += walkCommandFiles(root.root + QStringLiteral("/commands"), agent, source);
    }
    return entries;
}

}  // namespace detail

using namespace detail;

// --- file texts

std::optional<QString> frontMatterValue(const QString& key, const QString& line)
{
    // The key must start the line and be followed directly by the colon, so an indented key does
    // not match.
    const QString prefix = key + QLatin1Char(':');
    if (!line.startsWith(prefix))
        return std::nullopt;
    QString value = trimmedBlanks(line.mid(prefix.size()));
    // One pair of matching quotes is removed and nothing inside is unescaped. The size check keeps
    // a value that is a single quote character from counting as its own pair.
    for (QChar quote : {QLatin1Char('"'), QLatin1Char('\'')}) {
        if (value.size() >= 2 && value.startsWith(quote) && value.endsWith(quote))
            return value.mid(1, value.size() - 2);
    }
    return value;
}

// The first "---" line opens the block and the second ends it; without a second, the rest of the
// head is read as front matter. If a key is repeated, the last one wins. Fields not found stay
// absent, which the walkers treat differently from empty.
FrontMatter parseFrontMatter(const QString& filePath)
{
    FrontMatter result;
    const std::optional<QString> text = readHead(filePath);
    if (!text || !text->startsWith(QLatin1String("---")))
        return result;
    bool open = false;
    for (const QString& line : text->split(QLatin1Char('\n'))) {
        if (trimmedBlanks(line) == QLatin1String("---")) {
            if (open)
                break;
            open = true;
            continue;
        }
        if (!open)
            continue;
        if (auto name = frontMatterValue(QStringLiteral("name"), line))
            result.name = name;
        else if (auto description = frontMatterValue(QStringLiteral("description"), line))
            result.description = description;
    }
    return result;
}

QString firstContentLine(const QString& filePath)
{
    const std::optional<QString> text = readHead(filePath);
    if (!text)
        return {};
    for (const QString& rawLine : text->split(QLatin1Char('\n'))) {
        const QString line = trimmedBlanks(rawLine);
        if (line.isEmpty() || line == QLatin1String("---") || line.startsWith(QLatin1String("name:"))
            || line.startsWith(QLatin1String("description:")))
            continue;
        if (!line.startsWith(QLatin1Char('#')))
            return line;
        // A heading loses all its leading hashes: "## Lint code" counts two and gives "Lint code".
        qsizetype hashes = 0;
        while (hashes < line.size() && line.at(hashes) == QLatin1Char('#'))
            ++hashes;
        return trimmedBlanks(line.mid(hashes));
    }
    return {};
}

// Folders become name parts: "/c/review/pr.md" under "/c" loses ".md" and the root, leaving
// "review/pr", which is joined as "review:pr". Both paths are standardized first so that the
// prefix comparison sees the same spelling.
std::optional<QString> commandName(const QString& filePath, const QString& root)
{
    const QString rootPath = standardizedPath(root);
    const QFileInfo file(standardizedPath(filePath));
    const QString suffix = file.suffix();
    QString withoutExtension = file.filePath();
    // The extra character is the dot. Only the last suffix goes, so "a.b.md" keeps "a.b".
    if (!suffix.isEmpty())
        withoutExtension.chop(suffix.size() + 1);
    if (!withoutExtension.startsWith(rootPath))
        return std::nullopt;
    QString remainder = withoutExtension.mid(rootPath.size());
    if (remainder.startsWith(QLatin1Char('/')))
        remainder.remove(0, 1);
    const QStringList pieces = remainder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces.join(QLatin1Char(':'));
}

QString pluginBaseName(const QString& pluginKey)
{
    // "kit@market" gives "kit". A key made of nothing but "@" leaves no pieces and is returned
    // unchanged.
    const QStringList pieces = pluginKey.split(QLatin1Char('@'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? pluginKey : pieces.first();
}

// --- catalogue

QStringList normalizedProjectPaths(const QStringList& paths)
{
    QStringList result;
    for (const QString& raw : paths) {
        qsizetype begin = 0;
        qsizetype end = raw.size();
        auto trimmable = [](QChar c) {
            return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
                || c == QLatin1Char('\r') || c.category() == QChar::Separator_Line
                || c.category() == QChar::Separator_Paragraph || c == QChar(0x0B) || c == QChar(0x0C)
                || c == QChar(0x85);
        };
        while (begin < end && trimmable(raw.at(begin)))
            ++begin;
        while (end > begin && trimmable(raw.at(end - 1)))
            --end;
        // An empty text has to go here, because standardizedPath would turn it into the current
        // directory and that would be scanned as a project.
        if (begin == end)
            continue;
        const QString path = standardizedPath(raw.mid(begin, end - begin));
        // Compared after standardizing, so "/w/a/" and " /w/a" count as one project.
        if (!result.contains(path))
            result.append(path);
    }
    std::sort(result.begin(), result.end());
    return result;
}

// The first of several entries with the same key is kept, so the scan order decides which one
// survives. Name, kind, agent and origin ignore case, while paths, scope and source key do not.
// The source path is part of the key: "Lint" and "lint" from one file merge, but equal names from
// two files both stay.
QList<ScannedSkill> deduplicated(const QList<ScannedSkill>& skills)
{
    QSet<QString> seen;
    QList<ScannedSkill> unique;
    for (const ScannedSkill& s : skills) {
        const QString key = QStringList{s.agentType.toLower(),      s.kind.toLower(),
                                        s.invocationPrefix,         s.projectPath.value_or(QString()),
                                        s.scope.value_or(QString()), s.origin.toLower(),
                                        s.sourceKey.value_or(QString()), s.sourcePath.value_or(QString()),
                                        s.name.toLower()}
                                .join(QLatin1Char('|'));
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique.append(s);
    }
    return unique;
}

void sortCatalogue(QList<ScannedSkill>& skills)
{
    // Folding first and then collating keeps case-insensitivity on every collation backend.
    QCollator collator{QLocale()};
    // Orders by agent, then name, then kind, so a command comes before a skill of the same name.
    // Entries equal in all three keep their scan order, which the stable sort preserves.
    std::stable_sort(skills.begin(), skills.end(), [&collator](const ScannedSkill& a, const ScannedSkill& b) {
        if (a.agentType != b.agentType)
            return a.agentType < b.agentType;
        const int byName = collator.compare(a.name.toCaseFolded(), b.name.toCaseFolded());
        if (byName != 0)
            return byName < 0;
        return a.kind < b.kind;
    });
}

QList<ScannedSkill> scanAllSkills(const QStringList& projectPaths)
{
    const QString home = Paths::home();
    const QStringList projects = normalizedProjectPaths(projectPaths);
    QList<ScannedSkill> skills;
    if (SettingsManager::isAgentEnabled(QStringLiteral("claude")))
        skills += scanClaudeSkills(home, projects);
    if (SettingsManager::isAgentEnabled(QStringLiteral("codex")))
        skills += scanCodexSkills(home, projects);
    // Runs before the sort, so which duplicate survives depends on the scan order and not on the
    // user's locale.
    skills = deduplicated(skills);
    sortCatalogue(skills);
    return skills;
}

}  // namespace SkillScanner
