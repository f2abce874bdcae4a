#pragma once

#include "agents/ScannedSkill.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

/// Catalogues what the user can invoke by name in Claude Code and Codex: custom slash
/// commands, skills, and those of installed plug-ins. Stateless: every call reads the
/// agents' folders again; nothing is cached and nothing is written. Safe on any thread.
namespace SkillScanner {

// Catalogue

/// Every entry of the enabled agents for the home folder and `projectPaths`,
/// de-duplicated and sorted (agent, then name case-insensitively, then kind).
[[nodiscard]] QList<ScannedSkill> scanAllSkills(const QStringList& projectPaths);
/// The model and effort commands built into the app, for the enabled agents.
[[nodiscard]] QList<ScannedSkill> builtinCommandSkills();

// Sources of one agent, in collection order (neither de-duplicated nor sorted)

[[nodiscard]] QList<ScannedSkill> scanClaudeSkills(const QString& home, const QStringList& projects);
[[nodiscard]] QList<ScannedSkill> scanCodexSkills(const QString& home, const QStringList& projects);

// Catalogue helpers

/// Trimmed, absolute, cleaned, without blanks or duplicates, in character-code order.
[[nodiscard]] QStringList normalizedProjectPaths(const QStringList& paths);
/// Keeps the first entry of each identity (agent, kind, prefix, project, scope, origin,
/// source key, source path, name), in order.
[[nodiscard]] QList<ScannedSkill> deduplicated(const QList<ScannedSkill>& skills);
/// Stable sort: agent in character-code order, name case-insensitively in the user's locale, kind.
void sortCatalogue(QList<ScannedSkill>& skills);

// Reading command and skill files (first 4096 bytes only)

struct FrontMatter {
    std::optional<QString> name;
    std::optional<QString> description;
    bool operator==(const FrontMatter&) const = default;
};

[[nodiscard]] FrontMatter parseFrontMatter(const QString& filePath);
/// The value of a "key: value" line, unquoted; absent when the line is not of that key.
[[nodiscard]] std::optional<QString> frontMatterValue(const QString& key, const QString& line);
/// The first line that reads like content (headings lose their "#"), or empty text.
[[nodiscard]] QString firstContentLine(const QString& filePath);
/// "review/pr.md" under `root` gives "review:pr"; absent when the file is not under root.
[[nodiscard]] std::optional<QString> commandName(const QString& filePath, const QString& root);
/// "name@marketplace" gives "name".
[[nodiscard]] QString pluginBaseName(const QString& pluginKey);

}  // namespace SkillScanner
