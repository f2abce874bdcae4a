#pragma once

#include "backend/RemoteCommand.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

/// The phone's commands running and waiting on this computer: one runs per session at a time,
/// the session's others wait behind it in order. Main thread only: the mirror's command
/// coroutines start and resume there.
class RemoteCommandQueue {
public:
    enum class Admission { admitted, duplicate, queued };

    /// Runs the command when its session runs none, else holds it behind the one running.
    [[nodiscard]] Admission admit(const RemotePromptCommand& command);
    /// Holds the command in its session's queue, once; false while it runs, as it is not to run again.
    [[nodiscard]] bool hold(const RemotePromptCommand& command);
    /// Ends the running command and takes the session's next held one.
    [[nodiscard]] std::optional<RemotePromptCommand> finish(const QString& commandId, const QString& sessionId);
    /// Takes the session's first held command.
    [[nodiscard]] std::optional<RemotePromptCommand> takeNext(const QString& sessionId);

    /// Leaves the pending row alone from now on; the latest 200 are remembered.
    void ignore(const QString& commandId);
    /// Pending rows this device leaves alone (another device's, unusable): the poll skips them.
    [[nodiscard]] const QStringList& ignoredIds() const { return m_ignoredIds; }
    /// Notes the cancelled row as handled; false when it was already, so its Escape is typed once.
    [[nodiscard]] bool claimCancellation(const QString& commandId);

private:
    void dropHeld(const RemotePromptCommand& command);

    QSet<QString> m_processingIds;
    QSet<QString> m_processingSessionIds;
    QHash<QString, QList<RemotePromptCommand>> m_heldBySession;
    QStringList m_ignoredIds;
    QSet<QString> m_handledCancellationIds;
};
