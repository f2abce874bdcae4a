#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class Clock;
class ClockTimer;
class SessionStore;

/// Backend syncs of new cards held back for a moment, so that a request answered at once never
/// reaches the phone. Each waiting sync is noted in its session's notes and owns its timer;
/// `due` says when one is to be sent. Main thread only.
class DeferredPermissionSyncs : public QObject {
    Q_OBJECT

public:
    DeferredPermissionSyncs(std::shared_ptr<Clock> clock, SessionStore& store, QObject* parent = nullptr);
    ~DeferredPermissionSyncs() override;

    /// `due` comes after `delaySecs` unless cancelled meanwhile; without a delay, after the
    /// current main-thread work.
    void defer(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card, double delaySecs);
    void cancel(const QString& sessionId, const QString& dedupKey, const QString& reason);
    void cancel(const QList<PermissionInfo>& cards, const QString& reason);

signals:
    /// `reason` names the pass in the trace: "sync-now" or "sync-deferred".
    void due(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
             const QString& reason);

private:
    void fire(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    QHash<QString, std::shared_ptr<ClockTimer>> m_timers;
};
