#pragma once

#include "session/ScreenScanTypes.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class TerminalBindings;

/// The Codex MCP screen check of the screen poll: at most every 8 s, the screens of up to six
/// working Codex sessions without a card, longest waiting first, are captured off the main
/// thread, kept as the sessions' latest, and the approvals they show handed to the Codex
/// checks. One pass at a time. Main thread only.
class CodexMcpScreenPoll final {
public:
    static constexpr double passInterval = 8.0;
    static constexpr int targetsAsked = 12;
    static constexpr int targetsPerPass = 6;
    static constexpr double tieWindow = 0.5;

    CodexMcpScreenPoll(TerminalBindings& bindings, CodexScreenApprovals& approvals, ScreenScanProbes probes,
                       std::shared_ptr<Clock> clock, ScanDispatch dispatch);
    ~CodexMcpScreenPoll();
    Q_DISABLE_COPY_MOVE(CodexMcpScreenPoll)

    void poll();
    [[nodiscard]] bool isInFlight() const { return m_inFlight; }
    /// Longest waiting first (never captured before all); last-capture times within the tie
    /// window order by session id.
    static void sortTargets(QList<CodexMcpScreenScanTarget>& targets, const QHash<QString, QDateTime>& lastScanBySessionId);

private:
    struct Capture {
        CodexMcpScreenScanTarget target;
        QDateTime capturedAt;
        QString text;
    };
    [[nodiscard]] static QList<Capture> captureScreens(const QList<CodexMcpScreenScanTarget>& targets,
                                                       const ScreenScanProbes& probes);
    void applyCaptures(const QList<Capture>& captures);

    TerminalBindings& m_bindings;
    CodexScreenApprovals& m_approvals;
    ScreenScanProbes m_probes;
    std::shared_ptr<Clock> m_clock;
    OwnedScanDispatch<CodexMcpScreenPoll> m_dispatch;
    bool m_inFlight = false;
    std::optional<QDateTime> m_lastPollAt;
    QHash<QString, QDateTime> m_lastScanBySessionId;
};
