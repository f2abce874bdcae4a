/*
 * Routes a decision received by the uploader into the decider and translates the decider's result
 * back into the uploader's own outcome type. Each path through the handler either calls `done`
 * itself or passes it to the decider.
 */
#include "app/RemotePermissionDecisions.h"

#include "backend/BackendMirror.h"
#include "session/PermissionDecider.h"

#include <QPointer>

namespace {

BackendMirror::RemoteDecisionOutcome outcomeOf(PermissionDecider::RemoteResult result)
{
    switch (result) {
    case PermissionDecider::RemoteResult::delivered:
        return BackendMirror::RemoteDecisionOutcome::delivered;
    case PermissionDecider::RemoteResult::notPending:
        return BackendMirror::RemoteDecisionOutcome::notPending;
    // Leaves the switch for the shared return below, so a value outside the listed cases also
    // counts as failed and is never reported as delivered.
    case PermissionDecider::RemoteResult::failed:
        break;
    }
    return BackendMirror::RemoteDecisionOutcome::failed;
}

}  // namespace

void bindRemotePermissionDecisions(BackendMirror& uploader, PermissionDecider& decider)
{
    // The uploader may keep this handler longer than the decider lives, hence the guarded pointer.
    uploader.onRemotePermissionDecision = [weak = QPointer(&decider)](
                                              const QString& sessionId, const QString& tool, const QString& description,
                                              const QString& decision,
                                              std::function<void(BackendMirror::RemoteDecisionOutcome)> done) {
        // Answered at once, since otherwise the uploader would wait for a result nobody is left to
        // give.
        if (!weak) {
            done(BackendMirror::RemoteDecisionOutcome::failed);
            return;
        }
        weak->submitRemote(sessionId, tool, description, decision,
                           [done = std::move(done)](PermissionDecider::RemoteResult result) { done(outcomeOf(result)); });
    };
}
