#pragma once

#include "transcripts/ConversationInfo.h"

#include <QObject>
#include <QString>

/// What the turn owners announce of a session's turn; the done gate, the board and the done
/// cards hear every owner alike. Connected directly, so subscribers act in step.
class TurnOutcomes : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    /// A transcript shows the session's turn finished with the record's answer, or without it yet.
    void turnFinished(const ConversationReader::ConversationInfo& record);
    /// The session's turn ends without a card to show: aborted, cut, or held by an access request.
    void turnCancelled(const QString& sessionId);
    /// The session works on a new turn; `keepsCard` when its last answer's card may stay up.
    void reactivated(const QString& sessionId, bool keepsCard);
    /// The session no longer waits on a request: its turn ended, or its answered request let it go on.
    void waitEnded(const QString& sessionId);
    /// A finished Codex turn left requests unanswered; they go back to the phone as pending.
    void requestsOutlivedTurn(const QString& sessionId);
    /// The session's requests will never be answered: refused in the terminal, the turn aborted
    /// or the agent gone (`reason`).
    void requestsAbandoned(const QString& sessionId, const QString& reason);
    /// The session's transcript `path` is shown no more: an observer's, or its agent quit.
    void sessionLeft(const QString& sessionId, const QString& path);
};
