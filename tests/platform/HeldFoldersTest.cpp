#include "platform/HeldFolders.h"

#include "platform/DirectoryListing.h"
#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

void writeWithFolders(const QString& path, const QByteArray& content)
{
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readThroughRegularFile(const QString& path)
{
    const auto file = RegularFile::open(path);
    return file ? file->readFrom(0).value_or("(unread)") : QByteArray("(unopened)");
}

// Below a held folder a path is taken from the folder, by the names under it; anything else,
// a sibling whose name merely begins alike among them, whole.
TEST(HeldFoldersTest, APathBelowAHeldFolderIsLocatedFromIt)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString held = root.filePath(QStringLiteral("projects"));
    ASSERT_TRUE(QDir().mkpath(held));
    const HeldFolders folders({held, root.filePath(QStringLiteral("missing"))});
    const HeldFolders::Use use(&folders);
    struct Case {
        QString path;
        bool relative;
        QByteArray located;
    };
    const Case cases[] = {
        {held + QStringLiteral("/a/s.jsonl"), true, "a/s.jsonl"},
        {held + QStringLiteral("//a/s.jsonl"), true, "a/s.jsonl"},
        {held, true, "."},
        {held + QStringLiteral("/"), true, "."},
        {held + QStringLiteral("-old/s.jsonl"), false, QFile::encodeName(held + QStringLiteral("-old/s.jsonl"))},
        {root.filePath(QStringLiteral("missing/s.jsonl")), false, QFile::encodeName(root.filePath(QStringLiteral("missing/s.jsonl")))},
        {QStringLiteral("relative/s.jsonl"), false, "relative/s.jsonl"},
    };
    for (const Case& c : cases) {
        const LocatedPath located(c.path);
        EXPECT_EQ(located.folder() != AT_FDCWD, c.relative) << c.path.toStdString();
        EXPECT_EQ(QByteArray(located.path()), c.located) << c.path.toStdString();
    }
}

// Folders held inside others extend them: below the inner folder a path is taken from it,
// elsewhere from the outer one, and as the inner ones end the outer ones are in force alone.
TEST(HeldFoldersTest, FoldersHeldInsideOthersExtendThem)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString outer = root.filePath(QStringLiteral("sessions"));
    const QString inner = outer + QStringLiteral("/2026/01/02");
    ASSERT_TRUE(QDir().mkpath(inner));
    const HeldFolders outerFolders({outer});
    const HeldFolders::Use outerUse(&outerFolders);
    const QString besidePath = outer + QStringLiteral("/2026/01/03/r.jsonl");
    const QString belowPath = inner + QStringLiteral("/r.jsonl");
    const LocatedPath besideOuter(besidePath);
    {
        const HeldFolders innerFolders({inner});
        const HeldFolders::Use innerUse(&innerFolders);
        const LocatedPath below(belowPath);
        const LocatedPath beside(besidePath);
        EXPECT_EQ(QByteArray(below.path()), "r.jsonl");
        EXPECT_EQ(QByteArray(beside.path()), "2026/01/03/r.jsonl");
        EXPECT_EQ(beside.folder(), besideOuter.folder());
        EXPECT_NE(below.folder(), beside.folder());
    }
    EXPECT_EQ(HeldFolders::current(), &outerFolders);
    EXPECT_EQ(QByteArray(LocatedPath(belowPath).path()), "2026/01/02/r.jsonl");
}

// A read that holds a folder opens and lists what the folder held when the read began, though
// another folder took its name since; once the read lets go, the path is walked afresh.
TEST(HeldFoldersTest, FilesAreOpenedAndListedFromTheFolderHeldNotTheNameWalkedAgain)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString projects = root.filePath(QStringLiteral("projects"));
    writeWithFolders(projects + QStringLiteral("/p/first.jsonl"), "held");
    const HeldFolders folders({projects});
    ASSERT_TRUE(QDir().rename(projects, root.filePath(QStringLiteral("moved"))));
    writeWithFolders(projects + QStringLiteral("/p/first.jsonl"), "replacement");
    writeWithFolders(projects + QStringLiteral("/p/second.jsonl"), "replacement");
    {
        const HeldFolders::Use use(&folders);
        EXPECT_EQ(readThroughRegularFile(projects + QStringLiteral("/p/first.jsonl")), "held");
        EXPECT_EQ(DirectoryListing::names(projects + QStringLiteral("/p")), QStringList{QStringLiteral("first.jsonl")});
        {
            const HeldFolders::Use none(nullptr);
            EXPECT_EQ(readThroughRegularFile(projects + QStringLiteral("/p/first.jsonl")), "replacement");
        }
        EXPECT_EQ(HeldFolders::current(), &folders);
    }
    EXPECT_EQ(HeldFolders::current(), nullptr);
    EXPECT_EQ(readThroughRegularFile(projects + QStringLiteral("/p/first.jsonl")), "replacement");
    EXPECT_EQ(DirectoryListing::names(projects + QStringLiteral("/p"))->size(), 2);
}

}  // namespace
