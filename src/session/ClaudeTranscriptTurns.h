#pragma once

#include "session/TurnOutcomes.h"

#include <QString>

#include <memory>

struct ClaudeTranscriptRead;
struct TurnParts;

/// What a Claude transcript read off the main thread does to its session: a finished turn
/// completes it (unless the model may still be thinking), a working one activates it, a tool
/// call the user cut ends the turn, and an observer's transcript is dropped. Main thread only.
class ClaudeTranscriptTurns : public TurnOutcomes {
    Q_OBJECT

public:
    explicit ClaudeTranscriptTurns(const TurnParts& parts, QObject* parent = nullptr);
    ~ClaudeTranscriptTurns() override;

    /// The read's finished or working turn completes or activates the session; true when the
    /// change is dealt with.
    bool applyRead(const QString& sessionId, const QString& path, const ClaudeTranscriptRead& read);

signals:
    /// The agent stopped at a tool call the user refused or interrupted, in a live turn: the
    /// turn is for ending as interrupted.
    void toolCallCut(const QString& sessionId);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
