#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

/// The questions on show, asked through the question tool: one card per session, in the order
/// they were asked. Says with `changed` when the list changed. Main thread only.
class QuestionCards : public QObject {
    Q_OBJECT

public:
    explicit QuestionCards(QObject* parent = nullptr);

    /// The card of a hook's question (its first, already sanitized) for the session's record.
    [[nodiscard]] static PermissionInfo cardFor(const QString& sessionId, const QJsonObject& question,
                                                const ConversationReader::ConversationInfo& conversation,
                                                const QDateTime& now);

    [[nodiscard]] const QList<PermissionInfo>& rows() const { return m_rows; }
    void setRows(const QList<PermissionInfo>& cards);
    /// The card takes the place of the session's earlier question, at the end of the list.
    void show(const PermissionInfo& card);
    /// The card of this request leaves.
    void remove(const PermissionInfo& question);
    void dropSession(const QString& sessionId);
    [[nodiscard]] bool hasCard(const QString& sessionId) const;

signals:
    void changed();

private:
    QList<PermissionInfo> m_rows;
};
