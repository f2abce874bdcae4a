/*
 * Tells whether a session's Codex permission candidates are already pending as cards or were
 * resolved within the last minute.
 */
#include "session/IslandViewModel.h"

#include "session/PendingPermissions.h"

namespace {

constexpr double kResolvedWindowSecs = 60.0;

}  // namespace

bool IslandViewModel::areCodexPermissionCandidatesHandled(const QList<CodexPermissionCandidate>& candidates,
                                                          const QString& sessionId)
{
    // One unhandled candidate makes the result false, and an empty list gives true. The alternate
    // key is compared with resolved requests only.
    return std::all_of(candidates.begin(), candidates.end(), [&](const CodexPermissionCandidate& candidate) {
        return containsSessionPermissionKey(pendingPermissions(), sessionId, candidate.key) ||
               wasPermissionRecentlyResolved(sessionId, candidate.key, kResolvedWindowSecs) ||
               wasPermissionRecentlyResolved(sessionId, candidate.alternateKey, kResolvedWindowSecs);
    });
}
