#pragma once

#include "transcripts/ConversationInfo.h"

#include <QObject>
#include <QString>

#include <memory>

class Clock;
class LifecycleHost;
class ProjectDetailsFill;
class SessionCardsView;
class SessionStore;
class StoppedSessions;
class TurnActivity;
struct ClaudeTranscriptRead;

/// What a Claude transcript read off the main thread does to its session: a finished turn
/// completes it (unless the model may still be thinking), a working one activates it, a tool
/// call the user cut ends the turn, and an observer's transcript is dropped. Main thread only.
class ClaudeTranscriptTurns : public QObject {
    Q_OBJECT

public:
    ClaudeTranscriptTurns(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity,
                          StoppedSessions& stops, SessionCardsView& cards, ProjectDetailsFill& projectDetails,
                          LifecycleHost& host, QObject* parent = nullptr);
    ~ClaudeTranscriptTurns() override;

    /// The read's finished or working turn completes or activates the session; true when the
    /// change is dealt with.
    bool applyRead(const QString& sessionId, const QString& path, const ClaudeTranscriptRead& read);

signals:
    void turnFinished(const ConversationReader::ConversationInfo& record);
    void reactivated(const QString& sessionId, bool keepsCard);
    void waitEnded(const QString& sessionId);
    void requestsAbandoned(const QString& sessionId, const QString& reason);
    void sessionLeft(const QString& sessionId, const QString& path);
    /// The agent stopped at a tool call the user refused or interrupted, in a live turn: the
    /// turn is for ending as interrupted.
    void toolCallCut(const QString& sessionId);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
