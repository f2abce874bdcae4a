#include "app/UploaderSessionMirror.h"
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"
#include "support/HttpStandIn.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

/// The session model's mirror over an uploader whose backend takes every write.
class UploaderSessionMirrorTest : public ::testing::Test {
protected:
    UploaderSessionMirrorTest()
    {
        backend.answer("POST", "/rest/v1/conversation_turns", {{.status = 201, .body = {}}});
        backend.answer("POST", "/rest/v1/sessions", {{.status = 201, .body = {}}});
        uploader.setUserId("acct", false);
    }

    // Copies the recorded transcript into the temporary home under the session's own name, so that
    // the uploader has real turns to read and the recording stays untouched.
    [[nodiscard]] ConversationInfo finishedSession(const QString& sessionId) const
    {
        QFile recorded(agentRecording(
            "claude-print/transcripts/-home-dev-project/fc179327-4626-4200-9cca-6f8cb8524db0.jsonl"));
        EXPECT_TRUE(recorded.open(QIODevice::ReadOnly));
        const QString path = home.write("transcripts/" + sessionId + ".jsonl", recorded.readAll());
        return {.projectName = "project", .projectPath = "/home/dev/project", .lastAssistantMessage = "done",
                .sessionFile = path, .sessionId = sessionId, .lastModified = clock->now(),
                .state = SessionState::completed, .agentType = AgentType::claude};
    }

    /// The session and turn tables written, in the order of their first write.
    [[nodiscard]] QStringList tablesWritten() const
    {
        QStringList tables;
        for (const HttpStandIn::Request& request : backend.requests()) {
            // "/rest/v1/sessions?x=y" first loses its query, then splits at the slashes into "",
            // "rest", "v1" and "sessions"; field 3 is the table, since the leading slash makes
            // field 0 empty.
            const QString table = QString::fromUtf8(request.path).section(u'?', 0, 0).section(u'/', 3);
            const bool mirrored = table == "sessions" || table == "conversation_turns";
            // Later writes to a table already listed are skipped, so repeated uploads don't
            // disturb the order.
            if (request.method == "POST" && mirrored && !tables.contains(table))
                tables << table;
        }
        return tables;
    }

    TempHome home;
    TestSettings userSettings;
    HttpStandIn backend;
    FakeSecrets secrets;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    BackendMirror uploader{BackendMirror::Environment{.baseAddress = backend.baseUrl(),
                                                            .publicKey = "anon",
                                                            .credential = std::make_shared<KeychainCredential>(secrets.vault),
                                                            .deviceId = "desk",
                                                            .staleCleanupInterval = 1h,
                                                            .resubscribeDelay = 1h,
                                                            .clock = clock},
                              userSettings.manager, nullptr};
    UploaderSessionMirror mirror{uploader};
};

}  // namespace

TEST_F(UploaderSessionMirrorTest, AFinishedTurnWritesItsTurnRowsBeforeTheSessionRow)
{
    const ConversationInfo session = finishedSession("finished-turn");
    mirror.syncFinishedTurn(session, session);
    // Waits for both tables before looking at the order, as the first write alone would prove
    // nothing about it.
    ASSERT_TRUE(waitUntil([&] { return tablesWritten().size() == 2; }, 10s));
    EXPECT_EQ(tablesWritten(), (QStringList{"conversation_turns", "sessions"}));
}

TEST_F(UploaderSessionMirrorTest, AScheduledTurnsSyncReachesTheTurnsTable)
{
    mirror.scheduleTurnsSync(finishedSession("scheduled"), 200ms);
    // The wait has to outlast the 200 ms delay; it ends at the first write to either table, which
    // must be the turns table.
    ASSERT_TRUE(waitUntil([&] { return !tablesWritten().isEmpty(); }, 10s));
    EXPECT_EQ(tablesWritten(), QStringList{"conversation_turns"});
}
