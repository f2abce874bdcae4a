// The mirror's sync collaborators, each built alone through its own interface against the
// backend stand-in: the account link, the live status writes, the shared preferences and the
// stale-row clean-up.

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "backend/DonePushNotifier.h"
#include "backend/FunctionsClient.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/LiveStatusLedger.h"
#include "backend/LiveStatusSync.h"
#include "backend/PermissionBridge.h"
#include "backend/PermissionRows.h"
#include "backend/PreferencesSync.h"
#include "backend/SessionRowMirror.h"
#include "backend/SessionRowsSync.h"
#include "backend/StaleSessionCleanup.h"
#include "backend/TurnsSync.h"

#include "LiveDesk.h"
#include "support/BackendStandin.h"
#include "support/FakeClock.h"
#include "support/FakeMirrorHost.h"
#include "support/TempHome.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class MirrorCollaboratorsSyncLiveTest : public PairedAccountTest {
protected:
    [[nodiscard]] QJsonArray rows(const QString& table, const QString& filter)
    {
        return standin.service("GET", table + "?" + filter).json.toArray();
    }
    [[nodiscard]] QJsonObject row(const QString& table, const QString& sessionId)
    {
        const QJsonArray found = rows(table, "session_id=eq." + sessionId);
        return found.isEmpty() ? QJsonObject() : found.first().toObject();
    }
};

TEST_F(MirrorCollaboratorsSyncLiveTest, RowsAreWritableOnlyWithABackendADeviceAndAnAccount)
{
    AccountLink link(device, QStringLiteral("Desk"));
    link.adopt(account);
    EXPECT_FALSE(link.writableAccount()) << "no backend yet";
    link.attach(client.get());
    EXPECT_EQ(link.writableAccount(), account);
    link.clear();
    EXPECT_FALSE(link.writableAccount()) << "unpaired";

    AccountLink nameless(QString(), QStringLiteral("Desk"));
    nameless.attach(client.get());
    nameless.adopt(account);
    EXPECT_FALSE(nameless.writableAccount()) << "no device id";
}

/// The mirror's side of the permission bridge, which the live activity reads; these tests
/// publish no permission, so nothing here is asked.
struct IdleBridgeHost final : PermissionBridge::Host {
    SessionRow sessionRow(const ConversationReader::ConversationInfo& conversation, const QString& userId) override
    {
        return {.userId = userId, .sessionId = conversation.sessionId};
    }
    void commitSessionRow(const SessionRow&) override {}
    QCoro::Task<> refreshLiveActivity(bool) override { co_return; }
    QCoro::Task<> showResolvedLiveActivity(QString) override { co_return; }
    void permissionSettled(const QString&) override {}
};

class LiveStatusSyncLiveTest : public MirrorCollaboratorsSyncLiveTest {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    QString sessionId = uniqueId("sess-");
    PreferencesSync preferences{accountLink, nullptr};
    SessionRowMirror sessionRows;
    LiveStatusLedger ledger;
    PermissionRows permissionRows{accountLink, device};
    FunctionsClient functions{client.get(), accountLink, device};
    std::shared_ptr<MirrorHost> appHost = std::make_shared<FakeMirrorHost>();
    IdleBridgeHost bridgeHost;
    PermissionBridge bridge{client.get(), device, accountLink, permissionRows, functions, appHost, bridgeHost,
                            *clock, 1h};
    LiveActivityPublisher liveActivity{client.get(), *clock,       accountLink, preferences,
                                       bridge,       sessionRows, ledger};
    LiveStatusSync sync{client.get(), device, *clock, accountLink, sessionRows, ledger, liveActivity};

    void write(LiveStatusUpdate update)
    {
        update.sessionId = sessionId;
        QCoro::waitFor(sync.enqueue(std::move(update)));
    }
};

TEST_F(LiveStatusSyncLiveTest, AnUnchangedStatusIsWrittenAgainOnlyAfterTheThrottleInterval)
{
    // The token counts are not part of what the throttle compares, so they show whether a write was sent.
    const auto tokens = [&] { return row("session_live_status", sessionId).value("input_tokens").toInteger(); };
    write({.state = "active", .tool = "Bash", .toolInput = QString(400, 'x'), .inputTokens = 12});
    const QJsonObject first = row("session_live_status", sessionId);
    EXPECT_EQ(first.value("state"), "active");
    EXPECT_EQ(first.value("current_tool"), "Bash");
    EXPECT_EQ(first.value("tool_input").toString().size(), 300);
    EXPECT_EQ(first.value("user_id"), account);
    EXPECT_EQ(first.value("device_id"), device);
    EXPECT_EQ(tokens(), 12);

    clock->advance(300ms);
    write({.state = "active", .tool = "Bash", .toolInput = QString(400, 'x'), .inputTokens = 40});
    EXPECT_EQ(tokens(), 12) << "an identical status within the interval is not sent";

    write({.state = "active", .tool = "Read", .toolInput = "main.cpp", .inputTokens = 40});
    EXPECT_EQ(row("session_live_status", sessionId).value("current_tool"), "Read") << "a new tool goes at once";
    EXPECT_EQ(tokens(), 40);

    clock->advance(1s);
    write({.state = "active", .tool = "Read", .toolInput = "main.cpp", .inputTokens = 80});
    EXPECT_EQ(tokens(), 80) << "the same status is refreshed after the interval";
}

TEST_F(LiveStatusSyncLiveTest, AnOpenQuestionHoldsUntilItsAnswer)
{
    const QJsonArray question{QJsonObject{{"question", "Which branch?"}}};
    write({.state = "question", .questionData = question});
    EXPECT_EQ(row("session_live_status", sessionId).value("state"), "question");
    EXPECT_FALSE(row("session_live_status", sessionId).value("question_data").toString().isEmpty());

    clock->advance(2s);
    write({.state = "active", .tool = "Bash"});
    write({.state = "completed"});
    EXPECT_EQ(row("session_live_status", sessionId).value("state"), "question") << "the question stays on the phone";

    write({.state = "active", .startedAt = clock->now()});
    const QJsonObject answered = row("session_live_status", sessionId);
    EXPECT_EQ(answered.value("state"), "active") << "work started anew ends the hold";
    EXPECT_TRUE(answered.value("question_data").isNull());
}

TEST_F(LiveStatusSyncLiveTest, NothingIsWrittenWithoutAPairedAccount)
{
    accountLink.clear();
    write({.state = "active", .tool = "Bash"});
    EXPECT_TRUE(row("session_live_status", sessionId).isEmpty());
}

/// The rest of the mirror as the sessions pass sees it: no phone commands, no projects to upload.
struct QuietSyncHost final : TurnsSync::Host, SessionRowsSync::Host {
    std::optional<QString> takeDispatchedCommand(const QString&, const QString&) override { return std::nullopt; }
    QCoro::Task<> syncDeviceProjects(QList<ConversationReader::ConversationInfo>) override { co_return; }
};

class SessionRowsSyncLiveTest : public LiveStatusSyncLiveTest {
protected:
    QuietSyncHost syncHost;
    TurnsSync turns{client.get(), device, *clock, 1s, accountLink, sessionRows, syncHost};
    DonePushNotifier donePushes{functions, preferences, sessionRows, *clock};
    SessionRowsSync rowsSync{client.get(),
                             device,
                             *clock,
                             accountLink,
                             sessionRows,
                             ledger,
                             {turns, sync, liveActivity, donePushes, bridge, permissionRows},
                             appHost,
                             syncHost};

    [[nodiscard]] ConversationReader::ConversationInfo working() const
    {
        return {.projectName = "project",
                .projectPath = "/home/dev/project",
                .sessionId = sessionId,
                .lastModified = clock->now(),
                .branchName = "main",
                .state = ConversationReader::SessionState::active,
                .agentType = ConversationReader::AgentType::claude};
    }
};

TEST_F(SessionRowsSyncLiveTest, ASessionIsWrittenAndAClearedOnePointsToItsSuccessor)
{
    QCoro::waitFor(rowsSync.syncNow(working()));
    const QJsonObject written = row("sessions", sessionId);
    EXPECT_EQ(written.value("state"), "active");
    EXPECT_EQ(written.value("branch_name"), "main");
    EXPECT_EQ(written.value("user_id"), account);
    EXPECT_EQ(written.value("device_id"), device);

    const QString successor = uniqueId("sess-");
    QCoro::waitFor(rowsSync.markReplaced(sessionId, successor));
    const QJsonObject replaced = row("sessions", sessionId);
    EXPECT_EQ(replaced.value("state"), "completed");
    EXPECT_EQ(replaced.value("replaced_by"), successor);
}

TEST_F(SessionRowsSyncLiveTest, NothingIsWrittenWithoutAPairedAccount)
{
    accountLink.clear();
    QCoro::waitFor(rowsSync.syncNow(working()));
    EXPECT_TRUE(row("sessions", sessionId).isEmpty());
}

TEST_F(MirrorCollaboratorsSyncLiveTest, PreferencesTakeThePhonesFlagsAndShareTheOnesSetBeforePairing)
{
    const QString phonePinned = uniqueId("web-");
    const QString phoneMuted = uniqueId("noisy-");
    const QString localPinned = uniqueId("solo-");
    for (const QJsonObject& flags : {QJsonObject{{"project_name", phonePinned}, {"is_pinned", true}},
                                     QJsonObject{{"project_name", phoneMuted}, {"is_muted", true}}}) {
        QJsonObject phoneRow = flags;
        phoneRow.insert("user_id", account);
        ASSERT_LT(standin.phone(account, "POST", "project_preferences", phoneRow).status, 300);
    }

    PreferencesSync preferences(accountLink, nullptr);
    preferences.setPinnedProjects({localPinned});
    preferences.attach(client.get(), nullptr);
    QCoro::waitFor(preferences.fetchProjectPreferences());

    EXPECT_EQ(preferences.pinnedProjects(), (QSet<QString>{phonePinned, localPinned}));
    EXPECT_EQ(preferences.mutedProjects(), QSet<QString>{phoneMuted});
    const QJsonArray shared = rows("project_preferences", "user_id=eq." + account + "&project_name=eq." + localPinned);
    ASSERT_EQ(shared.size(), 1) << "the flag set here joins the account";
    EXPECT_TRUE(shared.first()["is_pinned"].toBool());
    EXPECT_FALSE(shared.first()["is_muted"].toBool());
}

TEST_F(MirrorCollaboratorsSyncLiveTest, StaleCleanupIdlesOnlyThisDevicesAbandonedRows)
{
    const QString otherDevice = uniqueId("desk-");
    const auto ago = [](int seconds) {
        return BackendRows::timestampText(QDateTime::currentDateTimeUtc().addSecs(-seconds));
    };
    struct Case {
        const char* name;
        const char* table;
        const char* state;
        int age;
        bool held;
        bool ownDevice;
        const char* expected;
    };
    const QList<Case> cases{
        {"working long ago", "sessions", "active", 400, false, true, "idle"},
        {"working just now", "sessions", "active", 60, false, true, "active"},
        {"question the model holds", "sessions", "question", 400, true, true, "question"},
        {"question nobody holds", "sessions", "question", 400, false, true, "idle"},
        {"completed hours ago", "sessions", "completed", 7300, false, true, "idle"},
        {"completed within two hours", "sessions", "completed", 7000, false, true, "completed"},
        {"another device's work", "sessions", "active", 4000, false, false, "active"},
        {"tool running long ago", "session_live_status", "tool_use", 400, false, true, "idle"},
        {"compacting the model holds", "session_live_status", "compacting", 400, true, true, "compacting"},
    };
    QHash<QString, Case> byId;
    QSet<QString> held;
    for (const Case& c : cases) {
        const QString sessionId = uniqueId("sess-");
        byId.insert(sessionId, c);
        if (c.held)
            held.insert(sessionId);
        const bool sessionsTable = QLatin1String(c.table) == QLatin1String("sessions");
        const bool workingState = QLatin1String(c.state) != QLatin1String("completed");
        QJsonObject r{{"session_id", sessionId}, {"user_id", account}, {"state", c.state},
                      {"device_id", c.ownDevice ? device : otherDevice}};
        // Working session rows age by their last write, the others by their update.
        r.insert(sessionsTable && workingState ? "last_modified" : "updated_at", ago(c.age));
        if (sessionsTable) {
            r.insert("agent_type", "Claude");
            if (!workingState)
                r.insert("last_modified", ago(0));
        }
        ASSERT_EQ(standin.service("POST", c.table, r).status, 201) << c.name;
    }

    auto host = std::make_shared<FakeMirrorHost>();
    host->onHoldsSessionInRowState = [&](const QString& sessionId, const QString&) { return held.contains(sessionId); };
    const std::shared_ptr<MirrorHost> appHost = host;
    StaleSessionCleanup cleanup(client.get(), device, accountLink, appHost, 1h);
    QCoro::waitFor(cleanup.run());

    for (auto it = byId.cbegin(); it != byId.cend(); ++it)
        EXPECT_EQ(row(it->table, it.key()).value("state"), it->expected) << it->name;
}

}  // namespace
