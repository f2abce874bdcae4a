#pragma once

#include "transcripts/ConversationInfo.h"

#include <QtGlobal>

#include <memory>

class Clock;
class MirrorTasks;
class SessionStore;

/// Sessions cleared with "/clear", and the session that goes on in each one's folder: the agent
/// carries on under a new session id there, and the mirror links the two. A cleared session's
/// note waits 60 s for its successor. Owns the sessions' `cleared` notes. Main thread only.
class ClearedSessionLinks {
public:
    ClearedSessionLinks(std::shared_ptr<Clock> clock, SessionStore& store, MirrorTasks& mirror);
    Q_DISABLE_COPY_MOVE(ClearedSessionLinks)

    /// The listed session was cleared: its folder is noted now, and the mirror shows it
    /// completed at once.
    void noteCleared(const ConversationReader::ConversationInfo& session);
    /// Links each cleared session to the first active session that took its folder since.
    void linkSuccessors();

private:
    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    MirrorTasks& m_mirror;
};
