/*
 * Joins a screen scanner and a Codex permission detector to the session model and the uploader. A
 * tick goes to the scanner, which calls back through the link methods here for scan targets,
 * terminal bindings and the sending of screen states. The detector is created first because the
 * scanner keeps working with it, and is also registered as the model's Codex checks until
 * destruction. These links mostly convert between the types of the two sides and hold no state of
 * their own.
 */
#include "app/ControllerScreenScan.h"

#include "backend/BackendMirror.h"
#include "session/ScreenScanner.h"
#include "session/TerminalBindings.h"

#include <QPointer>

namespace {

// Takes its arguments by value because a coroutine can outlive the call that started it, and
// references to the caller's strings would dangle after the first suspension.
QCoro::Task<> writeTuiState(QPointer<BackendMirror> uploader, QString sessionId, std::optional<QVariantMap> state,
                            std::optional<QDateTime> capturedAt, std::function<void(bool ok)> done)
{
    // The callback runs only after the upload has finished, so `done` must stay callable beyond
    // the call to syncTuiState.
    const bool ok = co_await uploader->syncTuiState(sessionId, state, capturedAt);
    done(ok);
}

}  // namespace

// The member order in the class matters: the detector is declared before the scanner, whose
// constructor dereferences it. The clock is copied for the detector and moved only into the
// scanner, its last user.
ControllerScreenScan::ControllerScreenScan(SessionStore& store, PermissionBoard& board, TerminalBindings& bindings,
                                           SessionLifecycle& lifecycle, SessionRefresh& refresh,
                                           CodexChecksPort& codexChecks, BackendMirror& uploader,
                                           ScreenScanProbes probes, CodexPermissionProbes codexProbes,
                                           std::shared_ptr<Clock> clock)
    : m_bindings(bindings)
    , m_codexChecks(codexChecks)
    , m_uploader(uploader)
    , m_codexPermissions(std::make_unique<CodexPermissionDetector>(
          CodexDetectionParts{.store = store, .board = board, .bindings = bindings, .lifecycle = lifecycle,
                              .refresh = refresh, .probes = std::move(codexProbes), .clock = clock}))
    , m_scanner(std::make_unique<ScreenScanner>(store, bindings, board, *this, *m_codexPermissions,
                                                std::move(probes), std::move(clock)))
{
    m_codexChecks.set(m_codexPermissions.get());
}

// The scanner goes first: its passes still in flight hold it only weakly. The model may outlive
// this, so it stops asking the detection first.
ControllerScreenScan::~ControllerScreenScan()
{
    // Must precede the end of the detector and of this object, as the scanner refers to both.
    m_scanner.reset();
    // Cleared only if this object's detector is still the registered one, so that a successor's
    // registration is left in place.
    if (m_codexChecks.get() == m_codexPermissions.get())
        m_codexChecks.set(nullptr);
}

void ControllerScreenScan::tick()
{
    m_scanner->tick();
}

QList<UploaderScanTarget> ControllerScreenScan::tuiScanTargets(const QDateTime& now, int limit, double windowSecs)
{
    QList<UploaderScanTarget> targets;
    for (const TerminalTuiScanTarget& target : m_uploader.tuiScanTargets(now, limit, windowSecs))
        targets << UploaderScanTarget{target.sessionId, target.projectPath, target.agentType, target.lastActivity};
    return targets;
}

void ControllerScreenScan::syncTuiState(const QString& sessionId, const std::optional<TuiState>& state,
                                        const std::optional<QDateTime>& capturedAt, std::function<void(bool ok)> done)
{
    // A missing state stays a missing value rather than becoming an empty map, so the uploader can
    // tell "no state" from a state without fields.
    const std::optional<QVariantMap> columns = state ? std::optional(state->toJson().toVariantMap()) : std::nullopt;
    (void)writeTuiState(&m_uploader, sessionId, columns, capturedAt, std::move(done));
}

// Gives a tty only while the bindings still consider the session's terminal valid; otherwise the
// result is empty.
std::optional<QString> ControllerScreenScan::validTerminalTty(const QString& sessionId)
{
    const std::optional<TerminalSessionInfo> binding = m_bindings.valid(sessionId);
    return binding ? std::optional(binding->tty) : std::nullopt;
}

void ControllerScreenScan::recordTerminalSession(const QString& sessionId, const QJsonObject& terminal,
                                                 std::optional<ConversationReader::AgentType> agent)
{
    m_bindings.record(sessionId, terminal, agent);
}

// Goes into the scanner directly, with the time the caller captured the screen and not the time of
// this call.
void ControllerScreenScan::storeCodexScreen(const QString& sessionId, const QString& tty, const QString& text,
                                            const QDateTime& capturedAt)
{
    m_scanner->storeCodexScreen(sessionId, tty, text, capturedAt);
}
