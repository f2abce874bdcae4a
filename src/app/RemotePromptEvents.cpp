/*
 * Turns the uploader's remote prompt events into changes of the island's session model. A
 * dispatched prompt marks its session active and, if that succeeds, reports a live status and
 * later syncs the turns; completion marks it done and an interrupt marks it interrupted, each
 * followed by a refresh. The model and the uploader are held by guarded pointers, the sleep
 * manager by plain reference, so it must live as long as the handlers.
 */
#include "app/RemotePromptEvents.h"

#include "backend/BackendMirror.h"
#include "platform/SoftAssert.h"
#include "services/SleepManager.h"
#include "session/IslandViewModel.h"
#include "shared/Agent.h"

#include <QCoroTimer>
#include <QJsonObject>
#include <QPointer>

namespace {

using namespace std::chrono_literals;

// Builds the payload the model's marking methods read. An absent or empty folder leaves "cwd" out
// altogether, so the model does not see an empty path as a folder.
QJsonObject hookLikePayload(const QString& sessionId, const std::optional<QString>& folder)
{
    QJsonObject payload{{QStringLiteral("session_id"), sessionId}};
    if (folder && !folder->isEmpty())
        payload.insert(QStringLiteral("cwd"), *folder);
    return payload;
}

// The model may list a session under its full id or its first eight characters: "0a1b2c3d-4e5f"
// also matches "0a1b2c3d". The first match in list order wins, and the copy returned stays valid
// when the model's list changes.
std::optional<ConversationReader::ConversationInfo> conversationOf(const IslandViewModel& model, const QString& sessionId)
{
    const QString shortId = sessionId.left(8);
    for (const auto& conversation : model.conversations())
        if (conversation.sessionId == sessionId || conversation.sessionId == shortId)
            return conversation;
    return std::nullopt;
}

/// The session works now; its turns are read again a second later, once the agent has written them.
QCoro::Task<> followUpDispatchedPrompt(QPointer<BackendMirror> uploader, QString sessionId,
                                       std::optional<ConversationReader::ConversationInfo> conversation)
{
    if (!uploader)
        co_return;
    // Queued before the conversation is checked, so the session shows as active even when the
    // model does not list it and there are no turns to sync.
    BackendMirror::LiveStatusUpdate active{.sessionId = sessionId,
                                              .state = QStringLiteral("active"),
                                              .startedAt = QDateTime::currentDateTimeUtc()};
    (void)uploader->enqueueLiveStatus(std::move(active));
    if (!conversation)
        co_return;
    QTimer delay;
    delay.setSingleShot(true);
    delay.start(1s);
    // Suspends without blocking the event loop. The uploader can be destroyed meanwhile, which is
    // why it is checked again afterwards.
    co_await delay;
    if (!uploader)
        co_return;
    QList<ConversationReader::ConversationInfo> only{*conversation};
    co_await uploader->syncConversationTurns(std::move(only), true, 0, true);
}

}  // namespace

void bindRemotePromptEvents(BackendMirror& uploader, IslandViewModel& model, SleepManager& sleep)
{
    const QPointer<IslandViewModel> weakModel(&model);
    const QPointer<BackendMirror> weakUploader(&uploader);
    uploader.onRemotePromptDispatched = [weakModel, weakUploader](const QString& sessionId, const QString& prompt,
                                                                  const std::optional<QString>& folder) {
        VB_ASSERT_MAIN_THREAD(return);
        if (!weakModel)
            return;
        QJsonObject payload = hookLikePayload(sessionId, folder);
        payload.insert(QStringLiteral("prompt"), prompt);
        // The follow-up waits for the model's answer: a session it did not activate gets no live
        // status. The model is checked again because the answer may come after it is gone.
        weakModel->markSessionsActive(payload, [weakModel, weakUploader, sessionId](bool activated) {
            if (activated && weakModel)
                (void)followUpDispatchedPrompt(weakUploader, sessionId, conversationOf(*weakModel, sessionId));
        });
    };
    uploader.onRemotePromptCompleted = [weakModel](const QString& sessionId, const std::optional<QString>& folder) {
        if (!weakModel)
            return;
        QJsonObject payload = hookLikePayload(sessionId, folder);
        payload.insert(QStringLiteral("event"), QStringLiteral("RemotePromptComplete"));
        // Marked done before the refresh is requested, so that the refresh starts from the
        // finished state.
        weakModel->markSessionsDone(payload);
        weakModel->refresh(false);
    };
    uploader.onRemoteInterrupt = [weakModel](const QString& sessionId, const std::optional<QString>& folder) {
        VB_ASSERT_MAIN_THREAD(return);
        if (!weakModel)
            return;
        weakModel->markSessionInterrupted(sessionId, folder);
        weakModel->throttledRefresh();
    };
    // Only prolongs an assertion that is already active and never starts one; false tells the
    // uploader that there was nothing to renew.
    uploader.onRefreshKeepAwake = [&sleep] {
        if (!sleep.isAssertionActive())
            return false;
        sleep.renewExpiry();
        return true;
    };
}
