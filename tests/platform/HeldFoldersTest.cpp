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
