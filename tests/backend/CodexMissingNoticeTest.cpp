// The "Codex is not installed" notice: one for every caller together per 30 minutes, on the
// given clock, with the install command on the clipboard.

#include "agents/AgentBinaryLocator.h"
#include "backend/CodexRemoteSessions.h"
#include "platform/Paths.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakePasteboard.h"
#include "support/FakeUserNotifications.h"
#include "support/TempHome.h"
#include "support/FakeMirrorHost.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Expected twice over: inside the notice's body and as the one clipboard entry.
const QString kInstall = QStringLiteral("npm install -g @openai/codex");

class CodexMissingNoticeTest : public TempHomeTest {
protected:
    // Wires the host's callback to the real notice code with fake outlets, so one notifyMissing()
    // runs from the cooldown in sessions through to the title, subtitle and clipboard text.
    CodexMissingNoticeTest()
    {
        host->onCodexMissing = [this](const QString& installCommand) {
            AgentBinaryLocator::showCodexMissingNotification(installCommand, pasteboard, notifications);
        };
    }

    /// Lets the queued notice through.
    void settle() { waitUntil([] { return false; }, 50ms); }

    // A log that has no path or cannot be opened reads as empty, so a missing line fails the
    // expectation instead of crashing the test.
    [[nodiscard]] static QString realtimeLog()
    {
        QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeMirrorHost> host = std::make_shared<FakeMirrorHost>();
    // The same object as host under its base type, so a callback set on host is the one sessions
    // reaches.
    std::shared_ptr<MirrorHost> hostSlot = host;
    CodexRemoteSessions sessions{hostSlot, *clock};
    FakePasteboard pasteboard;
    FakeUserNotifications notifications;
};

}  // namespace

TEST_F(CodexMissingNoticeTest, OneNoticeServesEveryCallerForThirtyMinutes)
{
    sessions.notifyMissing("launch_codex_remote");
    // The condition settle() waits for cannot come true, so it spends its full 50 ms; further down
    // that gives an unwanted second notice time to show up.
    settle();
    ASSERT_EQ(notifications.delivered.size(), 1);
    EXPECT_EQ(notifications.delivered[0].title, "Codex is not installed");
    EXPECT_EQ(notifications.delivered[0].subtitle, "Install command copied to clipboard");
    EXPECT_TRUE(notifications.delivered[0].body.contains(kInstall)) << notifications.delivered[0].body.toStdString();
    EXPECT_EQ(pasteboard.written, QStringList{kInstall});
    EXPECT_TRUE(realtimeLog().contains("codex-missing notification delivered context=launch_codex_remote"));

    // 1,799,900 ms is 100 ms short of 30 minutes (1,800,000 ms).
    clock->advance(1799900ms);
    sessions.notifyMissing("openCodexRemoteTUI");
    settle();
    EXPECT_EQ(notifications.delivered.size(), 1) << "another caller within the cooldown";
    EXPECT_EQ(pasteboard.written.size(), 1) << "nor is the clipboard touched";
    EXPECT_TRUE(realtimeLog().contains("codex-missing notification suppressed (cooldown) context=openCodexRemoteTUI"));

    // Reaches exactly 1,800,000 ms since the delivered notice, so the limit itself is already
    // outside the cooldown, and the suppressed call did not restart the count.
    clock->advance(100ms);
    // Both outlets now fail. The fake still records the attempt, so the subtitle can be checked
    // while the log reports the two failures.
    pasteboard.setTextSucceeds = false;
    notifications.error = QStringLiteral("no session bus");
    sessions.notifyMissing("openCodexRemoteTUI");
    settle();
    ASSERT_EQ(notifications.delivered.size(), 2) << "30 minutes after the last one";
    EXPECT_EQ(notifications.delivered[1].subtitle, QString()) << "claims no copy that failed";
    EXPECT_TRUE(notifications.delivered[1].body.contains(kInstall));
    EXPECT_TRUE(realtimeLog().contains("codex-missing: the install command could not be put on the clipboard"));
    EXPECT_TRUE(realtimeLog().contains("codex-missing notification not shown: no session bus"));
}
