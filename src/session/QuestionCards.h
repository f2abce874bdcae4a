#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class Clock;
class SessionStore;

/// The questions on show, asked through the question tool: one card per session, in the order
/// they were asked, and the question section of each session's notes. Says with `changed` when
/// the list changed. Main thread only.
class QuestionCards : public QObject {
    Q_OBJECT

public:
    QuestionCards(std::shared_ptr<Clock> clock, SessionStore& store, QObject* parent = nullptr);

    /// The card of a hook's question (its first, already sanitized) for the session's record.
    [[nodiscard]] static PermissionInfo cardFor(const QString& sessionId, const QJsonObject& question,
                                                const ConversationReader::ConversationInfo& conversation,
                                                const QDateTime& now);

    [[nodiscard]] const QList<PermissionInfo>& rows() const { return m_rows; }
    void setRows(const QList<PermissionInfo>& cards);
    /// The session asks a question from `at` on.
    void noteAsked(const QString& sessionId, const QDateTime& at);
    /// The card takes the place of the session's earlier question, at the end of the list.
    void show(const PermissionInfo& card);
    /// The card of this request leaves, answered: its session asks nothing now.
    void remove(const PermissionInfo& question);
    /// The session's question ended now: its cards leave.
    void end(const QString& sessionId);
    /// The session's cards leave and it asks nothing now; an end it noted stays.
    void dropSession(const QString& sessionId);
    [[nodiscard]] bool hasCard(const QString& sessionId) const;
    /// The session's question ended at most 3 s ago; an older end is forgotten.
    [[nodiscard]] bool hasRecentEnd(const QString& sessionId);

signals:
    void changed();

private:
    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    QList<PermissionInfo> m_rows;
};
