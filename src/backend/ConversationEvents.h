#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QVariant>

#include <map>
#include <optional>
#include <variant>
#include <vector>

/// One payload value of a conversation event: a JSON value that keeps integers apart from
/// other numbers, so 3 stays an integer and 3.0 a double through a round trip.
class AnyCodable {
public:
    using Array = std::vector<AnyCodable>;
    using Dict = std::map<QString, AnyCodable>;
    enum class Kind { boolean, integer, real, string, array, dict, null };

    AnyCodable() = default;
    explicit AnyCodable(bool value) : m_value(value) {}
    explicit AnyCodable(qint64 value) : m_value(value) {}
    explicit AnyCodable(double value) : m_value(value) {}
    explicit AnyCodable(QString value) : m_value(std::move(value)) {}
    explicit AnyCodable(Array value) : m_value(std::move(value)) {}
    explicit AnyCodable(Dict value) : m_value(std::move(value)) {}

    /// An untyped value: booleans before integers; a type without a JSON form becomes null.
    [[nodiscard]] static AnyCodable fromAny(const QVariant& value);
    /// Never fails: a value of no known form becomes null.
    [[nodiscard]] static AnyCodable fromJson(const QJsonValue& value);
    [[nodiscard]] QJsonValue toJson() const;

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(m_value.index()); }
    [[nodiscard]] const auto& value() const { return m_value; }
    bool operator==(const AnyCodable&) const = default;

private:
    std::variant<bool, qint64, double, QString, Array, Dict, std::monostate> m_value{std::monostate{}};
};

using EventPayload = std::map<QString, AnyCodable>;

[[nodiscard]] QJsonObject payloadJson(const EventPayload& payload);
[[nodiscard]] EventPayload payloadFromJson(const QJsonObject& json);

namespace ConversationEvents {

/// The kinds a `conversation_events` row can carry; readers accept all, this app emits six.
enum class EventKind {
    userMessage,
    textDelta,
    textComplete,
    thinkingDelta,
    thinkingComplete,
    toolUseStart,
    toolInputDelta,
    toolUseEnd,
    toolResult,
    permissionRequest,
    permissionResolved,
    subagentStart,
    subagentComplete,
    turnComplete,
    turnAborted,
    compactingStart,
    compactingEnd,
};
[[nodiscard]] QString rawValue(EventKind kind);
/// Exact, case-sensitive match; any other text gives none.
[[nodiscard]] std::optional<EventKind> kindFromRawValue(const QString& text);

/// One event as numbered in memory.
struct ConversationEvent {
    QString sessionId{};
    qint64 turnNumber = 0;
    qint64 eventSeq = 0;
    EventKind kind = EventKind::userMessage;
    EventPayload payload{};

    bool operator==(const ConversationEvent&) const = default;
};

/// A `conversation_events` row as sent; every key is required when read back.
struct EventRow {
    QString sessionId{};
    QString userId{};
    qint64 turnNumber = 0;
    qint64 eventSeq = 0;
    QString kind{};
    EventPayload payload{};

    bool operator==(const EventRow&) const = default;
    [[nodiscard]] static EventRow from(const ConversationEvent& event, const QString& userId);
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static std::optional<EventRow> fromJson(const QJsonObject& json);
};

/// The highest stored number of one session and turn, as the seeding procedure answers it.
struct EventSeqMaxRow {
    QString sessionId{};
    qint64 turnNumber = 0;
    qint64 maxEventSeq = 0;

    bool operator==(const EventSeqMaxRow&) const = default;
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static std::optional<EventSeqMaxRow> fromJson(const QJsonObject& json);
};

/// The counter key of a session's turn: "<session id>:<turn>".
[[nodiscard]] QString counterKey(const QString& sessionId, qint64 turnNumber);

}  // namespace ConversationEvents
