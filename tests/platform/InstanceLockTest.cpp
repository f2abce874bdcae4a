#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "support/TempHome.h"

#include <QFile>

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

TEST_F(InstanceLockTest, WithoutAPlaceForTheLockItIsUnavailableAndSaysWhy)
{
    const InstanceLock inMissingFolder(tempHome.temp() + QStringLiteral("/missing/vestibrook.lock"));
    EXPECT_EQ(inMissingFolder.state(), InstanceLock::State::unavailable);
    EXPECT_TRUE(inMissingFolder.error().contains(QStringLiteral("cannot open"))) << inMissingFolder.error().toStdString();

    QFile runtimeDirAsFile(tempHome.temp() + QStringLiteral("/vestibrook-") + QString::number(::getuid()));
    ASSERT_TRUE(runtimeDirAsFile.open(QIODevice::WriteOnly));
    const InstanceLock withoutRuntimeDir;
    EXPECT_EQ(withoutRuntimeDir.state(), InstanceLock::State::unavailable);
    EXPECT_EQ(withoutRuntimeDir.error(), QStringLiteral("no private runtime directory"));
}

}  // namespace
