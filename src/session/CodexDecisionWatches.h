#pragma once

#include "session/CodexDetectionParts.h"
#include "session/ScreenScanTypes.h"

#include <QString>

#include <array>
#include <memory>

/// Watches a Codex session's rollout for a minute after a decision on one of its approvals: a
/// cancelled or finished turn goes to the lifecycle, a shell escalation the rollout no longer
/// holds leaves the island, and a denial the rollout has not followed 15 s later forces the
/// turn's cancellation. One watch per session; a newer decision replaces the older one's.
/// Main thread only; the rollout is read in the background.
class CodexDecisionWatches final {
public:
    /// Rechecks after a decision, in seconds after it; the last one ends the watch.
    static constexpr std::array<double, 6> recheckDelays{0.35, 1, 2, 5, 15, 60};

    CodexDecisionWatches(const CodexDetectionParts& parts, ScanDispatch dispatch);
    ~CodexDecisionWatches();
    Q_DISABLE_COPY_MOVE(CodexDecisionWatches)

    void watch(const QString& sessionId, const QString& transcriptPath, const QString& decision);
    [[nodiscard]] bool isWatching(const QString& sessionId) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
