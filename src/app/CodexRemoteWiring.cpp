#include "app/CodexRemoteWiring.h"

#include "agents/CodexRemoteControl.h"
#include "agents/CodexRolloutFiles.h"
#include "backend/SupabaseUploader.h"
#include "session/PermissionDecider.h"
#include "terminal/CodexApprovalLookup.h"

CodexRemoteControl* makeCodexRemoteControl(SupabaseUploader& uploader, PermissionDecider& decider, QObject* parent)
{
    CodexRemoteControl::Services services;
    services.findSession = [&uploader](const QString& id) { return uploader.codexRemoteSession(id); };
    services.forgetSession = [&uploader](const CodexRemoteSessionState& session) {
        uploader.forgetCodexRemoteSession(session.fullThreadId);
    };
    services.pendingCallId = [](const CodexRemoteSessionState& session, const QString&, const QString& description) {
        const auto rollout = CodexRolloutFiles::findCodexRolloutFile(session.fullThreadId, std::nullopt);
        return rollout ? CodexApprovalLookup::findCodexRolloutPendingCallId(*rollout, description) : std::nullopt;
    };
    auto* control = new CodexRemoteControl(std::move(services), parent);
    control->onOutputChunks = [uploader = QPointer(&uploader)](const QString& commandId, const auto& chunks) {
        if (uploader)
            uploader->publishCodexResponseChunks(commandId, chunks);
    };
    decider.setCodexAppServerRoad([remote = control](const PermissionInfo& card, const QString& decision) {
        return remote->sendCodexAppServerPermissionDecision(card.sessionId, decision, card.tool, card.description);
    });
    return control;
}
