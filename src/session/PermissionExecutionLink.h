#pragma once

#include "session/PermissionBoardParts.h"
#include "session/SessionTypes.h"

#include <QObject>
#include <QString>

#include <optional>

class PermissionExecutionMonitor;
struct PermissionExecutionCheck;
class TerminalBindings;
class TurnActivity;
namespace ConversationReader {
struct ConversationInfo;
}  // namespace ConversationReader

/// The pending cards as the execution monitor watches them: it hands the monitor a check per card
/// with a command, tells when an approved command started running (`commandStarted`, for its card
/// to be settled), and republishes cards the backend may have lost at each of the monitor's
/// ticks. Main thread only.
class PermissionExecutionLink : public QObject {
    Q_OBJECT

public:
    PermissionExecutionLink(PermissionBoardParts parts, TurnActivity& activity, PermissionExecutionMonitor& monitor,
                            TerminalBindings& terminalBindings, QObject* parent = nullptr);

    /// The monitor looks at the pending cards soon.
    void watch();

signals:
    /// The monitor ticked: whatever the pending cards wait on is to be looked at again.
    void ticked();
    /// The command of the pending `card` runs: its request was answered in the terminal.
    void commandStarted(const PermissionInfo& card);

private:
    [[nodiscard]] std::optional<PermissionExecutionCheck> makeCheck(const PermissionInfo& permission) const;
    /// False when the card is no longer pending.
    bool settleStartedCommand(const PermissionExecutionCheck& started);
    void republishStalePendingPermissions();
    void republish(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& permission);

    PermissionBoardParts m_parts;
    TurnActivity& m_activity;
    PermissionExecutionMonitor& m_monitor;
    TerminalBindings& m_terminalBindings;
};
