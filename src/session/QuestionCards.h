#pragma once

#include "session/CardList.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <memory>

class Clock;
class HookPlaceholders;
class PermissionBoardHost;
class SessionStore;

/// The questions on show, asked through the question tool: one card per session, in the order
/// they were asked, and the question section of each session's notes. A question goes to the
/// phone as the agent asked it. Says with `changed` when the list changed. Main thread only.
class QuestionCards : public CardList {
    Q_OBJECT

public:
    QuestionCards(std::shared_ptr<Clock> clock, SessionStore& store, HookPlaceholders& placeholders,
                  PermissionBoardHost& host, QObject* parent = nullptr);

    /// A question tool started: the session's card, and its question to the phone; false when
    /// the input holds no question.
    bool start(const QString& sessionId, const QJsonObject& toolInput, const QJsonObject& payload);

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

private:
    /// The session's record, or a placeholder published for a session not read yet.
    ConversationReader::ConversationInfo sessionRecord(const QString& sessionId, const QJsonObject& payload);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    HookPlaceholders& m_placeholders;
    PermissionBoardHost& m_host;
};
