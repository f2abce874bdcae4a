/*
 * Supplies the answers a mirror gets when its host overrides nothing. They keep no state and
 * return at once, which suits the lookups that may come from any thread. Two are not a plain
 * "nothing known": a permission prompt counts as still pending, and a decision is reported as
 * failed.
 */
#include "backend/MirrorHost.h"

bool MirrorHost::hasPendingPermissionPrompt(const QString&, const QString&, const std::optional<QString>&)
{
    return true;
}

bool MirrorHost::isSessionQuestionPending(const QString&)
{
    return false;
}

bool MirrorHost::holdsSessionInRowState(const QString&, const QString&)
{
    return false;
}

std::optional<QVariantMap> MirrorHost::pendingQuestionTuiState(const QString&)
{
    return std::nullopt;
}

bool MirrorHost::refreshKeepAwake()
{
    return false;
}

std::optional<QString> MirrorHost::findTTYForSession(const QString&)
{
    // With neither this nor the remote prompt lookup overridden, a follow-up watch finds no
    // terminal at any attempt.
    return std::nullopt;
}

std::optional<QString> MirrorHost::findTTYForRemotePrompt(const QString&, const std::optional<QString>&,
                                                          const std::optional<QString>&)
{
    return std::nullopt;
}

std::optional<QString> MirrorHost::findTTYForPendingQuestion(const QString&, const std::optional<QString>&,
                                                             const std::optional<QString>&)
{
    return std::nullopt;
}

std::optional<QString> MirrorHost::findCodexBinary(const std::optional<QString>&)
{
    return std::nullopt;
}

void MirrorHost::deliverRemotePermissionDecision(const QString&, const QString&, const QString&, const QString&,
                                                 std::function<void(RemoteDecisionOutcome)> done)
{
    // Called before this function returns, so the caller must be ready for the outcome inside its
    // own call. An empty `done` would throw.
    done(RemoteDecisionOutcome::failed);
}
