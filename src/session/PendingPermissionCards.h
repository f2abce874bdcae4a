#pragma once

#include "session/CardList.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class SessionStore;

/// The permission cards on show, in arrival order, and the card
/// section of each session's notes: whether, and since when, the session waits on a card. Says
/// with `changed` when the list changed. Main thread only.
class PendingPermissionCards : public CardList {
    Q_OBJECT

public:
    explicit PendingPermissionCards(SessionStore& store, QObject* parent = nullptr);

    void append(const PermissionInfo& card);
    [[nodiscard]] QList<PermissionInfo> ofSession(const QString& sessionId) const;
    /// The session shows a card, or noted one as shown.
    [[nodiscard]] bool isWaiting(const QString& sessionId) const;
    /// The key of the session's card that a tool hook refers to: a request key noted for it,
    /// else its one card of that tool and description, else its one card of that tool.
    [[nodiscard]] std::optional<QString> matching(const QString& sessionId, const QString& event,
                                                  const QJsonObject& payload) const;

    /// The session waits on a card shown at `at`.
    void noteShown(const QString& sessionId, const QDateTime& at);
    /// The session waits on a request its transcript shows, without a card: since `at` unless a
    /// card was noted earlier.
    void noteWaitingSince(const QString& sessionId, const QDateTime& at);
    void clearNotes(const QString& sessionId);

private:
    SessionStore& m_store;
};
