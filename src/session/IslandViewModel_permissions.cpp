// The model's face of the permission board: the board's host, and the calls QML, the views,
// the controller and the lifecycle make on the model, forwarded.

#include "session/IslandViewModel.h"

#include "session/ConversationRecords.h"
#include "session/PermissionBoard.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "transcripts/ProjectIdentity.h"

using ConversationReader::ConversationInfo;

struct IslandViewModel::BoardHost final : PermissionBoardHost {
    explicit BoardHost(IslandViewModel& model) : model(model) {}

    std::optional<ConversationInfo> hookConversation(const QString& sessionId) const override
    {
        return model.hookConversation(sessionId);
    }
    void setLastActiveConversation(const ConversationInfo& conversation) override
    {
        model.m_lifecycle->setLastActiveConv(conversation);
    }
    void fillProjectDetails(const QString& sessionId, const QString& shownPath,
                            std::function<ConversationReader::ProjectPathAndName()> read) override
    {
        model.fillProjectDetails(sessionId, shownPath, std::move(read));
    }
    QString resolvedHookSessionId(const QJsonObject& payload) const override
    {
        return model.resolvedHookSessionId(payload);
    }
    bool isCodexHookSession(const QString& sessionId, const QJsonObject& payload) const override
    {
        return model.isCodexHookSession(sessionId, payload);
    }
    void runHoldingSession(const QString& sessionId, std::function<std::function<void()>()> read) override
    {
        // The board is the model's child: a step that runs while the model lives finds it.
        model.runHoldingSession(sessionId, [read = std::move(read)]() -> MainStep {
            return [step = read()](IslandViewModel&) { step(); };
        });
    }
    SessionMirror* mirror() const override { return model.m_mirror; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { model.startMirrorTask(std::move(call)); }
    CodexPermissionChecks* codexChecks() const override { return model.m_codexChecks; }
    void playPermissionSound(const QString& sessionId) override
    {
        model.playLifecycleSound(SoundPlayer::Event::permissionNeeded, sessionId);
    }
    void reopenSessionForPermission(const QString& sessionId) override
    {
        model.forgetStoppedSession(sessionId);
        model.m_store->update(sessionId, [](SessionNotes& notes) {
            notes.doneCardShown = false;
            notes.notifiedDoneMessage.reset();
        });
        if (model.justDoneConv() && model.justDoneConv()->sessionId == sessionId)
            model.clearJustDone();
    }
    bool codexCancelledFromJSONL(const QString& sessionId, const QString& path,
                                 const ConversationReader::CodexTranscriptState& parsed, bool force,
                                 const std::optional<QDateTime>& modified) override
    {
        return model.codexCancelledFromJSONL(sessionId, path, parsed, force, modified);
    }

    IslandViewModel& model;
};

void IslandViewModel::createPermissionBoard()
{
    m_boardHost = std::make_shared<BoardHost>(*this);
    m_permissions =
        new PermissionBoard(m_clock, *m_store, *m_executionMonitor, *m_terminalBindings, *m_boardHost, this);
    connect(m_permissions, &PermissionBoard::pendingPermissionsChanged, this,
            &IslandViewModel::pendingPermissionsChanged);
    connect(m_permissions, &PermissionBoard::pendingQuestionsChanged, this, &IslandViewModel::pendingQuestionsChanged);
}

// ---- Cards and questions -----------------------------------------------------------------------

const QList<PermissionInfo>& IslandViewModel::pendingPermissions() const
{
    return m_permissions->pendingPermissions();
}

QAbstractListModel* IslandViewModel::pendingPermissionsModel() const
{
    return m_permissions->pendingPermissionsModel();
}

void IslandViewModel::setPendingPermissions(const QList<PermissionInfo>& cards)
{
    m_permissions->setPendingPermissions(cards);
}

void IslandViewModel::appendPendingPermission(const PermissionInfo& permission)
{
    m_permissions->appendPendingPermission(permission);
}

void IslandViewModel::removeSessionPermissions(const QString& sessionId)
{
    m_permissions->removeSessionPermissions(sessionId);
}

void IslandViewModel::removeMatchingPermissions(const QString& sessionId, const QString& dedupKey, const QString& tool,
                                                const QString& description)
{
    m_permissions->removeMatchingPermissions(sessionId, dedupKey, tool, description);
}

void IslandViewModel::removeSessionToolPermissions(const QString& sessionId, const QString& tool)
{
    m_permissions->removeSessionToolPermissions(sessionId, tool);
}

void IslandViewModel::removeUnlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys)
{
    m_permissions->removeUnlistedCodexPermissions(sessionId, listedKeys);
}

void IslandViewModel::removeCardsWithReason(const QList<PermissionInfo>& cards, const QString& sessionId,
                                            const QString& dedupKey, const QString& tool, const QString& description,
                                            const QString& reason)
{
    m_permissions->removeCardsWithReason(cards, sessionId, dedupKey, tool, description, reason);
}

void IslandViewModel::clearSessionPermissionState(const QString& sessionId)
{
    m_permissions->clearSessionPermissionState(sessionId);
}

const QList<PermissionInfo>& IslandViewModel::pendingQuestions() const
{
    return m_permissions->pendingQuestions();
}

void IslandViewModel::setPendingQuestions(const QList<PermissionInfo>& cards)
{
    m_permissions->setPendingQuestions(cards);
}

bool IslandViewModel::handleQuestionToolStart(const QString& sessionId, const QJsonObject& toolInput,
                                              const QJsonObject& payload)
{
    return m_permissions->handleQuestionToolStart(sessionId, toolInput, payload);
}

void IslandViewModel::handleQuestionToolEnd(const QString& sessionId)
{
    m_permissions->handleQuestionToolEnd(sessionId);
}

void IslandViewModel::removeAnsweredQuestion(const PermissionInfo& question)
{
    m_permissions->removeAnsweredQuestion(question);
}

bool IslandViewModel::hasRecentAskUserQuestionEnd(const QString& sessionId)
{
    return m_permissions->hasRecentAskUserQuestionEnd(sessionId);
}

// ---- Requests, decisions and the restore -------------------------------------------------------

void IslandViewModel::handlePermissionRequest(const QString& event, const QJsonObject& payload)
{
    m_permissions->handlePermissionRequest(event, payload);
}

void IslandViewModel::dismissPermissionsForEvent(const QString& event, const QJsonObject& payload)
{
    m_permissions->dismissPermissionsForEvent(event, payload);
}

void IslandViewModel::settlePermissions(const QList<PermissionInfo>& settled, const QString& reason)
{
    m_permissions->settlePermissions(settled, reason);
}

void IslandViewModel::endSessionPermission(const QString& sessionId)
{
    m_permissions->endSessionPermission(sessionId);
}

void IslandViewModel::dismissPermission(PermissionInfo permission, const std::optional<QString>& decision)
{
    m_permissions->dismissPermission(std::move(permission), decision);
}

void IslandViewModel::clearAllowedTranscriptPermission(const QString& sessionId)
{
    m_permissions->clearAllowedTranscriptPermission(sessionId);
}

std::optional<qsizetype> IslandViewModel::conversationIndexForSession(const QString& sessionId) const
{
    return indexOfSessionByAnyId(conversations(), sessionId);
}

void IslandViewModel::restoreBackendPermissionsOnce()
{
    m_permissions->restoreBackendPermissionsOnce();
}

// ---- Resolutions, deferred syncs and Codex requests --------------------------------------------

void IslandViewModel::recordResolvedPermission(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    m_permissions->recordResolvedPermission(sessionId, dedupKey, at);
}

bool IslandViewModel::wasPermissionRecentlyResolved(const QString& sessionId, const QString& dedupKey,
                                                    double windowSecs)
{
    return m_permissions->wasPermissionRecentlyResolved(sessionId, dedupKey, windowSecs);
}

bool IslandViewModel::wasPermissionResolvedSince(const QString& sessionId, const QString& dedupKey,
                                                 const QDateTime& since, double toleranceSecs) const
{
    return m_permissions->wasPermissionResolvedSince(sessionId, dedupKey, since, toleranceSecs);
}

void IslandViewModel::forgetResolvedPermissions(const QString& sessionId)
{
    m_permissions->forgetResolvedPermissions(sessionId);
}

void IslandViewModel::cancelDeferredPermissionSync(const QString& sessionId, const QString& dedupKey,
                                                   const QString& reason)
{
    m_permissions->cancelDeferredPermissionSync(sessionId, dedupKey, reason);
}

void IslandViewModel::cancelDeferredPermissionSyncs(const QList<PermissionInfo>& cards, const QString& reason)
{
    m_permissions->cancelDeferredPermissionSyncs(cards, reason);
}

void IslandViewModel::cancelCodexMcpPermissionCandidates(const QString& sessionId,
                                                         const std::optional<QString>& requestId, const QString& reason)
{
    m_permissions->cancelCodexMcpPermissionCandidates(sessionId, requestId, reason);
}

void IslandViewModel::deferPermissionSync(const ConversationInfo& conversation, const PermissionInfo& card,
                                          double delaySecs)
{
    m_permissions->deferPermissionSync(conversation, card, delaySecs);
}

void IslandViewModel::consumePendingPermission(const QList<PermissionInfo>& cards, const QString& status)
{
    m_permissions->consumePendingPermission(cards, status);
}

void IslandViewModel::dismissCodexPermissionUnlessVisible(const QString& sessionId, const QString& dedupKey,
                                                          const QString& reason)
{
    m_permissions->dismissCodexPermissionUnlessVisible(sessionId, dedupKey, reason);
}

void IslandViewModel::raisePermissionCard(const ConversationInfo& record, const PermissionInfo& card,
                                          double syncDelaySecs)
{
    m_permissions->raisePermissionCard(record, card, syncDelaySecs);
}
