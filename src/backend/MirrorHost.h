#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

/// What became of one decision from the phone.
enum class RemoteDecisionOutcome {
    delivered,
    /// The same answer was delivered less than 5 s ago; nothing was done again.
    alreadyDelivered,
    /// No request of this computer waits for it any more: the answer is moot.
    notPending,
    failed,
    inFlight,
};

/// The app as the backend mirror sees it: what the mirror asks of the session model and the
/// machine, and what it tells the app. Each answer by default is that of an app that knows
/// nothing (no terminal, no pending prompt, nothing held), and each report is dropped, so a
/// mirror without a host runs on its own. The host is given once, before the mirror starts work.
class MirrorHost {
public:
    virtual ~MirrorHost() = default;

    // Questions about the session model; main thread.
    /// Whether the island still shows that permission prompt; a host that cannot tell says yes.
    [[nodiscard]] virtual bool hasPendingPermissionPrompt(const QString& sessionId, const QString& tool,
                                                          const std::optional<QString>& description);
    [[nodiscard]] virtual bool isSessionQuestionPending(const QString& sessionId);
    /// Whether the model holds the session in the row state ("question", "compacting"); such a
    /// row is not stale however old.
    [[nodiscard]] virtual bool holdsSessionInRowState(const QString& sessionId, const QString& rowState);
    /// The screen state of the question the model holds for the session.
    [[nodiscard]] virtual std::optional<QVariantMap> pendingQuestionTuiState(const QString& sessionId);
    /// Pushes the keep-awake's expiry ahead while remote mode keeps the computer awake; answers
    /// whether it does. Asked when a remote command runs.
    virtual bool refreshKeepAwake();

    // Questions about the machine; any thread, blocking, never waiting for the main thread.
    [[nodiscard]] virtual std::optional<QString> findTTYForSession(const QString& sessionId);
    [[nodiscard]] virtual std::optional<QString> findTTYForRemotePrompt(const QString& sessionId,
                                                                        const std::optional<QString>& folder,
                                                                        const std::optional<QString>& agentName);
    [[nodiscard]] virtual std::optional<QString> findTTYForPendingQuestion(const QString& sessionId,
                                                                           const std::optional<QString>& folder,
                                                                           const std::optional<QString>& agentName);
    /// The codex executable (looked for near `tty` when given); none when it is not installed.
    [[nodiscard]] virtual std::optional<QString> findCodexBinary(const std::optional<QString>& tty);

    // Reports; main thread unless said otherwise.
    /// Delivers the phone's decision to the request it answers; `done` reports delivered, failed
    /// or notPending on the main thread. Without a host it fails.
    virtual void deliverRemotePermissionDecision(const QString& sessionId, const QString& tool,
                                                 const QString& description, const QString& decision,
                                                 std::function<void(RemoteDecisionOutcome)> done);
    /// The phone removed this computer's pairing.
    virtual void disconnectedByRemote() {}
    virtual void remoteModeChanged(bool /*enabled*/) {}
    virtual void remotePromptDispatched(const QString& /*sessionId*/, const QString& /*prompt*/,
                                        const std::optional<QString>& /*folder*/)
    {
    }
    virtual void remotePromptCompleted(const QString& /*sessionId*/, const std::optional<QString>& /*folder*/) {}
    virtual void remoteInterrupted(const QString& /*sessionId*/, const std::optional<QString>& /*folder*/) {}
    /// A Codex resume's hidden terminal shows `screenText`.
    virtual void codexResumeScreenChanged(const QString& /*sessionId*/, const QString& /*tty*/,
                                          const QString& /*screenText*/, const QDateTime& /*capturedAt*/)
    {
    }
    /// Shows the user that codex is missing and puts `installCommand` on the clipboard.
    virtual void codexMissing(const QString& /*installCommand*/) {}
};
