// A string's end is found by jumping from quote to quote and counting the backslashes before
// each: the end must be the first quote no backslash escapes, after runs of backslashes of
// either parity and wherever they fall in the vector search's blocks, and a string cut off
// before its end reads as none.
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
    // Each body after filler of every length across two vector blocks, so that its quotes and
    // backslashes meet the blocks' edges at every position.
    for (const QByteArray& body : bodies) {
        for (qsizetype filler = 0; filler < 40; ++filler) {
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

}  // namespace
