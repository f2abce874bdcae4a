#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace {

using InstanceLockTest = TempHomeTest;

TEST_F(InstanceLockTest, OneHolderAtATimeNamedByItsPidAndFreeOnceItIsGone)
{
    {
        const InstanceLock first;
        ASSERT_EQ(first.state(), InstanceLock::State::held);
        EXPECT_TRUE(QFile::exists(*Paths::runtimeFile(QStringLiteral("vestibrook.lock"))));

        // A second open of the file is a second holder to flock(), as another process would be.
        const InstanceLock second;
        EXPECT_EQ(second.state(), InstanceLock::State::heldElsewhere);
        EXPECT_EQ(second.holderPid(), qint64(::getpid()));
    }
    EXPECT_EQ(InstanceLock().state(), InstanceLock::State::held) << "released with its holder";
}

TEST_F(InstanceLockTest, AChildProcessDoesNotInheritTheLock)
{
    // A child that kept the descriptor would hold the lock after the app is gone.
    const InstanceLock lock;
    ASSERT_EQ(lock.state(), InstanceLock::State::held);
    const QString lockPath = QFileInfo(*Paths::runtimeFile(QStringLiteral("vestibrook.lock"))).canonicalFilePath();
    FILE* child = ::popen("for fd in /proc/$$/fd/*; do readlink \"$fd\"; done", "r");
    ASSERT_NE(child, nullptr);
    QByteArray listing;
    char buffer[4096];
    while (const size_t read = std::fread(buffer, 1, sizeof buffer, child))
        listing.append(buffer, qsizetype(read));
    ::pclose(child);  // a descriptor gone before its readlink fails the loop; the listing stands
    const QStringList openFiles = QString::fromLocal8Bit(listing).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(openFiles.isEmpty());
    EXPECT_FALSE(openFiles.contains(lockPath)) << listing.toStdString();
}

TEST_F(InstanceLockTest, WithoutAPlaceForTheLockItIsUnavailableAndSaysWhy)
{
    const InstanceLock inMissingFolder(tempHome.temp() + QStringLiteral("/missing/vestibrook.lock"));
    EXPECT_EQ(inMissingFolder.state(), InstanceLock::State::unavailable);
    EXPECT_TRUE(inMissingFolder.error().contains(QStringLiteral("cannot open"))) << inMissingFolder.error().toStdString();

    // Every place the runtime folder may take is a file.
    const QStringList places{tempHome.temp() + QStringLiteral("/vestibrook-") + QString::number(::getuid()),
                             tempHome.path(QStringLiteral(".cache/vestibrook"))};
    for (const QString& place : places) {
        QDir().mkpath(QFileInfo(place).path());
        QFile placeAsFile(place);
        ASSERT_TRUE(placeAsFile.open(QIODevice::WriteOnly)) << place.toStdString();
    }
    const InstanceLock withoutRuntimeDir;
    EXPECT_EQ(withoutRuntimeDir.state(), InstanceLock::State::unavailable);
    EXPECT_EQ(withoutRuntimeDir.error(), QStringLiteral("no private runtime directory"));
}

}  // namespace
