/*
 * Connects the uploader's Codex sessions with the decider that answers permission cards. Each
 * function installs one road in the decider: a closure that takes a card and a decision and passes
 * on the card's session id, tool and description. The order in which roads are tried is the
 * decider's matter, not settled here. The closures refer to the uploader directly, so it must be
 * alive whenever a decision is made.
 */
#include "app/CodexRemoteWiring.h"

#include "agents/CodexRemoteControl.h"
#include "agents/CodexRemoteSessionState.h"
#include "agents/CodexRolloutFiles.h"
#include "backend/BackendMirror.h"
#include "platform/Log.h"
#include "session/CodexPermissionDetector.h"
#include "session/CodexRemoteTUIPermission.h"
#include "session/PermissionDecider.h"
#include "terminal/CodexApprovalLookup.h"

#include <QPointer>

// The returned control belongs to `parent`; the uploader and the decider's road only point to it,
// so callers must not delete it while either may still use it.
CodexRemoteControl* makeCodexRemoteControl(BackendMirror& uploader, PermissionDecider& decider, QObject* parent)
{
    CodexRemoteControl::Services services;
    services.findSession = [&uploader](const QString& id) { return uploader.codexRemoteSession(id); };
    services.forgetSession = [&uploader](const CodexRemoteSessionState& session) {
        uploader.forgetCodexRemoteSession(session.fullThreadId);
    };
    // Finds the call that awaits approval by reading the thread's rollout file and matching the
    // description. The second argument is ignored, and without a rollout file there is no call id.
    services.pendingCallId = [](const CodexRemoteSessionState& session, const QString&, const QString& description) {
        const auto rollout = CodexRolloutFiles::findCodexRolloutFile(session.fullThreadId, std::nullopt);
        return rollout ? CodexApprovalLookup::findCodexRolloutPendingCallId(*rollout, description) : std::nullopt;
    };
    auto* control = new CodexRemoteControl(std::move(services), parent);
    // Output may still arrive while the uploader is being torn down; the guarded pointer turns
    // null then and the chunks are dropped.
    control->onOutputChunks = [uploader = QPointer(&uploader)](const QString& commandId, const auto& chunks) {
        if (uploader)
            uploader->publishCodexResponseChunks(commandId, chunks);
    };
    uploader.setCodexRemoteControl(control);
    decider.setCodexAppServerRoad([remote = control](const PermissionInfo& card, const QString& decision) {
        return remote->sendCodexAppServerPermissionDecision(card.sessionId, decision, card.tool, card.description);
    });
    return control;
}

// The uploader itself delivers the decision, and its answer is returned unchanged to the decider.
void bindCodexResumePTYDecisions(BackendMirror& uploader, PermissionDecider& decider)
{
    decider.setCodexResumePTYRoad([&uploader](const PermissionInfo& card, const QString& decision) {
        return uploader.deliverCodexResumePTYDecision(card.sessionId, decision, card.tool, card.description);
    });
}

void bindCodexDesktopIPCDecisions(BackendMirror& uploader, PermissionDecider& decider)
{
    decider.setCodexDesktopIPCRoad([&uploader](const PermissionInfo& card, const QString& decision) {
        return uploader.sendCodexDesktopIPCPermission(card.sessionId, decision, card.tool, card.description);
    });
}

void bindCodexRemoteTUIPermission(BackendMirror& uploader, PermissionDecider& decider,
                                  CodexPermissionDetector& detector, TerminalInputInjector& injector)
{
    // Looked up anew at each call, so sessions that start or end after the wiring are seen
    // correctly.
    auto findSession = [&uploader](const QString& id) { return uploader.codexRemoteSession(id); };
    auto sessionTTY = [&uploader](const QString& sessionId, const std::optional<QString>& folder) {
        return uploader.host().findTTYForRemotePrompt(sessionId, folder, QStringLiteral("Codex"));
    };
    // One immutable object serves both the decider and the detector. Shared ownership keeps it
    // alive until the last of them lets go, whichever that is.
    auto remote = std::make_shared<const CodexRemoteTUIPermission>(
        CodexRemoteTUIPermission::Dependencies::system(injector, std::move(findSession), std::move(sessionTTY)));
    decider.setCodexRemoteTUIRoad([remote](const PermissionInfo& card, const QString& decision) {
        return remote->injectCodexRemoteTUIPermissionDecision(card.sessionId, decision, card.tool, card.description);
    });
    detector.setRemoteTUIPermission(remote);
}
