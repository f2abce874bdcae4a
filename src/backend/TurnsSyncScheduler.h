#pragma once

#include "backend/ClockDelays.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <memory>

class Clock;
class SerialQueue;
class TurnsSync;

/// Spaces out the turns syncs that events ask for: a session's request runs at once when its last
/// one passed a second ago or more, else the newest request runs after its delay; a request for a
/// session being synced runs once that sync ends; one scheduled sync runs at a time and the others
/// wait in order. Its decisions are taken on a queue of its own; the syncs run on the main thread.
class TurnsSyncScheduler {
public:
    TurnsSyncScheduler(TurnsSync& turns, Clock& clock);
    /// Waits for the decisions under way.
    ~TurnsSyncScheduler();
    Q_DISABLE_COPY_MOVE(TurnsSyncScheduler)

    /// Asks for a turns sync of the session; any thread.
    void schedule(const ConversationReader::ConversationInfo& conversation, std::chrono::milliseconds delay);
    /// The sessions it remembers, and the room of its waiting queue.
    [[nodiscard]] qsizetype heldCount() const;

private:
    struct Queued {
        ConversationReader::ConversationInfo conversation;
        QDateTime enqueueAt;
    };

    void scheduleOnQueue(const ConversationReader::ConversationInfo& conversation, const QDateTime& requestedAt,
                         std::chrono::milliseconds delay);
    void fireDebounce(const QString& sessionId, quint64 token, const QDateTime& requestedAt,
                      const ConversationReader::ConversationInfo& conversation);
    void enqueue(const ConversationReader::ConversationInfo& conversation, const QDateTime& requestedAt);
    QCoro::Task<> runSync(ConversationReader::ConversationInfo conversation, QDateTime requestedAt);
    void finish(const QString& sessionId);
    void drainQueue();

    TurnsSync& m_turns;
    Clock& m_clock;
    // On m_queue only.
    QHash<QString, quint64> m_debounce;  ///< the held-back request of each session, by token
    quint64 m_nextToken = 0;
    QHash<QString, QDateTime> m_lastEventDriven;
    QSet<QString> m_inFlight;
    QHash<QString, ConversationReader::ConversationInfo> m_pending;
    QHash<QString, Queued> m_queued;
    QStringList m_queueOrder;
    int m_active = 0;
    /// Lent out weakly to the steps posted to the main thread.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
    ClockDelays m_delays{m_clock};
    // Last, destroyed first: its queued steps finish while everything they touch still exists.
    std::unique_ptr<SerialQueue> m_queue;
};
