#pragma once

#include "session/CodexPermissionDetector.h"
#include "session/ScreenScanTypes.h"

#include <memory>

class Clock;
class PermissionBoard;
class SessionLifecycle;
class SessionStore;
class TerminalBindings;
class ScreenScanner;
class BackendMirror;

/// The screen poll's scanner and the controller's side of it: the session model it reads and
/// binds terminals in, the Codex permission detection that takes the approvals its screens
/// show (and is the model's Codex permission checks while this lives), and the uploader it
/// offers targets and sends screen states through. Main thread only.
class ControllerScreenScan final : public ScreenScanLinks {
public:
    ControllerScreenScan(SessionStore& store, PermissionBoard& board, TerminalBindings& bindings,
                         SessionLifecycle& lifecycle, SessionRefresh& refresh, CodexChecksPort& codexChecks,
                         BackendMirror& uploader, ScreenScanProbes probes, CodexPermissionProbes codexProbes,
                         std::shared_ptr<Clock> clock);
    ~ControllerScreenScan() override;
    Q_DISABLE_COPY_MOVE(ControllerScreenScan)

    /// One tick of the screen poll.
    void tick();
    [[nodiscard]] const ScreenScanner& scanner() const { return *m_scanner; }
    [[nodiscard]] CodexPermissionDetector& codexPermissions() const { return *m_codexPermissions; }
    /// A screen a session's hidden terminal showed, read like a captured one.
    void storeCodexScreen(const QString& sessionId, const QString& tty, const QString& text,
                          const QDateTime& capturedAt);

    // Backend mirror.
    [[nodiscard]] bool hasUploader() const override { return true; }
    [[nodiscard]] QList<UploaderScanTarget> tuiScanTargets(const QDateTime& now, int limit, double windowSecs) override;
    void syncTuiState(const QString& sessionId, const std::optional<TuiState>& state,
                      const std::optional<QDateTime>& capturedAt, std::function<void(bool ok)> done) override;

    // Session lifecycle.
    [[nodiscard]] std::optional<QString> validTerminalTty(const QString& sessionId) override;
    void recordTerminalSession(const QString& sessionId, const QJsonObject& terminal,
                               std::optional<ConversationReader::AgentType> agent) override;

private:
    TerminalBindings& m_bindings;
    CodexChecksPort& m_codexChecks;
    BackendMirror& m_uploader;
    std::unique_ptr<CodexPermissionDetector> m_codexPermissions;
    std::unique_ptr<ScreenScanner> m_scanner;
};
