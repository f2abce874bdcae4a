#pragma once

#include "transcripts/ConversationInfo.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class Clock;
class ClockTimer;
class MirrorTasks;
class SessionStore;

/// The compaction a session shows: from the agent's compaction hook until activity 3 s or more
/// later ends it, or for 5 s at most. It owns the session's compaction notes and their timers,
/// and writes the listed record's compacting state, which the mirror hears at once. Main
/// thread only.
class CompactionDisplay : public QObject {
    Q_OBJECT

public:
    CompactionDisplay(std::shared_ptr<Clock> clock, SessionStore& store, MirrorTasks& mirror,
                      QObject* parent = nullptr);
    ~CompactionDisplay() override;

    /// A compaction hook ("PreCompact" for Claude, else Gemini's) starts the compaction of the
    /// session it names, or of the one session of its folder; a stopped or already compacting
    /// session is left as it is.
    void start(const QJsonObject& payload, const QString& event);
    /// Ends the compaction of the session the payload names on activity 3 s or more after its
    /// start, or at once with `force`.
    void endOnActivity(const QJsonObject& payload, bool force);
    /// A write to the session's transcript 3 s or more after the start ends its compaction
    /// display; its listed record is left as it is.
    void endOnFileActivity(const QString& sessionId);
    /// A refresh found the compaction over: the session shows it no more, while an end already
    /// scheduled still comes.
    void endFromRefresh(const QString& sessionId);
    /// The session's turn moved past its last compaction: a new turn began or the turn ended.
    void forgetLast(const QString& sessionId);
    /// Sessions the list no longer shows keep no last compaction.
    void forgetLastOfUnlisted(const QSet<QString>& listed);

signals:
    /// The session's compaction ended on activity or after its time; one a refresh ends is
    /// told with the refresh's own changes.
    void ended(const QString& sessionId);

private:
    void stop(const QString& sessionId);
    void finish(const QString& sessionId);
    void rewriteState(qsizetype index, ConversationReader::SessionState state);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    MirrorTasks& m_mirror;
    QHash<QString, std::shared_ptr<ClockTimer>> m_timers;
};
