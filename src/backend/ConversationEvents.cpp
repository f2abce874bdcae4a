/*
 * Converts conversation events between their in-memory form and the JSON used for backend rows.
 * AnyCodable and the payload functions call one another, so nested arrays and objects are handled
 * by recursion in both directions. Row parsing is strict about the row's own keys and yields no
 * row if one is missing or of the wrong type, while payload values fall back to null. Nothing here
 * keeps state between calls.
 */
#include "backend/ConversationEvents.h"

#include <QCborValue>
#include <QJsonArray>
#include <QStringList>

#include <array>

namespace {

// The index is the numeric value of EventKind, so both lists must keep the same order: turnAborted
// is 14, and entry 14 is turn_aborted. A new kind needs its text at the matching place and a
// larger array size; too few texts would leave null pointers at the end.
const std::array<const char*, 17> kKindTexts = {
    "user_message",       "text_delta",     "text_complete",   "thinking_delta",    "thinking_complete",
    "tool_use_start",     "tool_input_delta", "tool_use_end",  "tool_result",       "permission_request",
    "permission_resolved", "subagent_start", "subagent_complete", "turn_complete",  "turn_aborted",
    "compacting_start",   "compacting_end",
};

// Has one overload for each alternative of AnyCodable's variant, as std::visit must be able to
// call it with any of them. Arrays and dictionaries come back through toJson for their elements.
struct JsonOf {
    QJsonValue operator()(bool value) const { return value; }
    QJsonValue operator()(qint64 value) const { return value; }
    QJsonValue operator()(double value) const { return value; }
    QJsonValue operator()(const QString& value) const { return value; }
    QJsonValue operator()(const AnyCodable::Array& values) const
    {
        QJsonArray array;
        for (const AnyCodable& value : values)
            array.append(value.toJson());
        return array;
    }
    QJsonValue operator()(const AnyCodable::Dict& values) const { return payloadJson(values); }
    QJsonValue operator()(std::monostate) const { return QJsonValue::Null; }
};

std::optional<qint64> integerMember(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    // QJsonValue reports one Double type for all numbers; its CBOR form tells integers apart. A 7
    // passes, while 2.5, a string holding 7 and a missing key give none instead of a silent 0.
    if (!QCborValue::fromJsonValue(value).isInteger())
        return std::nullopt;
    return value.toInteger();
}

std::optional<QString> stringMember(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

}  // namespace

AnyCodable AnyCodable::fromAny(const QVariant& value)
{
    // The exact stored type decides: an unsigned integer, for example, has no case here and
    // becomes null.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return AnyCodable(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
        return AnyCodable(value.toLongLong());
    case QMetaType::Double:
        return AnyCodable(value.toDouble());
    case QMetaType::QString:
        return AnyCodable(value.toString());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Array array;
        // toList also turns a QStringList into variants, so both list types share this loop.
        for (const QVariant& element : value.toList())
            array.push_back(fromAny(element));
        return AnyCodable(std::move(array));
    }
    case QMetaType::QVariantMap: {
        Dict dict;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            dict.emplace(it.key(), fromAny(it.value()));
        return AnyCodable(std::move(dict));
    }
    default:
        return {};
    }
}

AnyCodable AnyCodable::fromJson(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return AnyCodable(value.toBool());
    case QJsonValue::Double:
        if (QCborValue::fromJsonValue(value).isInteger())
            return AnyCodable(value.toInteger());
        return AnyCodable(value.toDouble());
    case QJsonValue::String:
        return AnyCodable(value.toString());
    case QJsonValue::Array: {
        Array array;
        for (const QJsonValue& element : value.toArray())
            array.push_back(fromJson(element));
        return AnyCodable(std::move(array));
    }
    case QJsonValue::Object:
        return AnyCodable(payloadFromJson(value.toObject()));
    default:
        return {};
    }
}

QJsonValue AnyCodable::toJson() const
{
    return std::visit(JsonOf{}, m_value);
}

QJsonObject payloadJson(const EventPayload& payload)
{
    // An empty payload, as a turn abort has, gives an empty object rather than null, and
    // EventRow::fromJson accepts only an object.
    QJsonObject json;
    for (const auto& [key, value] : payload)
        json.insert(key, value.toJson());
    return json;
}

EventPayload payloadFromJson(const QJsonObject& json)
{
    EventPayload payload;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it)
        payload.emplace(it.key(), AnyCodable::fromJson(it.value()));
    return payload;
}

namespace ConversationEvents {

QString rawValue(EventKind kind)
{
    // A value outside the table makes at throw rather than read past the end.
    return QString::fromLatin1(kKindTexts.at(static_cast<size_t>(kind)));
}

std::optional<EventKind> kindFromRawValue(const QString& text)
{
    // The position found is the enum value, so text_complete at index 2 gives textComplete.
    for (size_t i = 0; i < kKindTexts.size(); ++i) {
        if (text == QLatin1String(kKindTexts.at(i)))
            return static_cast<EventKind>(i);
    }
    return std::nullopt;
}

QString counterKey(const QString& sessionId, qint64 turnNumber)
{
    // The turn follows the last colon and holds none itself, so two different pairs cannot share a
    // key even when a session id contains colons.
    return sessionId + QLatin1Char(':') + QString::number(turnNumber);
}

EventRow EventRow::from(const ConversationEvent& event, const QString& userId)
{
    return {.sessionId = event.sessionId,
            .userId = userId,
            .turnNumber = event.turnNumber,
            .eventSeq = event.eventSeq,
            .kind = rawValue(event.kind),
            .payload = event.payload};
}

QJsonObject EventRow::toJson() const
{
    return {{QStringLiteral("session_id"), sessionId},     {QStringLiteral("user_id"), userId},
            {QStringLiteral("turn_number"), turnNumber},   {QStringLiteral("event_seq"), eventSeq},
            {QStringLiteral("kind"), kind},                {QStringLiteral("payload"), payloadJson(payload)}};
}

std::optional<EventRow> EventRow::fromJson(const QJsonObject& json)
{
    const auto sessionId = stringMember(json, "session_id");
    const auto userId = stringMember(json, "user_id");
    const auto turnNumber = integerMember(json, "turn_number");
    const auto eventSeq = integerMember(json, "event_seq");
    // The kind stays text, so a row with a kind unknown to kindFromRawValue is still read.
    const auto kind = stringMember(json, "kind");
    const QJsonValue payload = json.value(QLatin1String("payload"));
    if (!sessionId || !userId || !turnNumber || !eventSeq || !kind || !payload.isObject())
        return std::nullopt;
    return EventRow{.sessionId = *sessionId,
                    .userId = *userId,
                    .turnNumber = *turnNumber,
                    .eventSeq = *eventSeq,
                    .kind = *kind,
                    .payload = payloadFromJson(payload.toObject())};
}

QJsonObject EventSeqMaxRow::toJson() const
{
    return {{QStringLiteral("session_id"), sessionId},
            {QStringLiteral("turn_number"), turnNumber},
            {QStringLiteral("max"), maxEventSeq}};
}

std::optional<EventSeqMaxRow> EventSeqMaxRow::fromJson(const QJsonObject& json)
{
    const auto sessionId = stringMember(json, "session_id");
    const auto turnNumber = integerMember(json, "turn_number");
    const auto maxEventSeq = integerMember(json, "max");
    // A missing number gets no default: the emitter's seed takes a row without one as an
    // unreadable answer and tries again later.
    if (!sessionId || !turnNumber || !maxEventSeq)
        return std::nullopt;
    return EventSeqMaxRow{.sessionId = *sessionId, .turnNumber = *turnNumber, .maxEventSeq = *maxEventSeq};
}

}  // namespace ConversationEvents
