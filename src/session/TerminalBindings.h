#pragma once

#include "session/SessionTypes.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QString>

// The stored form of session-terminal bindings and the rules every reader of them shares.
namespace TerminalBindings {

/// A binding counts for 12 hours after it was last seen.
inline constexpr double lifetimeSecs = 43200.0;

/// Usable tty and younger than `lifetimeSecs` (the bound itself is stale).
[[nodiscard]] bool isCurrent(const TerminalSessionInfo& info, const QDateTime& now);

[[nodiscard]] QJsonArray toJson(const QList<TerminalSessionInfo>& bindings);
/// Entries that cannot be read (no session id or tty, bad types) are dropped.
[[nodiscard]] QHash<QString, TerminalSessionInfo> fromJson(const QJsonArray& array);

/// The ids other than `sessionId` that hold `tty` in either map.
[[nodiscard]] QSet<QString> otherHolders(const QHash<QString, TerminalSessionInfo>& sessions,
                                         const QHash<QString, QString>& ttys, const QString& sessionId,
                                         const QString& tty);

}  // namespace TerminalBindings
