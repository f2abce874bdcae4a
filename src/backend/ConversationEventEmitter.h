#pragma once

#include "backend/ConversationEvents.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class BackendClient;

namespace ConversationReader {
struct ConversationInfo;
}

/// Numbers conversation events per session and turn, and writes them to `conversation_events` in
/// batches of at most 50 a flush interval after the first one waits. Numbers continue after the
/// highest ones stored: events wait, unnumbered, until that seed has been read, and a row that
/// repeats a stored one is left out by the backend rather than failing its batch.
///
/// Emits are safe from any thread and return at once; the backend calls run on the main thread.
/// Made through `create` and held by shared pointer: its queued steps hold it weakly, and
/// whatever is pending when the last holder lets go is dropped.
class ConversationEventEmitter : public std::enable_shared_from_this<ConversationEventEmitter> {
public:
    struct Options {
        std::chrono::milliseconds flushInterval{100};
        qsizetype maxBatchSize = 50;
        /// How long after a failed seed the next try waits.
        std::chrono::milliseconds seedRetryInterval{std::chrono::seconds(5)};
    };

    /// Starts the seed at once. Needs a client and a user id: without them nothing is ever sent.
    [[nodiscard]] static std::shared_ptr<ConversationEventEmitter> create(BackendClient* client, QString userId,
                                                                          Options options);
    [[nodiscard]] static std::shared_ptr<ConversationEventEmitter> create(BackendClient* client, QString userId);
    ~ConversationEventEmitter();
    Q_DISABLE_COPY_MOVE(ConversationEventEmitter)

    [[nodiscard]] const QString& userId() const { return m_userId; }

    /// `attachments` only when given; no caller gives them today.
    void emitUserMessage(const QString& sessionId, qint64 turnNumber, const QString& text,
                         const std::optional<QStringList>& attachments = std::nullopt);
    void emitTextComplete(const QString& sessionId, qint64 turnNumber, const QString& blockId,
                          const std::optional<QString>& textFinal);
    void emitPermissionRequest(const QString& sessionId, const QString& requestId, const QString& toolName,
                               const QString& description);
    /// Turn 0, like the request it answers.
    void emitPermissionResolved(const QString& sessionId, const QString& requestId, const QString& decision);
    void emitTurnAborted(const QString& sessionId, qint64 turnNumber);
    /// The conversation's last message type as stop reason and its token counts; turn 0.
    void emitTurnComplete(const QString& sessionId, const ConversationReader::ConversationInfo& conversation);

    /// Main thread: whether the stored numbers have been read.
    [[nodiscard]] bool isSeeded() const;
    /// Main thread: sends what is numbered now and finishes when those batches are answered.
    QCoro::Task<> flush();

private:
    struct HeldEvent {
        QString sessionId;
        qint64 turnNumber;
        ConversationEvents::EventKind kind;
        EventPayload payload;
    };
    using Guard = std::lock_guard<std::mutex>;

    ConversationEventEmitter(BackendClient* client, QString userId, Options options);
    void emitEvent(HeldEvent event);
    [[nodiscard]] qint64 nextEventSeq(const QString& sessionId, qint64 turnNumber, const Guard&);
    void number(HeldEvent event, const Guard&);
    /// Schedules a flush on the main thread: at once when a batch is full, else one interval on.
    void scheduleFlush(bool now, const Guard&);
    QCoro::Task<> seed();
    void applySeed(const QList<ConversationEvents::EventSeqMaxRow>& rows);
    void retrySeedLater();
    [[nodiscard]] QList<QList<ConversationEvents::ConversationEvent>> takeBatches();
    QCoro::Task<> flushBatch(QList<ConversationEvents::ConversationEvent> batch);
    /// Runs `step` on the main thread while this emitter lives.
    void onMainThread(std::function<void(ConversationEventEmitter&)> step, std::chrono::milliseconds delay);

    QPointer<BackendClient> m_client;  // main thread only
    const QString m_userId;
    const Options m_options;

    mutable std::mutex m_lock;  // guards everything below
    bool m_seeded = false;
    QList<HeldEvent> m_held;  ///< emitted before the seed, in order
    QHash<QString, qint64> m_eventSeqCounters;
    QList<ConversationEvents::ConversationEvent> m_pending;
    bool m_flushScheduled = false;
};
