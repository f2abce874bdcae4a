#include "platform/DirectoryListing.h"

#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Names as the file system holds them, undecodable bytes among them, come back as decodeName
// reads them, from a folder whose own name is not ASCII.
TEST(DirectoryListingTest, NamesReadAsDecodeNameReadsThem)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("f\u00fcr-\u00e9t\u00e9"));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    const QByteArray names[] = {"plain.jsonl", "gr\xc3\xbc\xc3\x9f.jsonl", "bad\xff\xfe.jsonl", "cut\xe2\x82.jsonl"};
    QSet<QString> expected;
    for (const QByteArray& name : names) {
        const QByteArray path = QFile::encodeName(folder) + '/' + name;
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0) << name.constData();
        ::close(fd);
        expected.insert(QFile::decodeName(name));
    }
    const auto listed = DirectoryListing::names(folder);
    ASSERT_TRUE(listed);
    EXPECT_EQ(QSet<QString>(listed->cbegin(), listed->cend()), expected);
    EXPECT_FALSE(DirectoryListing::names(folder + QStringLiteral("/missing")));
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A folder's date and size as stat() gives them, to the millisecond.
std::pair<qint64, qint64> dateAndSize(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {-1, -1};
    return {qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000, qint64(status.st_size)};
}

// While a listing visits its entries, an entry is opened from the folder listed, though another
// folder took its name meanwhile; the date handed back is the listed folder's before the listing
// read it, so a listing kept by that date is read again once an entry came while it listed.
TEST(DirectoryListingTest, EntriesAreReachedFromTheFolderListedAndItsDateIsTakenBeforeThem)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("project"));
    const QString moved = root.filePath(QStringLiteral("moved"));
    ASSERT_TRUE(QDir().mkpath(folder));
    writeFile(folder + QStringLiteral("/a.jsonl"), "listed");
    const auto before = dateAndSize(folder);
    QByteArray read;
    const auto date = DirectoryListing::forEachEntry(folder, [&](const QString& name) {
        ASSERT_TRUE(QDir().rename(folder, moved));
        ASSERT_TRUE(QDir().mkpath(folder));
        writeFile(folder + QLatin1Char('/') + name, "replacement");
        const auto file = RegularFile::open(folder + QLatin1Char('/') + name);
        read = file ? file->readFrom(0).value_or("(unread)") : QByteArray("(unopened)");
        // Past the coarse clock's tick, so the entry added moves the folder's date.
        QThread::msleep(20);
        writeFile(moved + QStringLiteral("/added-while-listed.jsonl"), "");
    });
    ASSERT_TRUE(date);
    EXPECT_EQ(read, "listed");
    EXPECT_EQ(std::make_pair(date->modifiedAt.toMSecsSinceEpoch(), date->size), before);
    EXPECT_NE(dateAndSize(moved).first, before.first);
    // Outside the visit the name is walked afresh.
    const auto file = RegularFile::open(folder + QStringLiteral("/a.jsonl"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->readFrom(0), "replacement");
    EXPECT_FALSE(DirectoryListing::forEachEntry(folder + QStringLiteral("/a.jsonl"), [](const QString&) {}));
}

}  // namespace
