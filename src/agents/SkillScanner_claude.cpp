// Claude Code's user skills and commands, project commands and installed plug-ins.

#include "agents/SkillScanner.h"
#include "agents/SkillScannerPrivate.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace SkillScanner {
using namespace detail;

namespace {

// Collects Claude's entries in a fixed order: the user's skills, the user's commands, each
// project's commands, then plug-ins. Plug-ins need two files: settings.json tells which keys are
// switched on and installed_plugins.json where they are installed, and a key must appear in both
// to yield a folder. readJsonObject reads both and gives nothing for an unreadable file, broken
// JSON or a top level that is not an object, so such a file costs the plug-ins but not the other
// entries.
std::optional<QJsonObject> readJsonObject(const QString& path)
{
    const std::optional<QByteArray> content = readConfigFile(path);
    if (!content)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*content);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

QSet<QString> claudeEnabledPlugins(const QString& home)
{
    QSet<QString> enabled;
    const auto settings = readJsonObject(home + QStringLiteral("/.claude/settings.json"));
    if (!settings)
        return enabled;
    const QJsonObject plugins = settings->value(QStringLiteral("enabledPlugins")).toObject();
    // Only a JSON true switches a plug-in on; the text "true" or the number 1 does not.
    for (auto it = plugins.begin(); it != plugins.end(); ++it)
        if (it.value().isBool() && it.value().toBool())
            enabled.insert(it.key());
    return enabled;
}

// An empty array passes and simply yields no records; a single element of another kind rejects the
// whole array.
bool isArrayOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    return std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return v.isObject(); });
}

QList<PluginRoot> claudePluginRoots(const QString& home)
{
    const QSet<QString> enabled = claudeEnabledPlugins(home);
    // With nothing enabled no record could pass the loop below, so the installed list is not even
    // opened.
    if (enabled.isEmpty())
        return {};
    const QString pluginsFolder = home + QStringLiteral("/.claude/plugins");
    const auto installed = readJsonObject(pluginsFolder + QStringLiteral("/installed_plugins.json"));
    if (!installed || !installed->value(QStringLiteral("plugins")).isObject())
        return {};
    const QJsonObject plugins = installed->value(QStringLiteral("plugins")).toObject();

    QList<PluginRoot> roots;
    for (auto it = plugins.begin(); it != plugins.end(); ++it) {
        if (!enabled.contains(it.key()) || !isArrayOfObjects(it.value()))
            continue;
        // One key may have several records, and each gives a root with its own folder, scope and
        // project.
        for (const QJsonValue& recordValue : it.value().toArray()) {
            const QJsonObject record = recordValue.toObject();
            const QString installPath = record.value(QStringLiteral("installPath")).toString();
            if (installPath.isEmpty() || !QFileInfo::exists(installPath))
                continue;
            // QFileInfo::exists also takes a relative path from the working directory, so the
            // folder tested above is the one built here.
            QString folder = QDir::isAbsolutePath(installPath) ? installPath
                                                               : QDir::currentPath() + QLatin1Char('/') + installPath;
            // "/p/kit//" becomes "/p/kit", while a lone "/" stays. Left in, a trailing slash would
            // make two records of one folder compare as different roots.
            while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
                folder.chop(1);
            // Claude Code installs plug-ins below its own plugins folder; a record that
            // leads elsewhere is not followed. The path checked is the one walked.
            if (!resolvesInside(folder, pluginsFolder))
                continue;
            PluginRoot root;
            root.pluginName = pluginBaseName(it.key());
            root.root = folder;
            const QJsonValue scope = record.value(QStringLiteral("scope"));
            if (scope.isString())
                root.scope = scope.toString();
            const QJsonValue project = record.value(QStringLiteral("projectPath"));
            if (project.isString()) {
                // Blank paths are dropped by the helper, so a blank project gives an empty list
                // and projectPath stays unset.
                const QStringList normalized = normalizedProjectPaths({project.toString()});
                if (!normalized.isEmpty())
                    root.projectPath = normalized.first();
            }
            root.source = it.key();
            roots.append(root);
        }
    }
    return uniqueRoots(roots);
}

}  // namespace

QList<ScannedSkill> scanClaudeSkills(const QString& home, const QStringList& projects)
{
    const AgentConventions claude{QStringLiteral("claude"), QStringLiteral("/"), QStringLiteral("/")};
    const QString user = QStringLiteral("user");
    // Confinement is left at its default, none(), so links in the user's own folders are followed;
    // projectSource below confines its entries to the project.
    const Source userSource{.origin = user, .scope = user, .sourceKey = QStringLiteral("claude-user")};

    QList<ScannedSkill> skills;
    skills += walkSkillFolders(home + QStringLiteral("/.claude/skills"), claude, userSource);
    skills += walkCommandFiles(home + QStringLiteral("/.claude/commands"), claude, userSource);
    for (const QString& project : projects)
        skills += walkCommandFiles(project + QStringLiteral("/.claude/commands"), claude,
                                   projectSource(project, QStringLiteral("claude-project")));
    skills += walkPlugins(claudePluginRoots(home), claude);
    return skills;
}

}  // namespace SkillScanner
