#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;

/// The delayed checks of Codex MCP approvals seen on a screen, one per session and request id,
/// each on its own timer until it runs or is cancelled. Main thread only.
class CodexMcpCandidates {
public:
    explicit CodexMcpCandidates(std::shared_ptr<Clock> clock);
    ~CodexMcpCandidates();

    /// Runs `work` after `delaySecs`, replacing the check armed for the same request.
    void arm(const QString& sessionId, const QString& requestId, double delaySecs, std::function<void()> work);
    [[nodiscard]] bool isArmed(const QString& sessionId, const QString& requestId) const;
    /// Cancels the session's checks of this request, or all of them without a request id.
    void cancel(const QString& sessionId, const std::optional<QString>& requestId, const QString& reason);

private:
    std::shared_ptr<Clock> m_clock;
    QHash<QString, std::shared_ptr<ClockTimer>> m_timers;
};
