#include "platform/FileWindow.h"
#include "platform/RegularFile.h"

#include "support/TempHome.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <utility>

class FileWindowTest : public TempHomeTest {};

TEST_F(FileWindowTest, AWindowFromTheMiddleStartsAtTheNextWholeLine)
{
    const QString path = tempHome.write(QStringLiteral("log.jsonl"), "first line\nsecond\nthird\n");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));

    EXPECT_EQ(FileWindow::read(file, 0, 100), QByteArray("first line\nsecond\nthird\n"));
    EXPECT_EQ(FileWindow::read(file, 3, 100), QByteArray("second\nthird\n"));
    // Starting exactly at a line start keeps that line.
    EXPECT_EQ(FileWindow::read(file, 11, 100), QByteArray("second\nthird\n"));
    EXPECT_EQ(FileWindow::read(file, 12, 100), QByteArray("third\n"));
    // A window holding no line feed is only the middle of a line.
    EXPECT_EQ(FileWindow::read(file, 12, 3), QByteArray());
    EXPECT_EQ(FileWindow::read(file, 0, 0), QByteArray());

    EXPECT_EQ(FileWindow::readTail(path, 12), QByteArray("third\n"));
    EXPECT_EQ(FileWindow::readTail(path, 1000), QByteArray("first line\nsecond\nthird\n"));
    EXPECT_FALSE(FileWindow::readTail(tempHome.path(QStringLiteral("missing.jsonl")), 10));
}

// The positioned reader cuts its windows alike, reads the file as large as it was opened, and
// opens regular files only.
TEST_F(FileWindowTest, APositionedFileCutsItsWindowsAlike)
{
    const QString path = tempHome.write(QStringLiteral("log.jsonl"), "first line\nsecond\nthird\n");
    const std::optional<RegularFile> file = RegularFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 24);

    EXPECT_EQ(FileWindow::read(*file, 0, 100), QByteArray("first line\nsecond\nthird\n"));
    EXPECT_EQ(FileWindow::read(*file, 3, 100), QByteArray("second\nthird\n"));
    EXPECT_EQ(FileWindow::read(*file, 11, 100), QByteArray("second\nthird\n"));
    EXPECT_EQ(FileWindow::read(*file, 12, 3), QByteArray());
    // Read into one buffer, each window is what read() gives, whatever an earlier one left there.
    QByteArray buffer;
    for (const auto& [offset, length] : {std::pair{0, 100}, {3, 100}, {11, 100}, {12, 3}, {12, 100}, {0, 0}, {30, 5}}) {
        const auto window = FileWindow::readInto(*file, offset, length, buffer);
        ASSERT_TRUE(window) << offset << " " << length;
        EXPECT_EQ(*window, *FileWindow::read(*file, offset, length)) << offset << " " << length;
    }
    EXPECT_FALSE(FileWindow::readInto(*file, -1, 10, buffer));
    EXPECT_EQ(file->readFrom(18), QByteArray("third\n"));
    EXPECT_EQ(file->read(30, 10), QByteArray());
    EXPECT_EQ(file->readFrom(30), QByteArray());
    EXPECT_FALSE(file->read(-1, 10));

    appendBytes(path, "fourth\n");
    EXPECT_EQ(file->readFrom(18), QByteArray("third\n"));
    EXPECT_EQ(RegularFile::open(path)->readFrom(18), QByteArray("third\nfourth\n"));

    const QString fifo = tempHome.path(QStringLiteral("fifo.jsonl"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(RegularFile::open(fifo));
    EXPECT_FALSE(RegularFile::open(tempHome.home()));
    EXPECT_FALSE(RegularFile::open(tempHome.path(QStringLiteral("missing.jsonl"))));
}

namespace {

// The access time of `path` after it was set an hour before its modification time, when the
// file system then records reads (as relatime does for a file written since its last read).
std::optional<timespec> accessTimeAfter(const QString& path, const std::function<void()>& read)
{
    const QByteArray native = QFile::encodeName(path);
    const timespec times[2] = {{1'000'000, 0}, {1'003'600, 0}};
    if (::utimensat(AT_FDCWD, native.constData(), times, 0) != 0)
        return std::nullopt;
    read();
    struct stat info {};
    if (::stat(native.constData(), &info) != 0)
        return std::nullopt;
    return info.st_atim;
}

}  // namespace

TEST_F(FileWindowTest, APositionedReadOfTheUsersOwnFileLeavesItsAccessTimeAlone)
{
    const QString path = tempHome.write(QStringLiteral("log.jsonl"), "first line\n");
    const auto plain = accessTimeAfter(path, [&] {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        (void)file.readAll();
    });
    ASSERT_TRUE(plain);
    if (plain->tv_sec == 1'000'000)
        GTEST_SKIP() << "this file system records no reads";
    const auto positioned = accessTimeAfter(path, [&] { ASSERT_EQ(RegularFile::open(path)->readFrom(0), "first line\n"); });
    ASSERT_TRUE(positioned);
    EXPECT_EQ(positioned->tv_sec, 1'000'000);
}

TEST_F(FileWindowTest, ACharacterCutAtTheEdgeCostsOnlyItself)
{
    // The window ends in the middle of "é"; the text before it survives.
    const QString path = tempHome.write(QStringLiteral("cut.jsonl"), "xx\n{\"t\":\"caf\xc3\xa9\"}\n");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto window = FileWindow::read(file, 1, 12);
    ASSERT_TRUE(window);
    EXPECT_EQ(QString::fromUtf8(*window), QStringLiteral("{\"t\":\"caf\uFFFD"));

    // A tail that starts inside a character drops that partial line, not the window.
    const QString tailed = tempHome.write(QStringLiteral("tail.jsonl"), "\xc3\xa9\xc3\xa9\xc3\xa9\nok\n");
    EXPECT_EQ(FileWindow::readTailText(tailed, 6), QStringLiteral("ok\n"));
}

TEST_F(FileWindowTest, AGenerousLimitHoldsOnlyWhatTheFileHas)
{
    const QString path = tempHome.write(QStringLiteral("short.jsonl"), "one\ntwo\n");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto window = FileWindow::read(file, 0, 2'000'000);
    ASSERT_TRUE(window);
    EXPECT_EQ(*window, QByteArray("one\ntwo\n"));
    EXPECT_LT(window->capacity(), 4096);

    ASSERT_TRUE(file.seek(4));
    const QByteArray rest = FileWindow::readUpTo(file, 1 << 20);
    EXPECT_EQ(rest, QByteArray("two\n"));
    EXPECT_LT(rest.capacity(), 4096);
    EXPECT_TRUE(FileWindow::readUpTo(file, 1 << 20).isEmpty());

    // Files that report no size still read up to the limit.
    QFile status(QStringLiteral("/proc/self/status"));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    EXPECT_TRUE(FileWindow::readUpTo(status, 1 << 20).startsWith("Name:"));
}

TEST_F(FileWindowTest, ATailReadIntoOneBufferGivesEachFileItsOwnAlignedBytes)
{
    const QString longer = tempHome.write(QStringLiteral("long.jsonl"), "first line\nsecond\nthird\n");
    const QString shorter = tempHome.write(QStringLiteral("short.jsonl"), "one\n");
    QByteArray buffer;
    struct Case {
        QString path;
        qint64 maxBytes;
        QByteArrayView bytes;
        qint64 offset;
    };
    // The shorter file read after the longer one sees none of the longer one's bytes left behind.
    for (const Case& c : {Case{longer, 12, "third\n", 12}, Case{longer, 13, "second\nthird\n", 11},
                          Case{longer, 1000, "first line\nsecond\nthird\n", 0}, Case{shorter, 1000, "one\n", 0},
                          Case{longer, 3, "", 21}}) {
        const auto tail = FileWindow::readTailInto(c.path, c.maxBytes, buffer);
        ASSERT_TRUE(tail) << c.maxBytes;
        EXPECT_EQ(tail->bytes, c.bytes) << c.maxBytes;
        EXPECT_EQ(tail->offset, c.offset);
        EXPECT_EQ(tail->fileSize, QFileInfo(c.path).size());
    }
    EXPECT_FALSE(FileWindow::readTailInto(tempHome.path(QStringLiteral("missing.jsonl")), 10, buffer));
    EXPECT_FALSE(FileWindow::readTailInto(tempHome.path(QString()), 10, buffer));
}
