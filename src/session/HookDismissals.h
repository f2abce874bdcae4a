#pragma once

#include "session/PermissionBoardParts.h"
#include "session/SessionTypes.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class PermissionDismissalTimers;

/// Which pending cards a later hook of their session shows answered in the terminal: a tool runs,
/// the turn ends or a new prompt comes. A hook right after the request is too soon to tell, and a
/// tool hook that names another request settles nothing. Says what it settled with `settled`, and
/// with `permissionEnded` when the session has no card left. Main thread only.
class HookDismissals : public QObject {
    Q_OBJECT

public:
    HookDismissals(PermissionBoardParts parts, PermissionDismissalTimers& timers, QObject* parent = nullptr);

    void handle(const QString& event, const QJsonObject& payload);

signals:
    /// The cards a hook (`reason`, its event) showed answered.
    void settled(const QList<PermissionInfo>& cards, const QString& reason);
    void permissionEnded(const QString& sessionId);

private:
    [[nodiscard]] bool isToolMismatch(bool codexProgress, const QString& event, const QString& sessionId,
                                      const QJsonObject& payload) const;
    [[nodiscard]] bool isDebounced(bool codexProgress, const QString& event, const QString& sessionId) const;

    PermissionBoardParts m_parts;
    PermissionDismissalTimers& m_timers;
};
