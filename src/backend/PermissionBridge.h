#pragma once

#include "backend/MirrorHost.h"

#include <QDateTime>
#include <QHash>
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
    void noteResolved(const QString& sessionId, const QDateTime& at);
    /// Also remembers the request by `dedupKey` (when given) and ends its presentation.
    void markResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at);
    /// Whether the session's permission was resolved after `cutOff`; older entries go.
    [[nodiscard]] bool isResolvedSince(const QString& sessionId, const QDateTime& cutOff);
    /// The sessions resolved after `cutOff`, to when; older entries go.
    [[nodiscard]] QHash<QString, QDateTime> resolvedSince(const QDateTime& cutOff);
    /// Whether the request of `dedupKey` was answered lately (`now`), after it arrived at
    /// `receivedAt`: the same text asked again later is a request of its own.
    [[nodiscard]] bool wasKeyResolved(const QString& sessionId, const QString& dedupKey,
                                      const std::optional<QDateTime>& receivedAt, const QDateTime& now);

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
    QHash<QString, QDateTime> m_resolvedAt;
    /// "<session id>|<dedup key>" of requests resolved here, to when.
    QHash<QString, QDateTime> m_resolvedKeys;
    QHash<QString, QDateTime> m_presentedAt;
    QSet<QString> m_pushesSent;  ///< content signatures of the requests pushed
    QHash<QString, QDateTime> m_deliveredAt;
    QSet<QString> m_deliveriesInFlight;
    QSet<QString> m_watchedSessions;
    std::unique_ptr<QTimer> m_pollTimer;
};
