/*
 * Converts agents, statuses and status updates to and from their text and JSON forms, and matches
 * lines of text against patterns for blocked and done. The two tables serve both directions, so
 * what `toJson` writes is what `fromJson` looks up. Reading is strict: one malformed field rejects
 * the whole update. The pattern lists are plain strings that go through `compile` once before
 * `matchesAny` tests lines with them.
 */
#include "shared/Agent.h"

#include "shared/RawValues.h"

namespace {

// The size in the type has to grow with each row added. These texts appear in the JSON, so
// changing one makes updates written earlier unreadable.
constexpr RawValueTable<Agent, 8> kAgents{{{
    {Agent::claude, "claude"},
    {Agent::aider, "aider"},
    {Agent::codex, "codex"},
    {Agent::gemini, "gemini"},
    {Agent::opencode, "opencode"},
    {Agent::copilot, "copilot"},
    {Agent::kiro, "kiro"},
    {Agent::droid, "droid"},
}}};

constexpr RawValueTable<AgentStatus, 6> kStatuses{{{
    {AgentStatus::running, "RUNNING"},
    {AgentStatus::blocked, "BLOCKED"},
    {AgentStatus::permission, "PERMISSION"},
    {AgentStatus::compacting, "COMPACTING"},
    {AgentStatus::done, "DONE"},
    {AgentStatus::idle, "IDLE"},
}}};

// Shared by `toJson` and `fromJson`, so the two cannot drift apart in a key's spelling.
const QString kAgentName = QStringLiteral("agentName");
const QString kSessionId = QStringLiteral("sessionId");
const QString kStatus = QStringLiteral("status");
const QString kDetails = QStringLiteral("details");
const QString kCharacterStyle = QStringLiteral("characterStyle");
const QString kUpdatedAt = QStringLiteral("updatedAt");

// A present optional key must hold a string (or null); anything else is corrupted data.
template <typename T, typename Convert>
bool readOptionalString(const QJsonObject& json, const QString& key, std::optional<T>& out, Convert convert)
{
    const QJsonValue v = json.value(key);
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    // A string the converter does not know fails as well, so an unknown style is an error and not
    // a missing value.
    out = convert(v.toString());
    return out.has_value();
}

}  // namespace

namespace Agents {
QString rawValue(Agent agent) { return kAgents.rawValue(agent); }
std::optional<Agent> fromRawValue(const QString& raw) { return kAgents.fromRawValue(raw); }
}  // namespace Agents

namespace AgentStatuses {
QString rawValue(AgentStatus status) { return kStatuses.rawValue(status); }
std::optional<AgentStatus> fromRawValue(const QString& raw) { return kStatuses.fromRawValue(raw); }
}  // namespace AgentStatuses

QJsonObject StatusUpdate::toJson() const
{
    // The time is written in UTC with milliseconds: 12:00:00.250 at +02:00 becomes 10:00:00.250Z.
    QJsonObject json{
        {kAgentName, Agents::rawValue(agentName)},
        {kSessionId, sessionId},
        {kStatus, AgentStatuses::rawValue(status)},
        {kUpdatedAt, updatedAt.toUTC().toString(Qt::ISODateWithMs)},
    };
    // Unset options are left out instead of being written as null; `fromJson` accepts either.
    if (details)
        json.insert(kDetails, *details);
    if (characterStyle)
        json.insert(kCharacterStyle, CharacterStyles::rawValue(*characterStyle));
    return json;
}

std::optional<StatusUpdate> StatusUpdate::fromJson(const QJsonObject& json)
{
    const QJsonValue agent = json.value(kAgentName);
    const QJsonValue session = json.value(kSessionId);
    const QJsonValue status = json.value(kStatus);
    const QJsonValue updated = json.value(kUpdatedAt);
    // These four keys are required. A number or null in any of them ends the read before a
    // conversion is tried.
    if (!agent.isString() || !session.isString() || !status.isString() || !updated.isString())
        return std::nullopt;
    const auto agentName = Agents::fromRawValue(agent.toString());
    const auto agentStatus = AgentStatuses::fromRawValue(status.toString());
    const QDateTime updatedAt = QDateTime::fromString(updated.toString(), Qt::ISODateWithMs);
    if (!agentName || !agentStatus || !updatedAt.isValid())
        return std::nullopt;

    StatusUpdate update{*agentName, session.toString(), *agentStatus, std::nullopt, std::nullopt, updatedAt};
    // This converter accepts every string, the empty one included, so `details` can fail by its
    // type alone.
    const bool detailsOk = readOptionalString(json, kDetails, update.details,
                                              [](const QString& s) { return std::optional<QString>(s); });
    const bool styleOk = readOptionalString(json, kCharacterStyle, update.characterStyle, CharacterStyles::fromRawValue);
    if (!detailsOk || !styleOk)
        return std::nullopt;
    return update;
}

namespace AgentPatterns {

const QStringList& blockedPatterns()
{
    // The separator in "rate limited" is optional, so "rate-limited" and "ratelimited" match too.
    // "error:" needs a line start or whitespace before it and whitespace after it, so "MyError: x"
    // does not match.
    static const QStringList patterns{
        QStringLiteral(R"(\bwaiting for (?:input|user|confirmation)\b)"),
        QStringLiteral(R"(\brate[\s._-]?limited\b)"),
        QStringLiteral(R"((?:^|\s)error:\s)"),
        QStringLiteral(R"(\bpermission denied\b)"),
        QStringLiteral(R"(\bapproval required\b)"),
    };
    return patterns;
}

const QStringList& donePatterns()
{
    // The word boundaries let "Done." match but not "abandoned".
    static const QStringList patterns{
        QStringLiteral(R"(\bcompleted successfully\b)"),
        QStringLiteral(R"(\btask finished\b)"),
        QStringLiteral(R"(\bdone\b)"),
    };
    return patterns;
}

// Matching ignores case. An invalid pattern is skipped without notice, so the result can be
// shorter than the input.
QList<QRegularExpression> compile(const QStringList& patterns)
{
    QList<QRegularExpression> expressions;
    for (const QString& pattern : patterns) {
        QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
        if (expression.isValid())
            expressions.append(expression);
    }
    return expressions;
}

// A hit anywhere in the line is enough, and an empty list matches nothing.
bool matchesAny(const QList<QRegularExpression>& expressions, const QString& line)
{
    return std::any_of(expressions.begin(), expressions.end(),
                       [&](const QRegularExpression& e) { return e.match(line).hasMatch(); });
}

}  // namespace AgentPatterns
