#include "transcripts/JsonLines.h"

#include "support/TempHome.h"
#include "support/TestFiles.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace ConversationReader::detail;

namespace {

struct Seen {
    QByteArrayList lines;
    QList<qint64> starts;
};

struct LinesCase {
    const char* name;
    QByteArray content;
    LinePosition from;
    QByteArrayList lines;
    QList<qint64> starts;
    LinePosition next;
    QByteArray unfinished;
};

class JsonLinesTest : public TempHomeTest {
protected:
    // Every line handed out, read from `from` with lines of at most `longest` bytes.
    LinesRead read(const QByteArray& content, LinePosition from, qsizetype longest, Seen& seen)
    {
        const QString path = tempHome.write(QStringLiteral("lines.jsonl"), content);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return readLines(file, from, longest, [&](QByteArrayView line, qint64 start) {
            seen.lines << line.toByteArray();
            seen.starts << start;
        });
    }
};

}  // namespace

// A line over the cap is never held or handed out, wherever it ends, and the read moves past it:
// a read that ends inside one goes on where it stopped, at the line after it.
TEST_F(JsonLinesTest, LinesOverTheCapArePassedOverUpToTheirLineFeed)
{
    constexpr qsizetype kCap = 8;
    const LinesCase cases[] = {
        {"whole lines", "a\nbb\n\n", {}, {"a", "bb", ""}, {0, 2, 5}, {6, false}, ""},
        {"last line unfinished", "a\nbc", {}, {"a"}, {0}, {2, false}, "bc"},
        {"a long line between", "a\n0123456789\nc\n", {}, {"a", "c"}, {0, 13}, {15, false}, ""},
        {"a line of the cap", "01234567\n", {}, {"01234567"}, {0}, {9, false}, ""},
        {"ends inside a long line", "a\n0123456789", {}, {"a"}, {0}, {12, true}, ""},
        {"goes on inside it", "a\n0123456789xyz\nd\ne", {12, true}, {"d"}, {16}, {18, false}, "e"},
        {"from a line start", "a\nbb\nc\n", {2, false}, {"bb", "c"}, {2, 5}, {7, false}, ""},
    };
    for (const LinesCase& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        const LinesRead result = read(c.content, c.from, kCap, seen);
        EXPECT_EQ(seen.lines, c.lines);
        EXPECT_EQ(seen.starts, c.starts);
        EXPECT_EQ(result.next, c.next);
        EXPECT_EQ(result.unfinished, c.unfinished);
    }
}

// The file is read a chunk at a time: a line across chunks is joined whole, and one that grows
// past the cap across them is dropped as soon as it does.
TEST_F(JsonLinesTest, LinesAcrossChunksAreJoinedOrPassedOverAlike)
{
    const QByteArray across = QByteArray(1536 * 1024, 'x');
    const QByteArray content = "a\n" + across + "\nb\n" + QByteArray(3 * 1024 * 1024, '\0');
    for (const qsizetype cap : {qsizetype(2 * 1024 * 1024), qsizetype(1024 * 1024)}) {
        SCOPED_TRACE(cap);
        Seen seen;
        const LinesRead result = read(content, {}, cap, seen);
        const QByteArrayList expected = cap > across.size() ? QByteArrayList{"a", across, "b"} : QByteArrayList{"a", "b"};
        EXPECT_EQ(seen.lines, expected);
        EXPECT_EQ(seen.starts.last(), 2 + across.size() + 1);
        EXPECT_EQ(result.next, (LinePosition{content.size(), true}));
        EXPECT_TRUE(result.unfinished.isEmpty());
    }
}
