/*
 * Checks, without a backend, the value and row types that conversation events are stored with.
 * AnyCodable has to keep the kind of each value when it is built from a QVariant or from JSON, and
 * has to turn back into the same JSON. The event kinds must match their stored text exactly, and
 * the rows must survive a round trip through JSON but be refused when a key is missing.
 */
#include "backend/ConversationEvents.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using ConversationEvents::EventKind;
using ConversationEvents::EventRow;
using ConversationEvents::EventSeqMaxRow;

namespace {

// QJsonDocument takes only an array or an object at its top level, so a bare value such as 3 is
// parsed as [3] and taken out again.
QJsonValue parsed(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().first();
}

}  // namespace

TEST(ConversationEventsTest, UntypedValuesKeepTheirKind)
{
    using Kind = AnyCodable::Kind;
    EXPECT_EQ(AnyCodable::fromAny(true).kind(), Kind::boolean);
    EXPECT_EQ(AnyCodable::fromAny(1).kind(), Kind::integer);
    // A whole number held as a double stays real; the kind follows the type, not the value.
    EXPECT_EQ(AnyCodable::fromAny(1.0).kind(), Kind::real);
    EXPECT_EQ(AnyCodable::fromAny(QVariant()).kind(), Kind::null);
    // A date has no counterpart among the kinds and becomes null, but it keeps its place, so the
    // list still has three entries.
    const AnyCodable list =
        AnyCodable::fromAny(QVariantList{QStringLiteral("a"), qint64(2), QDateTime::currentDateTimeUtc()});
    EXPECT_EQ(list, AnyCodable(AnyCodable::Array{AnyCodable(QStringLiteral("a")), AnyCodable(qint64(2)), AnyCodable()}));
    // A null value keeps its key in the map instead of being dropped.
    const AnyCodable map =
        AnyCodable::fromAny(QVariantMap{{"names", QStringList{"x"}}, {"none", QVariant()}});
    EXPECT_EQ(map, AnyCodable(AnyCodable::Dict{{"names", AnyCodable(AnyCodable::Array{AnyCodable(QStringLiteral("x"))})},
                                               {"none", AnyCodable()}}));
}

TEST(ConversationEventsTest, JsonNumbersStayIntegersOrDoubles)
{
    using Kind = AnyCodable::Kind;
    EXPECT_EQ(AnyCodable::fromJson(parsed("3")).kind(), Kind::integer);
    EXPECT_EQ(AnyCodable::fromJson(parsed("3.5")).kind(), Kind::real);
    EXPECT_EQ(AnyCodable::fromJson(parsed("true")).kind(), Kind::boolean);
    const AnyCodable mixed = AnyCodable::fromJson(parsed(R"([1, "a", null, {"k": 2.5}])"));
    EXPECT_EQ(mixed, AnyCodable(AnyCodable::Array{AnyCodable(qint64(1)), AnyCodable(QStringLiteral("a")), AnyCodable(),
                                                  AnyCodable(AnyCodable::Dict{{"k", AnyCodable(2.5)}})}));
    EXPECT_EQ(mixed.toJson(), parsed(R"([1, "a", null, {"k": 2.5}])"));
}

TEST(ConversationEventsTest, KindsMatchTheirTextExactly)
{
    EXPECT_EQ(ConversationEvents::kindFromRawValue("turn_complete"), EventKind::turnComplete);
    EXPECT_EQ(ConversationEvents::rawValue(EventKind::compactingEnd), "compacting_end");
    // Case, hyphen, trailing space and empty text each give nullopt: nothing is trimmed or folded
    // before the comparison.
    for (const char* text : {"Turn_Complete", "turn-complete", "turn_complete ", ""})
        EXPECT_EQ(ConversationEvents::kindFromRawValue(text), std::nullopt) << text;
}

TEST(ConversationEventsTest, RowsRoundTripAndRequireEveryKey)
{
    // The turn number is 0 on purpose: a zero must count as present, not as a missing key.
    const EventRow row{.sessionId = "s", .userId = "u", .turnNumber = 0, .eventSeq = 4, .kind = "turn_aborted"};
    EXPECT_EQ(row.toJson()["payload"], QJsonObject());  // an empty object, never null
    EXPECT_EQ(EventRow::fromJson(row.toJson()), row);
    QJsonObject missing = row.toJson();
    missing.remove("kind");
    EXPECT_EQ(EventRow::fromJson(missing), std::nullopt);

    const EventSeqMaxRow max{.sessionId = "s", .turnNumber = 0, .maxEventSeq = 7};
    EXPECT_EQ(EventSeqMaxRow::fromJson(max.toJson()), max);
    // Without max_event_seq the row is refused instead of being read as 0.
    EXPECT_EQ(EventSeqMaxRow::fromJson({{"session_id", "s"}, {"turn_number", 0}}), std::nullopt);
    EXPECT_EQ(ConversationEvents::counterKey("s", 5), "s:5");
}
