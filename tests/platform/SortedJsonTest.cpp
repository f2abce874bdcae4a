/*
 * Parses JSON text, writes it back through the sorted compact form and compares the exact bytes,
 * so key order, escaping and number format all count.
 */
#include "platform/SortedJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

QByteArray compactOf(const char* json)
{
    return SortedJson::compact(QJsonDocument::fromJson(json).object());
}

struct CompactCase {
    const char* input;
    const char* expected;
};

class SortedJsonCompact : public ::testing::TestWithParam<CompactCase> {};

TEST_P(SortedJsonCompact, MatchesThePeersBytes)
{
    EXPECT_EQ(compactOf(GetParam().input), QByteArray(GetParam().expected)) << GetParam().input;
}

// Capitals sort before small letters, at every depth, while arrays keep their order.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must stay an integer throughout;
// 1.0 comes out as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortedJsonCompact,
    ::testing::Values(
        CompactCase{R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        CompactCase{R"({"z":{"y":[{"d":1,"c":2}],"x":null}})", R"({"z":{"x":null,"y":[{"c":2,"d":1}]}})"},
        CompactCase{R"({"path":"/tmp/a b"})", R"({"path":"\/tmp\/a b"})"},
        CompactCase{R"({"t":"q\"b\\n\n\t\u0001"})", R"({"t":"q\"b\\n\n\t\u0001"})"},
        CompactCase{R"({"t":"naïve ✓"})", "{\"t\":\"na\xC3\xAFve \xE2\x9C\x93\"}"},
        CompactCase{R"({"big":9007199254740993,"neg":-3,"f":0.5,"e":1.0})", R"({"big":9007199254740993,"e":1,"f":0.5,"neg":-3})"},
        CompactCase{R"({"a":[],"o":{},"t":true,"n":false})", R"({"a":[],"n":false,"o":{},"t":true})"}));

}  // namespace
