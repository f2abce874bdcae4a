#include "platform/DirectoryListing.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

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

}  // namespace
