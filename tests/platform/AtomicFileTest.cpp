#include "platform/AtomicFile.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

}  // namespace

using AtomicFileTest = TempHomeTest;

TEST_F(AtomicFileTest, ReplacesContentAndKeepsTheOldMode)
{
    const QString path = tempHome.write(QStringLiteral("settings.json"), "old content that is longer");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    ASSERT_TRUE(AtomicFile::write(path, "new"));
    EXPECT_EQ(tempHome.read(QStringLiteral("settings.json")), QByteArray("new"));
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(QDir(tempHome.home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("settings.json")});

    ASSERT_TRUE(AtomicFile::write(tempHome.path(QStringLiteral("fresh")), "x"));
    EXPECT_EQ(modeOf(tempHome.path(QStringLiteral("fresh"))), 0644u);
    ASSERT_TRUE(AtomicFile::write(tempHome.path(QStringLiteral("secret")), "x", 0600));
    EXPECT_EQ(modeOf(tempHome.path(QStringLiteral("secret"))), 0600u);
}

TEST_F(AtomicFileTest, FollowsASymlinkAndLeavesTheLinkInPlace)
{
    const QString target = tempHome.write(QStringLiteral("dotfiles/settings.json"), "{}");
    const QString link = tempHome.path(QStringLiteral("settings.json"));
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(AtomicFile::write(link, "{\"a\":1}"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(tempHome.read(QStringLiteral("dotfiles/settings.json")), QByteArray("{\"a\":1}"));
}

TEST_F(AtomicFileTest, FailureLeavesNothingBehind)
{
    EXPECT_FALSE(AtomicFile::write(tempHome.path(QStringLiteral("missing-folder/file")), "x"));
    EXPECT_FALSE(QDir(tempHome.path(QStringLiteral("missing-folder"))).exists());
}

TEST_F(AtomicFileTest, PrivateFilesAreOwnerOnlyAndNeverWrittenThroughALink)
{
    const QString elsewhere = tempHome.write(QStringLiteral("elsewhere"), "keep");
    const QString path = tempHome.path(QStringLiteral("answer"));
    ASSERT_TRUE(QFile::link(elsewhere, path));
    ASSERT_TRUE(AtomicFile::writePrivate(path, "new"));
    EXPECT_FALSE(QFileInfo(path).isSymLink()) << "the link is replaced, not followed";
    EXPECT_EQ(tempHome.read(QStringLiteral("elsewhere")), QByteArray("keep"));
    EXPECT_EQ(tempHome.read(QStringLiteral("answer")), QByteArray("new"));
    EXPECT_EQ(modeOf(path), 0600u);

    ASSERT_TRUE(AtomicFile::writePrivate(path, "x"));
    EXPECT_EQ(tempHome.read(QStringLiteral("answer")), QByteArray("x")) << "replaced whole, never appended to";
    EXPECT_EQ(QDir(tempHome.home()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file left";
}
