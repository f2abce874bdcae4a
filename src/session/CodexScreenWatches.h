#pragma once

#include "session/CodexDetectionParts.h"
#include "session/ScreenScanTypes.h"

#include <QString>

#include <memory>

class CodexScreenCards;

/// The looks at Codex sessions' terminals for an approval prompt: a request the screen did not
/// confirm yet is looked for again as the throttle allows while its watch lasts, a rollout that
/// asked for an escalation has its session's screen watched briefly, and a sweep reads the
/// working sessions' screens, one at a time. What a look finds becomes a card through
/// `CodexScreenCards`. Main thread only; screens are captured in the background.
class CodexScreenWatches final {
public:
    CodexScreenWatches(const CodexDetectionParts& parts, CodexScreenCards& cards, ScanDispatch dispatch);
    ~CodexScreenWatches();
    Q_DISABLE_COPY_MOVE(CodexScreenWatches)

    /// One request's look at its screen, as asked for.
    struct ImmediateScan {
        QString sessionId;
        QString dedupKey;
        QString transcriptPath;
        QString projectPath;
        QString description;
        QString expected;  ///< the command, trimmed
        QString reason;
    };
    /// Looks for the request's prompt now, and again while its watch lasts.
    void lookForRequest(const ImmediateScan& scan);
    /// Sweeps the working Codex sessions' screens, unless a sweep is under way or just began.
    void sweep(const QString& reason);
    /// The session's rollout was written with an escalation request in its tail: its terminal
    /// is looked at for the prompt at once and for a short while after.
    void watchAfterRolloutChange(const QString& sessionId, const QString& rolloutPath);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
