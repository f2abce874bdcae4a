#pragma once

#include <QString>

/// Log helpers the mirror and its collaborators share, so their lines read alike.
namespace MirrorSupport {

/// Writes one line of the mirror to the console log.
void log(const QString& message);
/// Appends "<time> <message>" to the conversation-turn sync's trail.
void appendSyncLog(const QString& message);
/// A session state in which the agent works no more ("completed" or "idle").
[[nodiscard]] bool isFinishedState(const QString& state);

}  // namespace MirrorSupport
