/*
 * Turns remembered terminal bindings into a compact JSON array and back, and sorts bindings by age
 * and terminal. Writing and reading mirror each other: an unset optional field is left out on the
 * way out, and an absent or null key reads back as unset. Reading is all or nothing, and it does
 * not look at age; a caller passes the decoded list through currentById to drop the expired ones.
 * No state is kept here between calls.
 */
#include "session/TerminalBindings.h"

#include "session/HookPayloads.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using ConversationReader::AgentType;

namespace {

// Seconds from 1970 to 2001-01-01 UTC: stored times count from the later date.
constexpr qint64 kReferenceDateOffsetMs = 978307200000;

// Milliseconds survive as the fraction: 1500 ms past the reference date gives 1.5, and an earlier
// date gives a negative number.
double storedSeconds(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch() - kReferenceDateOffsetMs) / 1000.0;
}

// Inverse of storedSeconds. Rounding matters: a fraction times 1000 can land just below the whole
// millisecond, and plain truncation would then lose one.
QDateTime fromStoredSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)) + kReferenceDateOffsetMs, Qt::UTC);
}

/// An optional key: absent or null is fine, any other type than `type` spoils the element.
bool hasOptionalStoredKey(const QJsonObject& entry, QLatin1StringView key, QJsonValue::Type type)
{
    const QJsonValue value = entry.value(key);
    return value.isUndefined() || value.isNull() || value.type() == type;
}

// Null and absent both become nullopt. Another type would too, but decodeStoredBinding has
// rejected such an element before it asks.
std::optional<QString> optionalStoredString(const QJsonObject& entry, QLatin1StringView key)
{
    const QJsonValue value = entry.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<TerminalSessionInfo> decodeStoredBinding(const QJsonValue& value)
{
    // A value that is no object gives an empty one here, so the lookups below find nothing and the
    // isObject test rejects it.
    const QJsonObject entry = value.toObject();
    const QJsonValue sid = entry.value(QLatin1String("sessionId"));
    const QJsonValue tty = entry.value(QLatin1String("tty"));
    const QJsonValue seen = entry.value(QLatin1String("lastSeen"));
    const QJsonValue group = entry.value(QLatin1String("processGroup"));
    // 412.0 passes and 412.5 spoils the element. A value that is no number passes here and is
    // judged by the optional-key test below.
    const bool integralGroup = !group.isDouble() || group.toDouble() == std::trunc(group.toDouble());
    if (!value.isObject() || !sid.isString() || !tty.isString() || !seen.isDouble() || !integralGroup ||
        !hasOptionalStoredKey(entry, QLatin1StringView("processGroup"), QJsonValue::Double) ||
        !hasOptionalStoredKey(entry, QLatin1StringView("cwd"), QJsonValue::String) ||
        !hasOptionalStoredKey(entry, QLatin1StringView("agentType"), QJsonValue::String) ||
        !hasOptionalStoredKey(entry, QLatin1StringView("supersetPaneId"), QJsonValue::String))
        return std::nullopt;
    TerminalSessionInfo info{.sessionId = sid.toString(), .tty = tty.toString(),
                             .cwd = optionalStoredString(entry, QLatin1StringView("cwd")),
                             .supersetPaneId = optionalStoredString(entry, QLatin1StringView("supersetPaneId")),
                             .lastSeen = fromStoredSeconds(seen.toDouble())};
    if (group.isDouble())
        info.processGroup = qint64(group.toDouble());
    // Whatever fromRawValue makes of the name, the element itself is kept.
    if (const auto agent = optionalStoredString(entry, QLatin1StringView("agentType")))
        info.agentType = ConversationReader::AgentTypes::fromRawValue(*agent);
    return info;
}

}  // namespace

// The age limit is strict: a binding exactly lifetimeSecs old is no longer current, while one
// stamped later than `now` has a negative age and is.
bool TerminalBindings::isCurrent(const TerminalSessionInfo& info, const QDateTime& now)
{
    return HookPayloads::isUsableTTY(info.tty) && info.lastSeen.msecsTo(now) < qint64(lifetimeSecs * 1000);
}

QByteArray TerminalBindings::encode(const QList<TerminalSessionInfo>& bindings)
{
    QJsonArray array;
    for (const TerminalSessionInfo& info : bindings) {
        QJsonObject entry{{QStringLiteral("sessionId"), info.sessionId},
                          {QStringLiteral("tty"), info.tty},
                          {QStringLiteral("lastSeen"), storedSeconds(info.lastSeen)}};
        if (info.processGroup)
            entry.insert(QStringLiteral("processGroup"), *info.processGroup);
        if (info.cwd)
            entry.insert(QStringLiteral("cwd"), *info.cwd);
        if (info.agentType)
            entry.insert(QStringLiteral("agentType"), ConversationReader::AgentTypes::rawValue(*info.agentType));
        if (info.supersetPaneId)
            entry.insert(QStringLiteral("supersetPaneId"), *info.supersetPaneId);
        array.append(entry);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<TerminalSessionInfo>> TerminalBindings::decode(const QByteArray& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    // Unparsable data gives a null document, which is no array either, so this one test covers
    // both. An empty array passes and yields an empty list, distinct from nullopt.
    if (!document.isArray())
        return std::nullopt;
    QList<TerminalSessionInfo> bindings;
    for (const QJsonValue& value : document.array()) {
        auto info = decodeStoredBinding(value);
        // One bad element discards the whole list, so a caller never gets part of it.
        if (!info)
            return std::nullopt;
        bindings << std::move(*info);
    }
    return bindings;
}

QHash<QString, TerminalSessionInfo> TerminalBindings::currentById(const QList<TerminalSessionInfo>& bindings,
                                                                  const QDateTime& now)
{
    QHash<QString, TerminalSessionInfo> current;
    // Among current bindings of one session the later in the list wins. Expired ones are skipped
    // before the insert, so they cannot displace a current one.
    for (const TerminalSessionInfo& info : bindings)
        if (isCurrent(info, now))
            current.insert(info.sessionId, info);
    return current;
}

// Noted ids count without a look at their terminal. With A and B noted, C on `tty` and D
// elsewhere, asking for A gives B and C.
QSet<QString> TerminalBindings::otherHolders(const QHash<QString, TerminalSessionInfo>& sessions,
                                             const QStringList& noted, const QString& sessionId,
                                             const QString& tty)
{
    QSet<QString> holders(noted.cbegin(), noted.cend());
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
        if (it->tty == tty)
            holders.insert(it.key());
    // Removed last, since the session itself may have come in from either source.
    holders.remove(sessionId);
    return holders;
}
