#pragma once

#include "session/PermissionBoardParts.h"
#include "session/SessionTypes.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class PermissionDismissalTimers;
class TerminalBindings;
class TurnActivity;

/// What an answered request does: its card leaves as resolved, its key lingers for the tool's
/// later hooks on the dismissal timers, and a session left without cards goes back to work with
/// a second backend write a moment later. Says with `waitEnded` when a session no longer waits
/// on a request. Main thread only.
class PermissionDismissals : public QObject {
    Q_OBJECT

public:
    PermissionDismissals(PermissionBoardParts parts, PermissionDismissalTimers& timers, TurnActivity& activity,
                         TerminalBindings& terminalBindings, QObject* parent = nullptr);
    ~PermissionDismissals() override;

    /// Takes the request's card away once it is answered (`decision`) or seen running (none).
    /// Takes a copy, since the card it names may be the very list entry it removes.
    void dismiss(PermissionInfo permission, const std::optional<QString>& decision);
    /// An allow that reached a session waiting on a request without a card.
    void clearAllowedTranscriptPermission(const QString& sessionId);
    /// Removes the settled cards, records them resolved and retires their backend rows.
    void settle(const QList<PermissionInfo>& settled, const QString& reason);
    /// A later hook ended the session's permission: its notes go and its record is active again.
    void endSessionPermission(const QString& sessionId);
    /// The command of the card runs: settled as a hook would settle it.
    void dismissStarted(const PermissionInfo& permission);

signals:
    /// The session waits on no request now: its card notes and the phone's decision polling end.
    void waitEnded(const QString& sessionId);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
