#include "app/ControllerScreenScan.h"

#include "backend/SupabaseUploader.h"
#include "session/IslandViewModel.h"
#include "session/ScreenScanner.h"

namespace {

QCoro::Task<> writeTuiState(QPointer<SupabaseUploader> uploader, QString sessionId, std::optional<QVariantMap> state,
                            std::optional<QDateTime> capturedAt, std::function<void(bool ok)> done)
{
    const bool ok = co_await uploader->syncTuiState(sessionId, state, capturedAt);
    done(ok);
}

}  // namespace

ControllerScreenScan::ControllerScreenScan(IslandViewModel& model, ScreenScanProbes probes,
                                           std::shared_ptr<Clock> clock)
    : m_model(model)
    , m_scanner(std::make_unique<ScreenScanner>(model, *this, std::move(probes), std::move(clock)))
{
}

// The scanner goes first: its passes still in flight hold it only weakly.
ControllerScreenScan::~ControllerScreenScan() = default;

void ControllerScreenScan::tick()
{
    m_scanner->tick();
}

QList<UploaderScanTarget> ControllerScreenScan::tuiScanTargets(const QDateTime& now, int limit, double windowSecs)
{
    QList<UploaderScanTarget> targets;
    if (!m_uploader)
        return targets;
    for (const TerminalTuiScanTarget& target : m_uploader->tuiScanTargets(now, limit, windowSecs))
        targets << UploaderScanTarget{target.sessionId, target.projectPath, target.agentType, target.lastActivity};
    return targets;
}

void ControllerScreenScan::syncTuiState(const QString& sessionId, const std::optional<TuiState>& state,
                                        const std::optional<QDateTime>& capturedAt, std::function<void(bool ok)> done)
{
    if (!m_uploader) {
        done(false);
        return;
    }
    const std::optional<QVariantMap> columns = state ? std::optional(state->toJson().toVariantMap()) : std::nullopt;
    (void)writeTuiState(m_uploader, sessionId, columns, capturedAt, std::move(done));
}

std::optional<QString> ControllerScreenScan::validTerminalTty(const QString& sessionId)
{
    const std::optional<TerminalSessionInfo> binding = m_model.validTerminalSession(sessionId);
    return binding ? std::optional(binding->tty) : std::nullopt;
}

void ControllerScreenScan::recordTerminalSession(const QString& sessionId, const QJsonObject& terminal,
                                                 std::optional<ConversationReader::AgentType> agent)
{
    m_model.recordTerminalSession(sessionId, terminal, agent);
}

// later: the session model's Codex permission checks take the screens' approvals; until then a
// screen sets no permission and the MCP check has no targets.

bool ControllerScreenScan::checkCodexBashPermissionOnScreen(const QString&, const std::optional<QString>&,
                                                            const std::optional<QString>&, const QString&,
                                                            const std::optional<QString>&,
                                                            const std::optional<QString>&)
{
    return false;
}

bool ControllerScreenScan::scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>&,
                                                               const QString&, const QString&, const QDateTime&, bool)
{
    return false;
}

QList<CodexMcpScreenScanTarget> ControllerScreenScan::codexMcpScreenScanTargets(int)
{
    return {};
}
