#pragma once

#include "backend/MirrorHost.h"
#include "session/SessionQueries.h"

#include <QPointer>

#include <memory>
#include <optional>

class AppController;
class BackendMirror;
class ControllerScreenScan;
class PermissionDecider;
class PromptActivation;
class RefreshCoordinator;
class SessionLifecycle;
class SessionStore;
class SessionTerminalQueries;
class SleepManager;
class TurnEnds;

/// The app as the backend mirror's host: the session model's owners answer its questions, the
/// terminal lookups find terminals on the asking thread, and its reports reach those owners, the
/// decider, the sleep manager and the controller. The mirror may ask it while the controller
/// goes: from then on it answers as the base `MirrorHost` does and drops the reports meant for
/// the parts gone.
class AppMirrorHost : public MirrorHost {
public:
    /// The session model's owners the host asks and reports to; they live as long as the model.
    struct SessionOwners {
        SessionQueries::Sources queries;
        PromptActivation& activation;
        TurnEnds& turnEnds;
        SessionLifecycle& lifecycle;
        RefreshCoordinator& refresh;
    };

    /// Every part is required.
    struct Parts {
        AppController& controller;
        /// Owned by the controller.
        ControllerScreenScan& screenScan;
        BackendMirror& mirror;
        SessionOwners session;
        /// Owned by the controller.
        PermissionDecider& decider;
        /// Outlives the host.
        SleepManager& sleep;
        /// The terminal lookups over the model; never null.
        std::shared_ptr<const SessionTerminalQueries> terminals;
    };

    explicit AppMirrorHost(const Parts& parts);
    ~AppMirrorHost() override;

    bool hasPendingPermissionPrompt(const QString& sessionId, const QString& tool,
                                    const std::optional<QString>& description) override;
    bool isSessionQuestionPending(const QString& sessionId) override;
    bool holdsSessionInRowState(const QString& sessionId, const QString& rowState) override;
    std::optional<QVariantMap> pendingQuestionTuiState(const QString& sessionId) override;
    bool refreshKeepAwake() override;

    std::optional<QString> findTTYForSession(const QString& sessionId) override;
    std::optional<QString> findTTYForRemotePrompt(const QString& sessionId, const std::optional<QString>& folder,
                                                  const std::optional<QString>& agentName) override;
    std::optional<QString> findTTYForPendingQuestion(const QString& sessionId, const std::optional<QString>& folder,
                                                     const std::optional<QString>& agentName) override;
    std::optional<QString> findCodexBinary(const std::optional<QString>& tty) override;

    void deliverRemotePermissionDecision(const QString& sessionId, const QString& tool, const QString& description,
                                         const QString& decision, std::function<void(RemoteDecisionOutcome)> done) override;
    void disconnectedByRemote() override;
    void remoteModeChanged(bool enabled) override;
    void remotePromptDispatched(const QString& sessionId, const QString& prompt,
                                const std::optional<QString>& folder) override;
    void remotePromptCompleted(const QString& sessionId, const std::optional<QString>& folder) override;
    void remoteInterrupted(const QString& sessionId, const std::optional<QString>& folder) override;
    void codexResumeScreenChanged(const QString& sessionId, const QString& tty, const QString& screenText,
                                  const QDateTime& capturedAt) override;
    void codexMissing(const QString& installCommand) override;

private:
    /// The model's owners, none once the model is gone.
    [[nodiscard]] const SessionOwners* liveSession() const;

    /// The controller, with the screen scan it owns, goes before the mirror lets go of the host.
    const QPointer<AppController> m_controller;
    ControllerScreenScan& m_screenScan;
    const QPointer<BackendMirror> m_mirror;
    const SessionOwners m_session;
    /// The owners go with the model, and the store with them: while it lives, so do they.
    const QPointer<const SessionStore> m_sessionAlive;
    /// Goes with the controller.
    const QPointer<PermissionDecider> m_decider;
    SleepManager& m_sleep;
    /// Shared: the lookups run on the asking thread, which may outlive the controller.
    const std::shared_ptr<const SessionTerminalQueries> m_terminals;
};
