// Hook handling never waits on an agent's working folder: a checkout or a transcript that is a
// pipe nobody writes holds back nothing, and leaves no reader waiting on it.

#include "LifecycleFixture.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "support/EventLoop.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

const QByteArray kHead = "ref: refs/heads/feature\n";

/// A file that is a pipe nobody writes: reading it blocks until `release()`.
class HungFileTest : public LifecycleTest {
protected:
    void TearDown() override
    {
        release();
        if (writer.joinable())
            writer.join();
        LifecycleTest::TearDown();
    }

    /// Makes `path` hang on read; once released it holds `text`.
    void hang(const QString& path, const QByteArray& text)
    {
        hungPath = path;
        hungText = text;
        pipe = QFile::encodeName(path + QStringLiteral(".pipe"));
        ASSERT_EQ(::mkfifo(pipe.constData(), 0600), 0);
        ASSERT_EQ(::link(pipe.constData(), QFile::encodeName(path).constData()), 0);
        // Should the main thread itself block on the pipe, the writer still ends the test.
        writer = std::thread([this, go = go.get_future()] {
            (void)go.wait_for(std::chrono::seconds(30));
            unblock();
        });
    }

    /// A pipe opens for writing without waiting only while someone has it open for reading.
    [[nodiscard]] bool aReaderWaits() const
    {
        const int fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

    void release()
    {
        if (!std::exchange(releaseAsked, true))
            go.set_value();
    }

    // Readers still to come read a plain file; the one waiting on the pipe gets the same text.
    void unblock()
    {
        released = true;
        QFile plain(hungPath + QStringLiteral(".new"));
        if (plain.open(QIODevice::WriteOnly))
            plain.write(hungText);
        plain.close();
        ::rename(QFile::encodeName(plain.fileName()).constData(), QFile::encodeName(hungPath).constData());
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                (void)::write(fd, hungText.constData(), hungText.size());
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    QString hungPath;
    QByteArray hungText;
    QByteArray pipe;
    std::promise<void> go;
    bool releaseAsked = false;
    std::atomic<bool> released{false};
    std::thread writer;
};

/// A checkout whose HEAD hangs on read.
class HungFolderTest : public HungFileTest {
protected:
    void SetUp() override
    {
        HungFileTest::SetUp();
        folder = tempHome.path(QStringLiteral("work/hung"));
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/.git")));
        hang(folder + QStringLiteral("/.git/HEAD"), kHead);
    }

    static QJsonObject request(const QString& sid, const QString& cwd)
    {
        return {{"session_id", sid}, {"cwd", cwd}, {"tool_name", "Bash"}, {"tool_input", QJsonObject{{"command", "make"}}}};
    }

    [[nodiscard]] bool isPublished(const QString& sid) const
    {
        const auto& list = model->sessionStore().published();
        return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.sessionId == sid; });
    }

    QString folder;
};

TEST_F(HungFolderTest, ItsSessionAndOthersAreHandledAtOnceWithoutABranch)
{
    const QString hung = QStringLiteral("hung-session");
    model->handleEvent(QStringLiteral("PermissionRequest"), request(hung, folder));
    ASSERT_FALSE(released) << "the request waited for the folder";
    ASSERT_EQ(filterPermissionsBySession(model->permissionBoard().cards().rows(), hung).size(), 1);
    EXPECT_EQ(published(hung).state, SessionState::permission);
    EXPECT_EQ(published(hung).projectName, QStringLiteral("hung"));

    // Another session's prompt and then its request, each waiting on the one before.
    const QString other = QStringLiteral("other-session");
    const QString app = tempHome.path(QStringLiteral("work/app"));
    QDir().mkpath(app);
    const QString transcript =
        tempHome.write(QStringLiteral(".claude/projects/-work-app/other-session.jsonl"), "{}\n");
    model->handleEvent(QStringLiteral("UserPromptSubmit"), {{"session_id", other},
                                                            {"cwd", app},
                                                            {"transcript_path", transcript},
                                                            {"prompt", "build it"}});
    model->handleEvent(QStringLiteral("PermissionRequest"), request(other, app));
    ASSERT_TRUE(waitUntil([&] { return isPublished(other) && published(other).state == SessionState::permission; }));
    EXPECT_EQ(published(other).lastUserMessage, QStringLiteral("build it"));
    EXPECT_FALSE(published(hung).branchName);
    EXPECT_FALSE(released);

    EXPECT_FALSE(filterPermissionsBySession(model->permissionBoard().cards().rows(), hung).first().branchName);
    EXPECT_FALSE(aReaderWaits());
}

// The hook that names a terminal does not wait for the transcript that could say the session
// is editor-hosted.
TEST_F(HungFileTest, ATerminalHookBindsAtOnceWhateverTheTranscript)
{
    const QString sid = QStringLiteral("ide-session");
    const QString transcript = tempHome.path(QStringLiteral(".claude/projects/-work-app/ide-session.jsonl"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(transcript).path()));
    hang(transcript, R"({"type":"user","entrypoint":"claude-vscode"})" "\n");
    model->handleEvent(QStringLiteral("PostToolUse"), {{"session_id", sid},
                                                       {"transcript_path", transcript},
                                                       {"terminal_tty", "/dev/pts/4"},
                                                       {"tool_name", "Read"}});
    ASSERT_FALSE(released) << "the hook waited for the transcript";
    EXPECT_TRUE(model->terminalBindings().snapshot().contains(sid));
    processEventsFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(aReaderWaits());
    EXPECT_TRUE(model->terminalBindings().snapshot().contains(sid));
}

}  // namespace
