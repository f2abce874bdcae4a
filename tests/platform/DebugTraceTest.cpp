/*
 * Checks the trace log that debugLog() and DebugTrace::append() write: where it goes, who may read
 * it, how its lines look and when it is rotated. The first test goes through debugLog() to the
 * runtime directory, the others call append() with a path of their own. Logged lines are read back
 * through messagesIn(), which strips the date, so the expectations name the messages alone.
 */
#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QFile>

#include <sys/stat.h>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QRegularExpression kLine(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000: (.*)$)"));

QStringList messagesIn(const QString& path)
{
    QStringList messages;
    const QList<QByteArray> lines = contentOf(path).split('\n');
    // split() yields at least one piece even for a missing or empty file, so the count never goes
    // below zero. The piece dropped is what follows the last line feed.
    for (const QByteArray& line : lines.first(lines.size() - 1)) {
        const auto match = kLine.match(QString::fromUtf8(line));
        // A line without the date prefix stays in the list as a marker, so a comparison fails and
        // shows it.
        messages << (match.hasMatch() ? match.captured(1) : QStringLiteral("<malformed: ") + line + u'>');
    }
    return messages;
}

}  // namespace

using DebugTraceTest = TempHomeTest;

TEST_F(DebugTraceTest, LinesGoToAPrivateFileOfTheRuntimeDirectoryOnly)
{
    LogCapture console;
    debugLog(QStringLiteral("DUP-SID sid=abc count=2 reason=refresh-store"));
    debugLog(QStringLiteral("Caf\u00e9 \u2713"));
    debugLog(QString());

    const QString path = *Paths::runtimeFile(QStringLiteral("vb-debug.log"));
    EXPECT_EQ(messagesIn(path), (QStringList{QStringLiteral("DUP-SID sid=abc count=2 reason=refresh-store"),
                                             QStringLiteral("Caf\u00e9 \u2713"), QString()}));
    struct stat st {};
    // lstat() reports on the entry itself, so a link to a private file would not pass for one.
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(console.lines().isEmpty());
    EXPECT_FALSE(QFile::exists(tempHome.temp() + QStringLiteral("/vb-debug.log")));
}

TEST_F(DebugTraceTest, AnEntryIsAlwaysOneLine)
{
    const QString path = tempHome.temp() + QStringLiteral("/trace.log");
    ASSERT_TRUE(DebugTrace::append(path, QStringLiteral("PERM-SET sid=a\nFORGED sid=b\r\x1b[2J\tend")));
    // The raw string expects a visible backslash and letter where the message held the control
    // character itself.
    EXPECT_EQ(messagesIn(path), QStringList{QStringLiteral(R"(PERM-SET sid=a\nFORGED sid=b\r\x1b[2J\tend)")});
}

TEST_F(DebugTraceTest, ALinkAtThePathIsNotFollowed)
{
    const QString target = tempHome.temp() + QStringLiteral("/victim");
    const QString path = tempHome.temp() + QStringLiteral("/trace.log");
    {
        QFile victim(target);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("keep\n");
    }
    ASSERT_TRUE(QFile::link(target, path));

    EXPECT_FALSE(DebugTrace::append(path, QStringLiteral("x")));
    EXPECT_EQ(contentOf(target), "keep\n");
}

TEST_F(DebugTraceTest, AFullFileIsRotatedOnceAndStartedAfresh)
{
    const QString path = tempHome.temp() + QStringLiteral("/trace.log");
    constexpr qint64 cap = 100;  // the date prefix makes each line about 32 bytes
    for (const char* message : {"one", "two", "three"})
        ASSERT_TRUE(DebugTrace::append(path, QString::fromLatin1(message), cap));
    EXPECT_EQ(messagesIn(path), (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));

    // With its 27-character prefix and line feed, "one", "two" and "three" take 31 + 31 + 33 = 95
    // bytes, still under the cap. The 32 bytes of "four" would make 127, so the file is moved to
    // ".1" before the line is written.
    ASSERT_TRUE(DebugTrace::append(path, QStringLiteral("four"), cap));
    EXPECT_EQ(messagesIn(path), QStringList{QStringLiteral("four")});
    EXPECT_EQ(messagesIn(path + QStringLiteral(".1")).size(), 3);

    for (const char* message : {"five", "six", "seven"})
        ASSERT_TRUE(DebugTrace::append(path, QString::fromLatin1(message), cap));
    EXPECT_EQ(messagesIn(path), QStringList{QStringLiteral("seven")});
    EXPECT_EQ(messagesIn(path + QStringLiteral(".1")),
              (QStringList{QStringLiteral("four"), QStringLiteral("five"), QStringLiteral("six")}));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".2")));
}
