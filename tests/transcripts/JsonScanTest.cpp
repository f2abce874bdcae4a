// A string's end is found by jumping from quote to quote and counting the backslashes before
// each: the end must be the first quote no backslash escapes, after runs of backslashes of
// either parity and wherever they fall in the vector search's blocks, and a string cut off
// before its end reads as none.
#include "transcripts/JsonLines.h"
#include "transcripts/JsonScan.h"

#include <gtest/gtest.h>

using ConversationReader::detail::JsonScan;

namespace {

// The raw bytes of the string that opens `text`, and whether the scan went on cleanly after it.
std::optional<QByteArray> rawStringOf(const QByteArray& text)
{
    JsonScan scan(text);
    const std::optional<QByteArrayView> raw = scan.string();
    if (!raw)
        return std::nullopt;
    return raw->toByteArray();
}

TEST(JsonScanTest, AStringEndsAtTheFirstQuoteNoBackslashEscapesWhereverItFalls)
{
    const QList<QByteArray> bodies{
        "",         "plain",      "\\\"",       "\\\\",       "a\\\\\\\"b", "\\\\\\\\",
        "gr\xc3\xbc\xc3\x9f" "e", "\\u00e9\\n", "x\\\\\\\\\\\"y",
    };
    // Each body after filler of every length across three steps of the vector search, so that its
    // quotes and backslashes meet the steps' edges at every position.
    for (const QByteArray& body : bodies) {
        for (qsizetype filler = 0; filler < 100; ++filler) {
            const QByteArray inside = QByteArray(filler, 'a') + body;
            EXPECT_EQ(rawStringOf("\"" + inside + "\" , 1"), inside) << inside.constData();
            EXPECT_EQ(rawStringOf("\"" + inside + "\""), inside) << inside.constData();
        }
    }
}

TEST(JsonScanTest, AStringWithoutItsEndReadsAsNone)
{
    const QList<QByteArray> texts{"\"", "\"abc", "\"abc\\\"", "\"abc\\", "\"" + QByteArray(37, 'x') + "\\\"",
                                  "\"" + QByteArray(31, 'x') + "\\"};
    for (const QByteArray& text : texts) {
        JsonScan scan(text);
        EXPECT_FALSE(scan.string()) << text.constData();
        EXPECT_FALSE(scan.ok()) << text.constData();
    }
}

TEST(JsonScanTest, MembersAfterLongEscapedTextsAreStillRead)
{
    const QByteArray text = "{\"text\":\"" + QByteArray("say \\\"hi\\\"\\n").repeated(20) + "\\\\\",\"id\":\"t1\"}";
    std::optional<QString> id;
    JsonScan scan(text);
    EXPECT_TRUE(scan.object([&](QByteArrayView key, JsonScan& value) {
        if (key == "id")
            id = value.decodedString();
        else
            return value.skip();
        return value.ok();
    }));
    EXPECT_TRUE(scan.finished());
    EXPECT_EQ(id, QStringLiteral("t1"));
}

// A member read in place is the member the decoded object gives, or the line is left to the
// decoder wherever the two could differ.
TEST(JsonScanTest, AStringMemberReadsAsTheDecodedObjectOrLeavesTheLine)
{
    const struct {
        QByteArray line;
        bool decided;
    } cases[]{
        {R"({"cwd":"/a/b","x":1})", true},
        {R"({"x":[1,{"cwd":"nested"}],"y":{"cwd":"no"},"cwd":"/a\u00e9\/b \"q\""})", true},
        {" { \"cwd\" : \"gr\xc3\xbc\xc3\x9f" "e\" } ", true},
        {R"({"cwd":7})", true},
        {R"({"cwd":null,"a":true})", true},
        {R"({"a":1})", true},
        {R"({})", true},
        // Left to the decoder: malformed as the decoder has it,
        {R"({"a":01,"cwd":"x"})", false},
        {R"({"a":-00.5,"cwd":"x"})", false},
        {R"({"a":[0,-0,0.5,-0e1,10],"cwd":"x"})", true},
        {R"({"a":1.,"cwd":"x"})", false},
        {R"({"a":1,"cwd":"x",})", false},
        {R"({"a":tru,"cwd":"x"})", false},
        // or where the two could differ.
        {R"({"cwd":"x","cwd":"y"})", false},
        {R"({"c\u0077d":"x"})", false},
        {R"({"cwd":"bad \u12"})", false},
        {R"(["cwd"])", false},
        {R"({"cwd":"x")", false},
        {R"({"cwd":"x"} {})", false},
        {"{\"cwd\":\"a\xff\"}", false},
        {"{\"cwd\":\"a\tb\"}", false},
    };
    for (const auto& c : cases) {
        const auto scanned = ConversationReader::detail::scanStringMember(c.line, "cwd");
        const auto decoded = ConversationReader::detail::parseJsonObjectLine(c.line);
        const QJsonValue value = decoded ? decoded->value(QLatin1String("cwd")) : QJsonValue();
        EXPECT_EQ(scanned.has_value(), c.decided) << c.line.constData();
        if (scanned) {
            EXPECT_EQ(*scanned, value.isString() ? std::optional(value.toString()) : std::nullopt)
                << c.line.constData();
        }
    }
}

}  // namespace
