#pragma once

#include "session/TranscriptReads.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class Clock;
class ClockTimer;
class CodexPermissionDetector;
class DoneTurnGate;
class PermissionBoard;
class SerialQueue;
class SessionLifecycle;
class SessionRefresh;

/// The controller's side of the transcript watcher. A written Codex rollout or Claude Code
/// transcript is parsed off the main thread, at most once a second per file and one parse at a
/// time, and its result applied to the session model (a rollout that asked for an escalation
/// also has its terminal looked at for the prompt); any other agent's JSON-lines file has its
/// tail probed off the main thread first, and other files are applied at once.
/// Main thread only; queued work holds it weakly.
class TranscriptActivity {
public:
    /// Least time between two parses of one file.
    static constexpr std::chrono::milliseconds minParseInterval{1000};
    /// A run-time map this large is pruned to the files parsed in the last `runTimeKept`.
    static constexpr qsizetype runTimesPruneThreshold = 256;
    static constexpr std::chrono::seconds runTimeKept{300};

    /// The parses, run on the queue; the standard ones read the files.
    struct Readers {
        std::function<ClaudeTranscriptRead(const QString& path)> claude;
        std::function<CodexRolloutRead(const QString& path, bool sessionWaitsOnMcp, const QDateTime& now)> codex;
        std::function<bool(const QString& path)> endsInterrupted;

        [[nodiscard]] static Readers standard();
    };

    TranscriptActivity(SessionLifecycle& lifecycle, DoneTurnGate& doneTurns, const PermissionBoard& board,
                       SessionRefresh& refresh, CodexPermissionDetector& codexPermissions, SerialQueue& queue,
                       std::shared_ptr<Clock> clock, Readers readers = Readers::standard());
    ~TranscriptActivity();
    Q_DISABLE_COPY_MOVE(TranscriptActivity)

    /// The watcher's file-active handler: true when the file is dealt with here.
    bool handleSessionFileActive(const QString& path);

private:
    /// Pending parses and last run times of one agent's files.
    struct Lane {
        QHash<QString, std::shared_ptr<ClockTimer>> workItems;
        QHash<QString, QDateTime> lastParseAt;
    };
    using Run = void (TranscriptActivity::*)(const TranscriptFileFacts&);

    void scheduleParse(Lane& lane, const TranscriptFileFacts& file, Run run);
    /// Takes the file's work item off the lane and records its run.
    void startRun(Lane& lane, const QString& path);
    void runCodexWorkItem(const TranscriptFileFacts& file);
    void runClaudeWorkItem(const TranscriptFileFacts& file);
    void probeOtherAgentsFile(const TranscriptFileFacts& file);
    [[nodiscard]] bool sessionWaitsOnMcp(const QString& sessionId) const;
    void applyClaudeResult(const TranscriptFileFacts& file, const ClaudeTranscriptRead& read);

    SessionLifecycle& m_lifecycle;
    DoneTurnGate& m_doneTurns;
    const PermissionBoard& m_board;
    SessionRefresh& m_refresh;
    CodexPermissionDetector& m_codexPermissions;
    SerialQueue& m_queue;
    std::shared_ptr<Clock> m_clock;
    Readers m_readers;
    Lane m_codex;
    Lane m_claude;
    std::shared_ptr<TranscriptActivity*> m_self = std::make_shared<TranscriptActivity*>(this);  // lent out weakly
};
