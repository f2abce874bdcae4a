#pragma once

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "backend/MirrorParts.h"
#include "backend/PermissionPublisher.h"
#include "backend/RemoteCommand.h"

#include "platform/Clock.h"
#include "platform/Paths.h"

#include "transcripts/ConversationInfo.h"

#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

/// A paired computer's uploader environment whose timers stay out of a test's way: no sweep,
/// resubscription or remote-command poll runs within a test's time.
inline BackendMirror::Environment quietDeskEnvironment(std::shared_ptr<KeychainCredential> credential,
                                                          const QString& device)
{
    using namespace std::chrono_literals;
    return {.baseAddress = BackendStandin::shared().url().toString(),
            .publicKey = BackendStandin::shared().anonKey(),
            .credential = std::move(credential),
            .deviceId = device,
            .staleCleanupInterval = 1h,
            .resubscribeDelay = 1h,
            .remoteCommandPollInterval = 1h};
}

/// The same environment with a remote-command poll quick enough that a test's rows reach the
/// router the way the phone's do, a moment after this computer is paired.
inline BackendMirror::Environment pollingDeskEnvironment(std::shared_ptr<KeychainCredential> credential,
                                                         const QString& device)
{
    using namespace std::chrono_literals;
    BackendMirror::Environment environment = quietDeskEnvironment(std::move(credential), device);
    environment.remoteCommandPollInterval = 100ms;
    return environment;
}

/// The command this computer reads from a pending row the phone inserts for `sessionId` under a
/// fresh id, `fields` the rest of it (a "session_id" of their own wins). It is taken from the
/// insert's own answer: a paired mirror may claim the row, which then no longer reads as pending,
/// before a test could read it back.
inline RemotePromptCommand phoneInsertsCommand(const QString& account, const QString& sessionId, QJsonObject fields)
{
    fields.insert("id", uniqueId("cmd-"));
    fields.insert("user_id", account);
    if (!fields.contains("session_id"))
        fields.insert("session_id", sessionId);
    const BackendStandin::Answer sent = BackendStandin::shared().phone(account, "POST", "remote_commands", fields);
    EXPECT_LT(sent.status, 300);
    const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRow(sent.json.toArray().first().toObject());
    EXPECT_TRUE(command.has_value()) << "the inserted row reads as a pending command";
    return command.value_or(RemotePromptCommand{});
}

/// The phone's command row as it stands now; empty when there is none.
inline QJsonObject commandRow(const QString& commandId)
{
    return BackendStandin::shared().service("GET", "remote_commands?id=eq." + commandId).json[0].toObject();
}

/// The phone's command row once this computer is done with it: completed, failed or cancelled
/// (as it last stood when `limit` ran out).
inline QJsonObject finishedCommandRow(const QString& commandId, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QJsonObject row;
    waitUntil([&] {
        row = commandRow(commandId);
        const QString status = row["status"].toString();
        return status == "completed" || status == "failed" || status == "cancelled";
    }, limit);
    return row;
}

/// Whether the mirror's channel of the phone's commands joined within `limit`, and the poll
/// that follows its join passed.
inline bool commandChannelJoined(std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return waitUntil([] {
        QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("remote_commands subscribed OK");
    }, limit);
}

/// A Claude session of the kind the mirror's tests send, last changed at `now`, its prompt five
/// seconds before.
inline ConversationReader::ConversationInfo mirroredSession(const QString& sessionId,
                                                            ConversationReader::SessionState state, const QDateTime& now)
{
    return {.projectName = "vestibrook",
            .projectPath = "/work/vestibrook",
            .lastUserMessage = "fix the build",
            .sessionId = sessionId,
            .lastModified = now,
            .state = state,
            .agentType = ConversationReader::AgentType::claude,
            .lastUserMessageTime = now.addSecs(-5),
            .inputTokens = 1200,
            .outputTokens = 300};
}

/// The publisher's mirror side for tests that publish no permission: nothing is asked of it
/// beyond a quiet answer.
struct QuietPublisherHost : PermissionPublisher::Host {
    SessionRow sessionRow(const ConversationReader::ConversationInfo& conversation, const QString& userId) override
    {
        return {.userId = userId, .sessionId = conversation.sessionId};
    }
    void commitSessionRow(const SessionRow&) override {}
    QCoro::Task<> refreshLiveActivity(bool) override { co_return; }
};

/// One computer paired with one account: its device token is in the credential.
struct PairedDevice {
    QString account = uniqueId("acct-");
    QString device = uniqueId("desk-");
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);

    PairedDevice() { credential->replace(BackendStandin::shared().pairDevice(account, device, 24 * 3600)); }
};

/// A test of one of the mirror's collaborators: a paired device, its backend client and the
/// account link that names the account to write for.
class PairedAccountTest : public ::testing::Test {
protected:
    TempHome home;
    TestSettings userSettings;
    BackendStandin& standin = BackendStandin::shared();
    PairedDevice paired;
    const QString& account = paired.account;
    const QString& device = paired.device;
    std::unique_ptr<BackendClient> client =
        std::make_unique<BackendClient>(standin.url(), standin.anonKey(), paired.credential, nullptr);
    AccountLink accountLink{device, QStringLiteral("Desk")};

    /// What the mirror's collaborators share, for this device and account on `clock`.
    [[nodiscard]] MirrorParts mirrorParts(Clock& clock = *Clock::system())
    {
        return {.client = client.get(), .deviceId = device, .account = accountLink, .clock = clock};
    }

    void SetUp() override
    {
        accountLink.attach(client.get());
        accountLink.adopt(account);
    }
};

/// One computer paired with one account, with its uploader.
struct Desk : PairedDevice {
    TestSettings userSettings;
    std::unique_ptr<BackendMirror> uploader;

    Desk(const std::shared_ptr<FakeClock>& clock, bool adoptAccount)
    {
        using namespace std::chrono_literals;
        BackendStandin& standin = BackendStandin::shared();
        uploader = std::make_unique<BackendMirror>(
            BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                          .publicKey = standin.anonKey(),
                                          .credential = credential,
                                          .deviceId = device,
                                          .staleCleanupInterval = 1h,
                                          .resubscribeDelay = 1h,
                                          .clock = clock},
            userSettings.manager, nullptr);
        if (adoptAccount)
            uploader->setUserId(account, false);
    }
};

