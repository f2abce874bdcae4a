// Codex's user and system skills, the shared agents skills folders, and Codex plug-ins
// from its cache and from marketplace files.

#include "agents/SkillScanner.h"
#include "agents/SkillScannerPrivate.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace SkillScanner {
using namespace detail;

namespace {

// config.toml is read line by line for [plugins."<key>"] tables with enabled = true;
// a full TOML reader is not needed for that one switch.
QSet<QString> codexEnabledPlugins(const QString& home)
{
    // Stays empty when the file cannot be read or decoded; marketplace plug-ins installed by
    // default can still be listed then.
    QSet<QString> enabled;
    const std::optional<QByteArray> content = readConfigFile(home + QStringLiteral("/.codex/config.toml"));
    if (!content)
        return enabled;
    // Stateless makes a sequence cut short at the end of the file count as an error instead of
    // being held back for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*content);
    // decode only prepares the work; storing its result in a QString carries it out, so hasError
    // has an answer only after that line. One invalid byte turns the whole file down.
    if (decoder.hasError())
        return enabled;

    // A carriage return and line feed pair splits twice and leaves an empty line between, which
    // matches none of the branches below.
    static const QRegularExpression lineBreaks(QStringLiteral("[\\n\\x{0B}\\x{0C}\\r\\x{85}\\x{2028}\\x{2029}]"));
    const QLatin1String header("[plugins.\"");
    const QLatin1String headerEnd("\"]");
    // The key of the plug-in table being read, unset before the first one and after any other
    // header, so an "enabled" line elsewhere is ignored.
    std::optional<QString> current;
    for (const QString& rawLine : text.split(lineBreaks)) {
        const QString line = trimmedBlanks(rawLine);
        if (line.startsWith(header) && line.endsWith(headerEnd)) {
            // [plugins."kit@shop"] has 20 characters, of which 10 belong to the header and 2 to
            // the end, leaving the 8 of kit@shop. In [plugins."] one quote serves both ends and
            // the length would be -1, which mid takes as "up to the end"; the lower bound of 0
            // gives an empty key instead, and codexPluginRoots drops it.
            current = line.mid(header.size(), std::max<qsizetype>(0, line.size() - header.size() - headerEnd.size()));
        } else if (current) {
            // Even a sub-table such as [plugins."kit@shop".extra] ends the table, as it does not
            // close with a quote and bracket.
            if (line.startsWith(QLatin1Char('[')))
                current.reset();
            else if (QString(line).remove(QLatin1Char(' ')) == QLatin1String("enabled=true"))
                enabled.insert(*current);
        }
    }
    return enabled;
}

// Each folder directly inside cacheFolder becomes a root of its own, so several copies of one
// plug-in all count, sharing name, scope, project and key. A missing cacheFolder lists as empty
// and gives no roots.
QList<PluginRoot> cachedPluginRoots(const QString& cacheFolder, const QString& pluginName,
                                    const std::optional<QString>& scope, const std::optional<QString>& projectPath,
                                    const QString& key, const QString& cacheTop)
{
    QList<PluginRoot> roots;
    // Hidden copies count; each copy must stay inside the cache (no "..", no symlink out).
    const QFileInfoList copies =
        QDir(cacheFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo& copy : copies) {
        // cacheFolder is built from the key in config.toml and may itself lead out of the cache,
        // so the check is made against cacheTop.
        if (!resolvesInside(copy.filePath(), cacheTop))
            continue;
        PluginRoot root;
        root.pluginName = pluginName;
        root.root = copy.filePath();
        root.scope = scope;
        root.projectPath = projectPath;
        root.source = key;
        roots.append(root);
    }
    return roots;
}

// Relative paths are tried next to the marketplace file and up to two folders above it,
// never against the app's working directory (which says nothing about the marketplace).
// The plug-in must lie within the marketplace's own tree: the home folder for
// ~/.agents/plugins, the project for a project's marketplace.
std::optional<QString> resolveMarketplacePluginPath(const QString& path, const QString& marketplaceFile)
{
    const QString folder = QFileInfo(marketplaceFile).absolutePath();
    // For /home/u/.agents/plugins/marketplace.json the folder is /home/u/.agents/plugins and the
    // base is /home/u.
    const QString base = QDir::cleanPath(folder + QStringLiteral("/../.."));
    std::optional<QString> resolved;
    if (QDir::isAbsolutePath(path) && QFileInfo::exists(path)) {
        resolved = path;
    } else {
        // The nearest folder wins: "./kit" is tried in .agents/plugins, then in .agents, then in
        // the base. An absolute path that does not exist also ends up here and is tried below
        // these folders.
        for (const QString& candidate : {folder, QDir::cleanPath(folder + QStringLiteral("/..")), base}) {
            const QString joined = QDir::cleanPath(candidate + QLatin1Char('/') + path);
            if (QFileInfo::exists(joined)) {
                resolved = joined;
                break;
            }
        }
    }
    // Checked once, on the path that was found: if that one lies outside the base, the remaining
    // candidates are not tried.
    if (!resolved || !resolvesInside(*resolved, base))
        return std::nullopt;
    return resolved;
}

// A set projectPath marks a project's marketplace and gives its roots the scope "project"; without
// one the scope is "user". The file yields nothing unless it has a text name and an array of
// plug-ins.
QList<PluginRoot> marketplacePluginRoots(const QString& marketplaceFile, const QSet<QString>& enabled,
                                         const std::optional<QString>& projectPath)
{
    const std::optional<QByteArray> content = readConfigFile(marketplaceFile);
    if (!content)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(*content);
    if (!document.isObject())
        return {};
    const QJsonObject marketplace = document.object();
    const QJsonValue name = marketplace.value(QStringLiteral("name"));
    const QJsonValue plugins = marketplace.value(QStringLiteral("plugins"));
    if (!name.isString() || !plugins.isArray())
        return {};
    const QJsonArray list = plugins.toArray();
    // One element that is not an object rejects the whole file, while an object lacking a name or
    // path is merely skipped below.
    if (!std::all_of(list.begin(), list.end(), [](const QJsonValue& v) { return v.isObject(); }))
        return {};

    const QString scope = projectPath ? QStringLiteral("project") : QStringLiteral("user");
    QList<PluginRoot> roots;
    for (const QJsonValue& value : list) {
        const QJsonObject plugin = value.toObject();
        const QString pluginName = plugin.value(QStringLiteral("name")).toString();
        if (pluginName.isEmpty())
            continue;
        // Same form as the keys of config.toml, so the two can be compared: "kit" in the
        // marketplace "shop" gives "kit@shop".
        const QString key = pluginName + QLatin1Char('@') + name.toString();
        const QJsonValue installation =
            plugin.value(QStringLiteral("policy")).toObject().value(QStringLiteral("installation"));
        const bool byDefault =
            installation.isString() && installation.toString().toUpper() == QLatin1String("INSTALLED_BY_DEFAULT");
        // Either ground is enough: a plug-in installed by default needs no entry in config.toml.
        if (!enabled.contains(key) && !byDefault)
            continue;
        const QJsonValue source = plugin.value(QStringLiteral("source"));
        // toObject and toString give empty values for other kinds, so a source written as plain
        // text ends with an empty path and is skipped.
        const QString path = source.toObject().value(QStringLiteral("path")).toString();
        if (!source.isObject() || path.isEmpty())
            continue;
        const std::optional<QString> folder = resolveMarketplacePluginPath(path, marketplaceFile);
        if (!folder)
            continue;
        PluginRoot root;
        root.pluginName = pluginName;
        root.root = *folder;
        root.scope = scope;
        root.projectPath = projectPath;
        root.source = key;
        roots.append(root);
    }
    return roots;
}

// Cached copies come first, then the home marketplace, then those of the projects, in the order
// given.
QList<PluginRoot> codexPluginRoots(const QString& home, const QStringList& projects)
{
    const QSet<QString> enabled = codexEnabledPlugins(home);
    QStringList keys(enabled.begin(), enabled.end());
    keys.sort();  // any order will do; a fixed one keeps scans repeatable

    const QString cacheTop = home + QStringLiteral("/.codex/plugins/cache");
    QList<PluginRoot> roots;
    for (const QString& key : keys) {
        const qsizetype at = key.indexOf(QLatin1Char('@'));
        // Covers a key without "@" (-1), one without a name (0) and one without a marketplace. An
        // empty part would shift the cache path by a level: for "@shop" each plug-in folder of
        // that marketplace would pass for a copy.
        if (at <= 0 || at == key.size() - 1)
            continue;
        const QString pluginName = key.left(at);
        const QString marketplace = key.mid(at + 1);
        roots += cachedPluginRoots(cacheTop + QLatin1Char('/') + marketplace + QLatin1Char('/') + pluginName,
                                   pluginName, QStringLiteral("user"), std::nullopt, key, cacheTop);
    }
    const QString marketplaceFile = QStringLiteral("/.agents/plugins/marketplace.json");
    roots += marketplacePluginRoots(home + marketplaceFile, enabled, std::nullopt);
    for (const QString& project : projects)
        roots += marketplacePluginRoots(project + marketplaceFile, enabled, project);
    return uniqueRoots(roots);
}

}  // namespace

QList<ScannedSkill> scanCodexSkills(const QString& home, const QStringList& projects)
{
    // Skills are invoked with "$" and commands with "/". No command folder is walked directly
    // below, so the command prefix matters only for plug-ins.
    const AgentConventions codex{QStringLiteral("codex"), QStringLiteral("$"), QStringLiteral("/")};
    const QString user = QStringLiteral("user");

    QList<ScannedSkill> skills;
    skills += walkSkillFolders(home + QStringLiteral("/.codex/skills"), codex,
                               {.origin = user, .scope = user, .sourceKey = QStringLiteral("codex-user")});
    // Walked separately because these skills lie one level deeper than the user's. Unlike the
    // other sources, they enter the catalogue with enabled set to false.
    skills += walkSkillFolders(home + QStringLiteral("/.codex/skills/.system"), codex,
                               {.origin = QStringLiteral("system_discovered"),
                                .scope = QStringLiteral("system"),
                                .sourceKey = QStringLiteral("codex-system"),
                                .enabled = false});
    skills += walkSkillFolders(home + QStringLiteral("/.agents/skills"), codex,
                               {.origin = user, .scope = user, .sourceKey = QStringLiteral("agents-user")});
    for (const QString& project : projects)
        skills += walkSkillFolders(project + QStringLiteral("/.agents/skills"), codex,
                                   projectSource(project, QStringLiteral("agents-project")));
    skills += walkPlugins(codexPluginRoots(home, projects), codex);
    return skills;
}

}  // namespace SkillScanner
