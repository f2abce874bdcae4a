#pragma once

#include <QDateTime>

#include <chrono>
#include <memory>

class Clock;
class ClockTimer;
class MirrorTasks;
class PermissionBoard;
class SessionStore;
class StoppedSessions;

/// The work that runs while nothing arrives: reports each session idle once per completion,
/// prunes Codex transcript residue and stale permissions, asks the backend to drop its stale
/// permission rows and forgets the notes of sessions long unlisted. Main thread only.
class IdleSweep {
public:
    /// How long the notes of a session the list does not show outlive its last note.
    static constexpr std::chrono::seconds unlistedNotesLifetime{3600};

    IdleSweep(std::shared_ptr<Clock> clock, SessionStore& store, PermissionBoard& board, StoppedSessions& stops,
              MirrorTasks& mirror);
    ~IdleSweep();
    Q_DISABLE_COPY_MOVE(IdleSweep)

    /// Sweeps every `interval` from now on, unless it already does.
    void start(std::chrono::seconds interval);
    [[nodiscard]] bool isStarted() const;
    void sweep();

private:
    void reportIdleSessions(const QDateTime& now);
    void forgetLongUnlistedSessions(const QDateTime& now);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    PermissionBoard& m_board;
    StoppedSessions& m_stops;
    MirrorTasks& m_mirror;
    std::unique_ptr<ClockTimer> m_timer;
};
