#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

/// One entry of the skill catalogue: a command or skill the user can invoke by name in
/// an agent, as offered to the paired phone.
struct ScannedSkill {
    QString name;                             ///< without prefix ("review:pr", "kit:lint")
    QString display;                          ///< invocationPrefix followed by name
    QString description;
    QString agentType;                        ///< "claude" or "codex"
    QString kind;                             ///< "skill" or "command"
    QString invocationPrefix;                 ///< "/" or "$"
    QString origin;                           ///< "user", "project", "plugin", "system_discovered", "official"
    std::optional<QString> scope;
    std::optional<QString> projectPath;
    std::optional<QString> sourceKey;         ///< source family, or name@marketplace for plug-ins
    std::optional<QString> sourcePath;        ///< file read; absent for built-in entries
    QString deliveryMode;                     ///< "prompt", "terminal_direct" or "terminal_menu"
    std::optional<QString> interactionSchema; ///< JSON text of a native picker (built-in entries)
    bool enabled = true;
    bool verified = false;

    bool operator==(const ScannedSkill&) const = default;

    /// Snake-case keys; absent optionals are left out; the schema stays a JSON string.
    [[nodiscard]] QJsonObject toJson() const;
    /// Absent when a required key is missing or any value has the wrong type.
    [[nodiscard]] static std::optional<ScannedSkill> fromJson(const QJsonObject& json);
};

[[nodiscard]] size_t qHash(const ScannedSkill& skill, size_t seed = 0) noexcept;
