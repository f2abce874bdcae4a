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
/// decider, the sleep manager and the controller. Each part is optional: without it the host
/// answers as the base `MirrorHost` does and drops the reports meant for it.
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

    struct Parts {
        AppController* controller = nullptr;
        /// Owned by the controller; used only while it lives.
        ControllerScreenScan* screenScan = nullptr;
        BackendMirror* mirror = nullptr;
        std::optional<SessionOwners> session{};
        PermissionDecider* decider = nullptr;
        /// Outlives the host.
        SleepManager* sleep = nullptr;
        /// The terminal lookups over the model.
        std::shared_ptr<const SessionTerminalQueries> terminals{};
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
    /// The model's owners, none without them or once the model is gone.
    [[nodiscard]] const SessionOwners* liveSession() const;

    const QPointer<AppController> m_controller;
    ControllerScreenScan* const m_screenScan;
    const QPointer<BackendMirror> m_mirror;
    const std::optional<SessionOwners> m_session;
    /// The owners go with the model, and the store with them: while it lives, so do they.
    const QPointer<const SessionStore> m_sessionAlive;
    const QPointer<PermissionDecider> m_decider;
    SleepManager* const m_sleep;
    /// Null without a model.
    const std::shared_ptr<const SessionTerminalQueries> m_terminals;
};
