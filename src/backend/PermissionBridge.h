#pragma once

#include "backend/MirrorHost.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

/// What the permission bridge remembers between publishing a request for the phone and taking
/// its answer back: the requests answered here, those being presented, those pushed, the
/// decisions delivered or being delivered, and the sessions whose decided rows are polled.
/// Main thread only: the model's calls, the realtime channel, the poll and the delivery
/// coroutines all run and resume there; the blocking deliveries on pool threads touch none of it.
class PermissionBridge {
public:
    PermissionBridge();
    ~PermissionBridge();

    // Requests answered or dismissed here.
    /// How a request left here: when, and the answer its agent was given (none when it went
    /// unanswered: dismissed, or seen running).
    struct Resolution {
        QDateTime at{};
        std::optional<QString> decision{};
    };
    void noteResolved(const QString& sessionId, const QDateTime& at);
    /// Also remembers the request by `dedupKey` (when given) and ends its presentation; a
    /// decision already noted for it stays unless another is given.
    void markResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at,
                      const std::optional<QString>& decision = std::nullopt);
    /// Whether the session's permission was resolved after `cutOff`; older entries go.
    [[nodiscard]] bool isResolvedSince(const QString& sessionId, const QDateTime& cutOff);
    /// The sessions resolved after `cutOff`, to when; older entries go.
    [[nodiscard]] QHash<QString, QDateTime> resolvedSince(const QDateTime& cutOff);
    /// Whether the request of `dedupKey` was answered lately (`now`), after it arrived at
    /// `receivedAt`: the same text asked again later is a request of its own.
    [[nodiscard]] bool wasKeyResolved(const QString& sessionId, const QString& dedupKey,
                                      const std::optional<QDateTime>& receivedAt, const QDateTime& now);
    /// The same, with how it was resolved.
    [[nodiscard]] std::optional<Resolution> keyResolution(const QString& sessionId, const QString& dedupKey,
                                                          const std::optional<QDateTime>& receivedAt,
                                                          const QDateTime& now);

    // The rows published for requests, and what became of them here.
    /// The row published for the request of `dedupKey` that arrived at `receivedAt`.
    void notePublishedRow(const QString& sessionId, const QString& dedupKey,
                          const std::optional<QDateTime>& receivedAt, qint64 rowId);
    /// The request answered at `resolution`: the rows published for its key by requests that
    /// arrived by then, forgotten as published and remembered as answered. A later request of
    /// the same text keeps its own rows.
    [[nodiscard]] QList<qint64> takeAnsweredRows(const QString& sessionId, const QString& dedupKey,
                                                 const Resolution& resolution);
    /// How the request of a row was resolved here; absent when it was not.
    [[nodiscard]] std::optional<Resolution> rowResolution(qint64 rowId) const;

    // Requests being presented to the phone.
    /// A new request of the session: no longer resolved, presented from `at`.
    void beginPresentation(const QString& sessionId, const QDateTime& at);
    void forgetPresentation(const QString& sessionId);
    [[nodiscard]] std::optional<QDateTime> presentedAt(const QString& sessionId) const;
    /// The sessions presented after `cutOff`, since when; older entries go.
    [[nodiscard]] QHash<QString, QDateTime> presentingSince(const QDateTime& cutOff);

    // "permission" pushes, by content signature.
    /// Notes the push; false when it went already.
    [[nodiscard]] bool claimPush(const QString& pushKey);
    void forgetPush(const QString& pushKey);

    // Decisions handed to the waiting agent, by decision key.
    /// `delivered` lets the caller deliver; the other answers say why it may not.
    [[nodiscard]] RemoteDecisionOutcome openDecisionGate(const QString& key, const QDateTime& at);
    void closeDecisionGate(const QString& key, std::optional<QDateTime> deliveredAt);

    /// A new account's phone hears of every waiting prompt again.
    void forgetAccount();

    // The sessions waiting for the phone's decision, and their poll.
    void watch(const QString& sessionId);
    void unwatch(const QString& sessionId);
    [[nodiscard]] QStringList watchedSessions() const;
    /// Starts the poll unless it runs; true when it started.
    bool startPoll(std::chrono::milliseconds interval, const std::function<void()>& tick);
    /// Stops the poll once no session is watched; true when none is.
    bool stopPollWhenIdle();
    [[nodiscard]] bool isPolling() const { return m_pollTimer != nullptr; }

private:
    struct PublishedRow {
        qint64 id = 0;
        std::optional<QDateTime> receivedAt{};
    };

    QHash<QString, QDateTime> m_resolvedAt;
    /// "<session id>|<dedup key>" of requests resolved here.
    QHash<QString, Resolution> m_resolvedKeys;
    /// "<session id>|<dedup key>" to the rows published for it and not yet resolved.
    QHash<QString, QList<PublishedRow>> m_publishedRows;
    /// Rows whose request was resolved here, kept while the phone may still answer them late.
    QHash<qint64, Resolution> m_resolvedRows;
    QHash<QString, QDateTime> m_presentedAt;
    QSet<QString> m_pushesSent;  ///< content signatures of the requests pushed
    QHash<QString, QDateTime> m_deliveredAt;
    QSet<QString> m_deliveriesInFlight;
    QSet<QString> m_watchedSessions;
    std::unique_ptr<QTimer> m_pollTimer;
};
