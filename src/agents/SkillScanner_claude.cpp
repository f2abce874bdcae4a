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

FixedPart claudePart(const QString& kind, const QString& origin, std::optional<QString> scope,
                     std::optional<QString> projectPath, std::optional<QString> sourceKey)
{
    FixedPart part;
    part.agentType = QStringLiteral("claude");
    part.kind = kind;
    part.invocationPrefix = QStringLiteral("/");
    part.origin = origin;
    part.scope = std::move(scope);
    part.projectPath = std::move(projectPath);
    part.sourceKey = std::move(sourceKey);
    part.enabled = true;
    part.verified = false;
    return part;
}

QSet<QString> claudeEnabledPlugins(const QString& home)
{
    QSet<QString> enabled;
    const auto settings = readJsonObject(home + QStringLiteral("/.claude/settings.json"));
    if (!settings)
        return enabled;
    const QJsonObject plugins = settings->value(QStringLiteral("enabledPlugins")).toObject();
    for (auto it = plugins.begin(); it != plugins.end(); ++it)
        if (it.value().isBool() && it.value().toBool())
            enabled.insert(it.key());
    return enabled;
}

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
        for (const QJsonValue& recordValue : it.value().toArray()) {
            const QJsonObject record = recordValue.toObject();
            const QString installPath = record.value(QStringLiteral("installPath")).toString();
            if (installPath.isEmpty() || !QFileInfo::exists(installPath))
                continue;
            QString folder = QDir::isAbsolutePath(installPath) ? installPath
                                                               : QDir::currentPath() + QLatin1Char('/') + installPath;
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
    const QString user = QStringLiteral("user");
    const QString claudeUser = QStringLiteral("claude-user");
    const QString skill = QStringLiteral("skill");
    const QString command = QStringLiteral("command");

    QList<ScannedSkill> skills;
    skills += walkSkillFolders(home + QStringLiteral("/.claude/skills"),
                               claudePart(skill, user, user, std::nullopt, claudeUser), {}, Confinement::none());
    skills += walkCommandFiles(home + QStringLiteral("/.claude/commands"),
                               claudePart(command, user, user, std::nullopt, claudeUser), {}, Confinement::none());
    for (const QString& project : projects) {
        const QString origin = QStringLiteral("project");
        skills += walkCommandFiles(project + QStringLiteral("/.claude/commands"),
                                   claudePart(command, origin, origin, project, QStringLiteral("claude-project")), {},
                                   Confinement::within(project));
    }
    for (const PluginRoot& root : claudePluginRoots(home)) {
        const QString origin = QStringLiteral("plugin");
        const Confinement inside = Confinement::within(root.root);
        skills += walkSkillFolders(root.root + QStringLiteral("/skills"),
                                   claudePart(skill, origin, root.scope, root.projectPath, root.source),
                                   root.pluginName, inside);
        skills += walkCommandFiles(root.root + QStringLiteral("/commands"),
                                   claudePart(command, origin, root.scope, root.projectPath, root.source),
                                   root.pluginName, inside);
    }
    return skills;
}

}  // namespace SkillScanner
