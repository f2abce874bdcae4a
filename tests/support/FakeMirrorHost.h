/*
 * Forwards each host call to a callback that a test may set, and supplies a neutral result when it
 * has not. Two of the calls fall back to the base class, the other queries answer false or
 * nothing, and notifications are dropped. fakeHost() installs such a host in a mirror on first use
 * and returns the same one afterwards, so callbacks can be set one at a time.
 */
#pragma once

#include "backend/BackendMirror.h"
#include "backend/MirrorHost.h"

/// A mirror host whose answers and reports a test sets one by one; each one left empty answers
/// as an app that knows nothing.
struct FakeMirrorHost : MirrorHost {
    using TTYSearch = std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& folder,
                                                           const std::optional<QString>& agentName)>;

    // Callbacks run directly on whichever thread makes the host call, and nothing here locks them,
    // so set them before that call can happen.
    std::function<bool(const QString& sessionId, const QString& tool, const std::optional<QString>& description)>
        onHasPendingPermissionPrompt;
    std::function<bool(const QString& sessionId)> onIsSessionQuestionPending;
    std::function<bool(const QString& sessionId, const QString& rowState)> onHoldsSessionInRowState;
    std::function<std::optional<QVariantMap>(const QString& sessionId)> onResolvePendingQuestionTuiState;
    std::function<std::optional<QString>(const QString& sessionId)> onFindTTYForSession;
    // Both searches take the same arguments but have separate callbacks, so a test can let one
    // find a terminal while the other finds none.
    TTYSearch onFindTTYForRemotePrompt;
    TTYSearch onFindTTYForPendingQuestion;
    std::function<std::optional<QString>(const std::optional<QString>& tty)> onFindCodexBinary;
    // The handler receives the completion callback and takes over reporting the outcome, at once
    // or later.
    std::function<void(const QString& sessionId, const QString& tool, const QString& description,
                       const QString& decision, std::function<void(RemoteDecisionOutcome)> done)>
        onRemotePermissionDecision;
    std::function<void()> onDisconnectedByRemote;
    std::function<void(bool enabled)> onRemoteModeChanged;
    std::function<void(const QString& sessionId, const QString& prompt, const std::optional<QString>& folder)>
        onRemotePromptDispatched;
    std::function<void(const QString& sessionId, const std::optional<QString>& folder)> onRemotePromptCompleted;
    std::function<void(const QString& sessionId, const std::optional<QString>& folder)> onRemoteInterrupt;
    std::function<void(const QString& installCommand)> onCodexMissing;

    bool hasPendingPermissionPrompt(const QString& sessionId, const QString& tool,
                                    const std::optional<QString>& description) override
    {
        // Left unset, the question goes to the base class, so its default behaviour stays in force
        // rather than a fixed answer made up here.
        return onHasPendingPermissionPrompt ? onHasPendingPermissionPrompt(sessionId, tool, description)
                                            : MirrorHost::hasPendingPermissionPrompt(sessionId, tool, description);
    }
    bool isSessionQuestionPending(const QString& sessionId) override
    {
        // The test for a set callback must come first, because calling an empty std::function
        // throws std::bad_function_call. Unset therefore means no question is pending.
        return onIsSessionQuestionPending && onIsSessionQuestionPending(sessionId);
    }
    bool holdsSessionInRowState(const QString& sessionId, const QString& rowState) override
    {
        // Unset answers false for every state, so the session is reported as held in none of them.
        return onHoldsSessionInRowState && onHoldsSessionInRowState(sessionId, rowState);
    }
    std::optional<QVariantMap> pendingQuestionTuiState(const QString& sessionId) override
    {
        // An empty optional says there is no state to give, which differs from a callback
        // returning an empty map.
        return onResolvePendingQuestionTuiState ? onResolvePendingQuestionTuiState(sessionId) : std::nullopt;
    }
    std::optional<QString> findTTYForSession(const QString& sessionId) override
    {
        // No terminal is found unless a test supplies one, so the route without a terminal is what
        // a test gets by default.
        return onFindTTYForSession ? onFindTTYForSession(sessionId) : std::nullopt;
    }
    std::optional<QString> findTTYForRemotePrompt(const QString& sessionId, const std::optional<QString>& folder,
                                                  const std::optional<QString>& agentName) override
    {
        // The folder and agent name are passed on untouched, absent values included, so the
        // callback can check exactly what the mirror searched with.
        return onFindTTYForRemotePrompt ? onFindTTYForRemotePrompt(sessionId, folder, agentName) : std::nullopt;
    }
    std::optional<QString> findTTYForPendingQuestion(const QString& sessionId, const std::optional<QString>& folder,
                                                     const std::optional<QString>& agentName) override
    {
        return onFindTTYForPendingQuestion ? onFindTTYForPendingQuestion(sessionId, folder, agentName) : std::nullopt;
    }
    std::optional<QString> findCodexBinary(const std::optional<QString>& tty) override
    {
        // With no callback set, the binary counts as not found, whatever terminal is given.
        return onFindCodexBinary ? onFindCodexBinary(tty) : std::nullopt;
    }
    void deliverRemotePermissionDecision(const QString& sessionId, const QString& tool, const QString& description,
                                         const QString& decision, std::function<void(RemoteDecisionOutcome)> done) override
    {
        // Exactly one side receives the completion callback: it is moved to the test's handler if
        // there is one, and otherwise to the base class.
        if (onRemotePermissionDecision)
            onRemotePermissionDecision(sessionId, tool, description, decision, std::move(done));
        else
            MirrorHost::deliverRemotePermissionDecision(sessionId, tool, description, decision, std::move(done));
    }
    void disconnectedByRemote() override
    {
        // Notifications return nothing, so an unset callback simply ignores the event and the
        // mirror carries on.
        if (onDisconnectedByRemote)
            onDisconnectedByRemote();
    }
    void remoteModeChanged(bool enabled) override
    {
        if (onRemoteModeChanged)
            onRemoteModeChanged(enabled);
    }
    void remotePromptDispatched(const QString& sessionId, const QString& prompt,
                                const std::optional<QString>& folder) override
    {
        if (onRemotePromptDispatched)
            onRemotePromptDispatched(sessionId, prompt, folder);
    }
    void remotePromptCompleted(const QString& sessionId, const std::optional<QString>& folder) override
    {
        if (onRemotePromptCompleted)
            onRemotePromptCompleted(sessionId, folder);
    }
    void remoteInterrupted(const QString& sessionId, const std::optional<QString>& folder) override
    {
        if (onRemoteInterrupt)
            onRemoteInterrupt(sessionId, folder);
    }
    void codexMissing(const QString& installCommand) override
    {
        if (onCodexMissing)
            onCodexMissing(installCommand);
    }
};

/// The mirror's fake host, given to it at the first call, so a test sets only what it needs.
inline FakeMirrorHost& fakeHost(BackendMirror& mirror)
{
    // Finds the fake a previous call installed, so callbacks set earlier are kept. A host of any
    // other type fails the cast and is replaced below.
    if (auto* fake = dynamic_cast<FakeMirrorHost*>(&mirror.host()))
        return *fake;
    // The local pointer ends on return, so the reference handed out is good only while the mirror
    // holds this host. After giving the mirror another host, call this again rather than keep the
    // old reference.
    auto host = std::make_shared<FakeMirrorHost>();
    mirror.setHost(host);
    return *host;
}
