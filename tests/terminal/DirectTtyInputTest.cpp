/*
 * Checks the route that pushes text byte by byte into a terminal's input queue, and the guard that
 * compares the terminal's foreground process group with the expected one. The first half runs over
 * a fake device and process tree, where pauses are recorded instead of slept, so retries and
 * delays can be checked exactly. The second half opens real pseudo-terminals to see which paths
 * qualify and whether the kernel accepts the bytes. Pushing needs a capability, so one real test
 * is skipped without it and another runs as an unprivileged user.
 */
#include "InjectorFixture.h"
#include "support/AsNobody.h"

#include "platform/ProcessTable.h"
#include "platform/TtyDevice.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

const QString tty = QStringLiteral("/dev/pts/7");

// Direct input alone, over the fakes' tty device and /proc tree.
class DirectTtyInputTest : public InjectorTest {
protected:
    // Must be declared before direct, which is built from a reference to this table.
    std::shared_ptr<ProcessTable> processes = processTable();
    DirectTtyInput direct{*ttys, *processes, [this](std::chrono::milliseconds duration) { pauses.append(duration); }};
};

TEST_F(DirectTtyInputTest, WritesEveryByteAndPausesOnlyAfterCursorKeys)
{
    // Five bytes: Escape, [ and B form a cursor key, then come x and a lone Escape. The single
    // pause of 8 ms belongs to the cursor key; the Escape at the end gets none.
    const auto result = direct.write(tty, QStringLiteral("\x1b[Bx\x1b"));
    EXPECT_EQ(result, (TerminalInjectionResult{true, 5, std::nullopt}));
    EXPECT_EQ(ttys->pushed, QByteArray("\x1b[Bx\x1b"));
    EXPECT_THAT(pauses, ElementsAre(8ms));
    // Counts descriptors still open, so this shows that the device was closed again. The test for
    // broken-off text checks the same after a failure.
    EXPECT_EQ(ttys->openDescriptors, 0);
}

TEST_F(DirectTtyInputTest, EmptyTextSucceedsWithoutOpeningTheDevice)
{
    EXPECT_EQ(direct.writeWithRetry(tty, QString()), (TerminalInjectionResult{true, 0, std::nullopt}));
    EXPECT_TRUE(ttys->openedPaths.isEmpty());
}

TEST_F(DirectTtyInputTest, FailedOpenIsTriedThreeTimes)
{
    // Nothing has been typed when the open fails, so trying again is harmless. Three attempts have
    // two pauses between them, 50 ms and 100 ms, and none after the last.
    ttys->openErrors.insert(tty, ENOENT);
    EXPECT_EQ(direct.writeWithRetry(tty, QStringLiteral("y")), (TerminalInjectionResult{false, 0, ENOENT}));
    EXPECT_EQ(ttys->openedPaths.size(), 3);
    EXPECT_THAT(pauses, ElementsAre(50ms, 100ms));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] direct tty open failed tty=/dev/pts/7 errno=%1").arg(ENOENT)));
}

TEST_F(DirectTtyInputTest, TextThatBrokeOffIsNeverWrittenAgain)
{
    // The position counts from zero: a and b go in and c fails, hence 2 bytes delivered and
    // byte=3/5 in the log. A second attempt would type "ab" twice, so the device is opened only
    // once.
    ttys->failAtByte = 2;
    EXPECT_EQ(direct.writeWithRetry(tty, QStringLiteral("abcde")), (TerminalInjectionResult{false, 2, 5}));
    EXPECT_EQ(ttys->openedPaths.size(), 1);
    EXPECT_EQ(ttys->openDescriptors, 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] direct tty input failed tty=/dev/pts/7 byte=3/5 errno=5")));
}

TEST_F(DirectTtyInputTest, WithoutTheCapabilityNothingIsOpenedNorRetried)
{
    // A missing capability will not appear by waiting, so EPERM is returned at once, without an
    // open or a pause.
    ttys->capability = false;
    EXPECT_EQ(direct.writeWithRetry(tty, QStringLiteral("y")), (TerminalInjectionResult{false, 0, EPERM}));
    EXPECT_TRUE(ttys->openedPaths.isEmpty());
    EXPECT_TRUE(pauses.isEmpty());
}

TEST_F(DirectTtyInputTest, ForegroundGuardComparesWithEveryProcessOnTheTerminal)
{
    // Each process carries the foreground group of its terminal, so the shell in group 500 also
    // reports 612. The process on tty 8 must not influence the answer for tty 7.
    tree.add(FakeProcess(500, QStringLiteral("bash")).tty(7).group(500).foreground(612));
    tree.add(FakeProcess(612, QStringLiteral("claude")).parent(500).tty(7).group(612).foreground(612));
    tree.add(FakeProcess(700, QStringLiteral("bash")).tty(8).group(700).foreground(700));
    EXPECT_TRUE(direct.foregroundProcessGroupMatches(612, QStringLiteral("pts/7")));

    // Group 500 does exist on this terminal but is in the background, and that is not enough.
    EXPECT_FALSE(direct.foregroundProcessGroupMatches(500, tty));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] foreground pgrp mismatch tty=/dev/pts/7 expected=500 actual=612")));
    // A terminal without processes has no foreground group. It counts as a mismatch, so the guard
    // refuses when it cannot tell.
    EXPECT_FALSE(direct.foregroundProcessGroupMatches(612, QStringLiteral("/dev/pts/9")));
    EXPECT_TRUE(logs.contains(QStringLiteral("expected=612 actual=none")));
    // Only positive numbers can name a group; -612 must not pass for 612.
    for (const int expected : {0, -612})
        EXPECT_FALSE(direct.foregroundProcessGroupMatches(expected, tty));
}

TEST_F(DirectTtyInputTest, ForegroundGuardSeesAChangeAtOnce)
{
    // The guard is asked twice through the same object with a change in between, so an answer kept
    // from the first call would fail the test.
    tree.add(FakeProcess(500, QStringLiteral("bash")).tty(7).group(500).foreground(612));
    EXPECT_TRUE(direct.foregroundProcessGroupMatches(612, tty));
    // The agent exits and the shell takes the terminal back.
    tree.add(FakeProcess(500, QStringLiteral("bash")).tty(7).group(500).foreground(500));
    EXPECT_FALSE(direct.foregroundProcessGroupMatches(612, tty));
}

// ---- The real device ----------------------------------------------------------------------

struct Pty {
    int master = -1;
    int slave = -1;
    QString path;
    Pty()
    {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = QString::fromLocal8Bit(name);
            // Raw mode makes each byte readable without waiting for Enter and leaves control
            // characters such as Escape unchanged.
            termios raw {};
            ::tcgetattr(slave, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(slave, TCSANOW, &raw);
        }
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
    // Reads from the slave side, where a program in the terminal would get its input. Non-blocking
    // mode makes an empty queue return an empty array instead of hanging the test. One call
    // returns at most 64 bytes.
    QByteArray readInput() const
    {
        char buffer[64] = {};
        ::fcntl(slave, F_SETFL, O_NONBLOCK);
        const ssize_t n = ::read(slave, buffer, sizeof buffer);
        return n > 0 ? QByteArray(buffer, n) : QByteArray();
    }
};

TEST(TtyDeviceTest, OnlyTheUsersOwnTerminalDevicesQualify)
{
    const Pty pty;
    ASSERT_FALSE(pty.path.isEmpty());
    const auto device = TtyDevice::system();
    EXPECT_TRUE(device->isUserTerminal(pty.path));
    EXPECT_EQ(device->windowSize(pty.path), std::nullopt);  // a fresh pty has no size yet
    // For /dev/pts/3 this gives /dev/pts/../pts/3: the same device under another spelling, which
    // must still be refused.
    const QString sneaky = pty.path.section(QLatin1Char('/'), 0, 2) + QStringLiteral("/../pts/") + pty.path.section(QLatin1Char('/'), -1);
    for (const QString& path : {QStringLiteral("/dev/null"), QStringLiteral("/dev/tty"), QStringLiteral("/dev/ptmx"),
                                QStringLiteral("/etc/passwd"), sneaky, QStringLiteral("/dev/pts/999999")})
        EXPECT_FALSE(device->isUserTerminal(path)) << path.toStdString();
}

TEST(TtyDeviceTest, WithTheCapabilityBytesReachTheProgramReadingTheTerminal)
{
    const auto device = TtyDevice::system();
    if (!device->canPushInput())
        GTEST_SKIP() << "needs CAP_SYS_ADMIN; the refusal is tested as an unprivileged user";
    const Pty pty;
    const int fd = device->open(pty.path);
    ASSERT_GE(fd, 0);
    for (const char byte : QByteArray("hi\x1b[A"))
        EXPECT_EQ(device->pushByte(fd, byte), 0);
    device->close(fd);
    // The bytes went in through a descriptor the device opened by path, and come out of the one
    // held by the Pty, so they really passed through the terminal.
    EXPECT_EQ(pty.readInput(), QByteArray("hi\x1b[A"));
}

// Linux refuses TIOCSTI into a terminal that is not the caller's own without CAP_SYS_ADMIN, and
// the route must say so before it opens anything. Root has the capability, so the check runs in
// a copy of this program started as "nobody" with every capability dropped.
TEST(TtyDeviceTest, WithoutTheCapabilityPushingInputIsRefused)
{
    if (::geteuid() == 0) {
        // The copy runs this same test without root, so it skips this branch and goes through the
        // checks below; its result becomes the result here.
        EXPECT_TRUE(currentTestPassesAsNobody());
        return;
    }
    const auto device = TtyDevice::system();
    EXPECT_FALSE(device->canPushInput());
    const Pty pty;
    ASSERT_TRUE(device->isUserTerminal(pty.path));
    DirectTtyInput direct(*device, *ProcessTable::system(), [](std::chrono::milliseconds) {});
    EXPECT_EQ(direct.writeWithRetry(pty.path, QStringLiteral("x")), (TerminalInjectionResult{false, 0, EPERM}));
    // The refusal must also leave the queue empty, not just report an error.
    EXPECT_TRUE(pty.readInput().isEmpty());
    // The kernel agrees: the rule is not one of ours alone.
    const char byte = 'x';
    EXPECT_EQ(::ioctl(pty.slave, TIOCSTI, &byte), -1) << "the kernel let an unprivileged process push input";
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
