#pragma once

#include "session/SessionTypes.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

/// A list of cards on show, in order, that says with `changed` when it changed: the one place
/// the permission and question cards keep their rows. Main thread only.
class CardList : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] const QList<PermissionInfo>& rows() const { return m_rows; }
    /// Says `changed` only when the rows differ from those shown.
    void setRows(const QList<PermissionInfo>& cards);
    /// The cards `match` picks leave.
    void removeWhere(const std::function<bool(const PermissionInfo&)>& match);
    /// The session's cards leave.
    void removeSession(const QString& sessionId);

signals:
    void changed();

private:
    QList<PermissionInfo> m_rows;
};
