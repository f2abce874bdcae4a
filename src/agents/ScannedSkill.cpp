/*
 * Converts a catalogue entry to JSON and back, and hashes it for Qt's hash containers. Both
 * directions share one set of key constants, so an entry written by toJson reads back equal
 * through fromJson. The read helpers return false on a wrong type, which lets fromJson chain them
 * and refuse the whole object at the first failure.
 */
#include "agents/ScannedSkill.h"

#include <QHashFunctions>
#include <QJsonValue>

namespace {

const QLatin1String kName("name");
const QLatin1String kDisplay("display");
const QLatin1String kDescription("description");
const QLatin1String kAgentType("agent_type");
const QLatin1String kKind("kind");
const QLatin1String kInvocationPrefix("invocation_prefix");
const QLatin1String kOrigin("origin");
const QLatin1String kScope("scope");
const QLatin1String kProjectPath("project_path");
const QLatin1String kSourceKey("source_key");
const QLatin1String kSourcePath("source_path");
const QLatin1String kDeliveryMode("delivery_mode");
const QLatin1String kInteractionSchema("interaction_schema");
const QLatin1String kEnabled("enabled");
const QLatin1String kVerified("verified");

// An absent value writes no key, while a present but empty text is written as an empty string, so
// the two stay distinct when read back.
void insertOptional(QJsonObject& json, QLatin1String key, const std::optional<QString>& value)
{
    if (value)
        json.insert(key, *value);
}

// A missing key gives an undefined value, which is not a string, so it fails just like a wrong
// type. On failure `out` keeps its old value.
bool readText(const QJsonObject& json, QLatin1String key, QString& out)
{
    const QJsonValue value = json.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// Nothing is converted: the number 1 or the text "true" is refused.
bool readBool(const QJsonObject& json, QLatin1String key, bool& out)
{
    const QJsonValue value = json.value(key);
    if (!value.isBool())
        return false;
    out = value.toBool();
    return true;
}

// Missing or null reads as absent; any other non-text value is a type error.
bool readOptionalText(const QJsonObject& json, QLatin1String key, std::optional<QString>& out)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

}  // namespace

QJsonObject ScannedSkill::toJson() const
{
    QJsonObject json{
        {kName, name},
        {kDisplay, display},
        {kDescription, description},
        {kAgentType, agentType},
        {kKind, kind},
        {kInvocationPrefix, invocationPrefix},
        {kOrigin, origin},
        {kDeliveryMode, deliveryMode},
        {kEnabled, enabled},
        {kVerified, verified},
    };
    insertOptional(json, kScope, scope);
    insertOptional(json, kProjectPath, projectPath);
    insertOptional(json, kSourceKey, sourceKey);
    insertOptional(json, kSourcePath, sourcePath);
    insertOptional(json, kInteractionSchema, interactionSchema);
    return json;
}

std::optional<ScannedSkill> ScannedSkill::fromJson(const QJsonObject& json)
{
    // The chain stops at the first field that fails, and the partly filled entry is dropped. The
    // two flags must be present in the JSON; the struct's defaults do not stand in for them.
    ScannedSkill skill;
    const bool ok = readText(json, kName, skill.name) && readText(json, kDisplay, skill.display)
        && readText(json, kDescription, skill.description) && readText(json, kAgentType, skill.agentType)
        && readText(json, kKind, skill.kind) && readText(json, kInvocationPrefix, skill.invocationPrefix)
        && readText(json, kOrigin, skill.origin) && readOptionalText(json, kScope, skill.scope)
        && readOptionalText(json, kProjectPath, skill.projectPath)
        && readOptionalText(json, kSourceKey, skill.sourceKey)
        && readOptionalText(json, kSourcePath, skill.sourcePath)
        && readText(json, kDeliveryMode, skill.deliveryMode)
        && readOptionalText(json, kInteractionSchema, skill.interactionSchema)
        && readBool(json, kEnabled, skill.enabled) && readBool(json, kVerified, skill.verified);
    if (!ok)
        return std::nullopt;
    return skill;
}

// Equal entries must hash alike, so a field may be hashed only if operator== compares it. Each
// optional adds its presence as well as its text: an absent scope gives false and an empty text,
// an empty scope true and an empty text, because equality tells them apart.
size_t qHash(const ScannedSkill& s, size_t seed) noexcept
{
    const auto text = [](const std::optional<QString>& v) { return v.value_or(QString()); };
    return qHashMulti(seed, s.name, s.display, s.description, s.agentType, s.kind, s.invocationPrefix, s.origin,
                      s.scope.has_value(), text(s.scope), s.projectPath.has_value(), text(s.projectPath),
                      s.sourceKey.has_value(), text(s.sourceKey), s.sourcePath.has_value(), text(s.sourcePath),
                      s.deliveryMode, s.interactionSchema.has_value(), text(s.interactionSchema), s.enabled,
                      s.verified);
}
