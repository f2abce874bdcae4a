#pragma once

// Pieces shared by the scanner's source files; not part of its interface.

#include "agents/ScannedSkill.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace SkillScanner::detail {

/// One installed plug-in folder.
struct PluginRoot {
    QString pluginName;
    QString root;
    std::optional<QString> scope;
    std::optional<QString> projectPath;
    std::optional<QString> source;  ///< plug-in key, name@marketplace
    bool operator==(const PluginRoot&) const = default;
};

[[nodiscard]] QList<PluginRoot> uniqueRoots(const QList<PluginRoot>& roots);

/// How the user invokes an agent's entries: its skills and its commands.
struct AgentConventions {
    QString agentType;      ///< "claude" or "codex"
    QString skillPrefix;    ///< "/" or "$"
    QString commandPrefix;
};

/// Where files of a source may really live. Project folders and plug-ins come from
/// outside (a cloned repository, a marketplace): a symlink or ".." in them must not
/// make us read, and upload the first line of, a file elsewhere on the machine.
class Confinement {
public:
    /// The user's own folders: any file they link to is theirs to offer.
    [[nodiscard]] static Confinement none() { return Confinement(); }
    /// Files whose resolved path lies inside `folder` (resolved too); nothing when it does not exist.
    [[nodiscard]] static Confinement within(const QString& folder);

    [[nodiscard]] bool admits(const QString& path) const;

private:
    std::optional<QString> m_canonicalRoot;
};

/// Whether `path`, resolved, lies inside or at the resolved `folder`.
[[nodiscard]] bool resolvesInside(const QString& path, const QString& folder);

/// What every entry of one source folder shares besides its agent.
struct Source {
    QString origin;
    std::optional<QString> scope{};
    std::optional<QString> projectPath{};
    std::optional<QString> sourceKey{};
    bool enabled = true;
    QString pluginName{};  ///< prefixes the entries' names ("kit:lint"); empty outside plug-ins
    Confinement confinement = Confinement::none();
};

/// A project's own folder of entries, confined to the project.
[[nodiscard]] Source projectSource(const QString& project, const QString& sourceKey);

/// One skill per sub-folder holding "SKILL.md".
[[nodiscard]] QList<ScannedSkill> walkSkillFolders(const QString& folder, const AgentConventions& agent,
                                                   const Source& source);
/// One command per Markdown file, at any depth.
[[nodiscard]] QList<ScannedSkill> walkCommandFiles(const QString& folder, const AgentConventions& agent,
                                                   const Source& source);
/// The skills, then the commands, of each plug-in, each confined to its own folder.
[[nodiscard]] QList<ScannedSkill> walkPlugins(const QList<PluginRoot>& roots, const AgentConventions& agent);

/// `path` made absolute against the working directory, with "." and ".." segments
/// and trailing "/" removed (symlinks are not resolved).
[[nodiscard]] QString standardizedPath(const QString& path);

/// The whole content of an agent's configuration file; absent when it is not a regular
/// file, cannot be read, or is implausibly large for a configuration file.
[[nodiscard]] std::optional<QByteArray> readConfigFile(const QString& path);

/// Trims spaces and tabs (only) at both ends.
[[nodiscard]] QString trimmedBlanks(const QString& text);

}  // namespace SkillScanner::detail
