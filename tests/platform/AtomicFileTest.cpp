/*
 * Checks that AtomicFile replaces files whole, keeps modes and links as each call promises, and
 * refuses a replacement when the file has changed since it was read. The tests work on real files
 * in a temporary home and look at content, mode and directory listing afterwards. The listings
 * include hidden files, so a temporary file left behind by a write shows up.
 */
#include "platform/AtomicFile.h"
#include "support/FileMode.h"
#include "support/TempHome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using AtomicFileTest = TempHomeTest;

// The new content is shorter than the old, so bytes left over from the old file would show. An
// existing file keeps its 0640; a new one gets 0644 unless the caller passes a mode.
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

// Renaming a temporary file onto the link's own path would replace the link with a plain file, so
// the write has to go to the link's target.
TEST_F(AtomicFileTest, FollowsASymlinkAndLeavesTheLinkInPlace)
{
    const QString target = tempHome.write(QStringLiteral("dotfiles/settings.json"), "{}");
    const QString link = tempHome.path(QStringLiteral("settings.json"));
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(AtomicFile::write(link, "{\"a\":1}"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(tempHome.read(QStringLiteral("dotfiles/settings.json")), QByteArray("{\"a\":1}"));
}

// The parent folder is not created on demand; the write just fails.
TEST_F(AtomicFileTest, FailureLeavesNothingBehind)
{
    EXPECT_FALSE(AtomicFile::write(tempHome.path(QStringLiteral("missing-folder/file")), "x"));
    EXPECT_FALSE(QDir(tempHome.path(QStringLiteral("missing-folder"))).exists());
}

// Renaming over a file needs write permission on the folder, not on the file, so the file's own
// mode has to be respected explicitly.
TEST_F(AtomicFileTest, AFileTheUserMadeReadOnlyIsLeftAsItIs)
{
    const QString path = tempHome.write(QStringLiteral("settings.json"), "{\"mine\":1}");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup);
    // Cleared first, so that EACCES below can only come from this call.
    errno = 0;
    EXPECT_FALSE(AtomicFile::write(path, "{}"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(tempHome.read(QStringLiteral("settings.json")), QByteArray("{\"mine\":1}"));
    EXPECT_EQ(modeOf(path), 0440u);
    EXPECT_EQ(QDir(tempHome.home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("settings.json")});
}

TEST_F(AtomicFileTest, LeftoversOfInterruptedWritesAreRemovedOnceSurelyStale)
{
    // Makes a file whose modification time lies the given number of seconds back. It is opened
    // because setFileTime works only on an open file.
    const auto make = [&](const QString& name, qint64 ageSeconds) {
        const QString path = tempHome.write(name, "partial");
        const QDateTime when = QDateTime::currentDateTime().addSecs(-ageSeconds);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        EXPECT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
        return path;
    };
    make(QStringLiteral("settings.json.vbtmp-Ab12Cd"), 3600);
    make(QStringLiteral(".hidden.json.vbtmp-0f3e"), 3600);
    make(QStringLiteral("settings.json.vbtmp-New123"), 0);  // a write that may still be going on
    make(QStringLiteral("settings.json"), 3600);
    make(QStringLiteral("notes.vbtmp"), 3600);
    ASSERT_TRUE(QFile::link(tempHome.path(QStringLiteral("settings.json")), tempHome.path(QStringLiteral("link.vbtmp-1"))));

    // Two files go: those with ".vbtmp-" in the name and an age of 3600 seconds, above the limit
    // of 60. New123 is too young, "notes.vbtmp" lacks the dash, and the link stays although its
    // name matches and its target is old. A missing folder counts as nothing removed.
    EXPECT_EQ(AtomicFile::removeLeftovers(tempHome.home(), std::chrono::seconds(60)), 2);
    QStringList left = QDir(tempHome.home()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    left.sort();
    EXPECT_EQ(left, (QStringList{"link.vbtmp-1", "notes.vbtmp", "settings.json", "settings.json.vbtmp-New123"}));
    EXPECT_EQ(AtomicFile::removeLeftovers(tempHome.path(QStringLiteral("missing")), std::chrono::seconds(60)), 0);
}

// Unlike write, writePrivate does not follow a link: it puts a new 0600 file in the link's place,
// so the private content cannot end up in the file the link points to.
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

// A snapshot holds what was read, and replaceIfUnchanged writes only if the file still matches it.
// A caller that gets Changed has to take a new snapshot and merge again, as the second attempt
// does.
TEST_F(AtomicFileTest, AReplacementMadeFromAnOldReadLeavesTheNewerFileAlone)
{
    const QString path = tempHome.write(QStringLiteral("settings.json"), "read");
    const auto before = AtomicFile::snapshot(path);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->exists);
    EXPECT_EQ(before->content, QByteArray("read"));
    tempHome.write(QStringLiteral("settings.json"), "edited since");
    EXPECT_EQ(AtomicFile::replaceIfUnchanged(path, *before, "merged"), AtomicFile::Replacement::Changed);
    EXPECT_EQ(tempHome.read(QStringLiteral("settings.json")), QByteArray("edited since"));
    EXPECT_EQ(AtomicFile::replaceIfUnchanged(path, *AtomicFile::snapshot(path), "merged"), AtomicFile::Replacement::Replaced);
    EXPECT_EQ(tempHome.read(QStringLiteral("settings.json")), QByteArray("merged"));

    // A file that appeared after it was seen missing is not replaced either.
    const QString fresh = tempHome.path(QStringLiteral("fresh.json"));
    // A missing file still gives a snapshot, with exists false. An empty optional would mean that
    // no snapshot could be taken.
    const auto missing = AtomicFile::snapshot(fresh);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->exists);
    tempHome.write(QStringLiteral("fresh.json"), "created since");
    EXPECT_EQ(AtomicFile::replaceIfUnchanged(fresh, *missing, "merged"), AtomicFile::Replacement::Changed);
    EXPECT_EQ(tempHome.read(QStringLiteral("fresh.json")), QByteArray("created since"));
    EXPECT_EQ(QDir(tempHome.home()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("fresh.json"), QStringLiteral("settings.json")}))
        << "no temporary file stays behind";
}

TEST_F(AtomicFileTest, ASaveInPlaceThatKeepsSizeAndTimeIsStillNeverReplaced)
{
    // An editor writing as many bytes in place within one tick of the file times' clock leaves
    // the inode, size and modification time as they were read: only the content tells.
    const QString path = tempHome.write(QStringLiteral("settings.json"), "read");
    const auto before = AtomicFile::snapshot(path);
    ASSERT_TRUE(before);
    // Taken before the edit, so that its times can be put back afterwards.
    struct stat read {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &read), 0);
    {
        // ReadWrite does not truncate, so four bytes overwrite four bytes in the same inode. The
        // scope closes the file before the times are restored; a buffered write flushed later
        // would move the modification time again.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write("save"), 4);
    }
    // utimensat expects the access time first and the modification time second.
    const struct timespec times[2] = {read.st_atim, read.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);

    EXPECT_EQ(AtomicFile::replaceIfUnchanged(path, *before, "merged"), AtomicFile::Replacement::Changed);
    EXPECT_EQ(tempHome.read(QStringLiteral("settings.json")), QByteArray("save"));
    EXPECT_EQ(QDir(tempHome.home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("settings.json")})
        << "no temporary file stays behind";
}
