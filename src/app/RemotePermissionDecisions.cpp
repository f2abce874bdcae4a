#include "app/RemotePermissionDecisions.h"

#include "backend/SupabaseUploader.h"
#include "session/PermissionDecider.h"

namespace {

SupabaseUploader::RemoteDecisionOutcome outcomeOf(PermissionDecider::RemoteResult result)
{
    switch (result) {
    case PermissionDecider::RemoteResult::delivered:
        return SupabaseUploader::RemoteDecisionOutcome::delivered;
    case PermissionDecider::RemoteResult::notPending:
        return SupabaseUploader::RemoteDecisionOutcome::notPending;
    case PermissionDecider::RemoteResult::failed:
        break;
    }
    return SupabaseUploader::RemoteDecisionOutcome::failed;
}

}  // namespace

void bindRemotePermissionDecisions(SupabaseUploader& uploader, PermissionDecider& decider)
{
    uploader.onRemotePermissionDecision = [weak = QPointer(&decider)](
                                              const QString& sessionId, const QString& tool, const QString& description,
                                              const QString& decision,
                                              std::function<void(SupabaseUploader::RemoteDecisionOutcome)> done) {
        if (!weak) {
            done(SupabaseUploader::RemoteDecisionOutcome::failed);
            return;
        }
        weak->submitRemote(sessionId, tool, description, decision,
                           [done = std::move(done)](PermissionDecider::RemoteResult result) { done(outcomeOf(result)); });
    };
}
