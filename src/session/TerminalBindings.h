#pragma once

#include "session/SessionTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// The stored form of session-terminal bindings and the rules every reader of them shares.
namespace TerminalBindings {

/// A binding counts for 12 hours after it was last seen.
inline constexpr double lifetimeSecs = 43200.0;

/// Usable tty and younger than `lifetimeSecs` (the bound itself is stale).
[[nodiscard]] bool isCurrent(const TerminalSessionInfo& info, const QDateTime& now);

/// Compact JSON array; "lastSeen" in seconds since 2001-01-01 UTC, absent fields left out.
[[nodiscard]] QByteArray encode(const QList<TerminalSessionInfo>& bindings);
/// Absent when the data is not such an array or any element lacks a required key or has a
/// value of the wrong type: a damaged list is dropped whole. An unknown agent name gives none.
[[nodiscard]] std::optional<QList<TerminalSessionInfo>> decode(const QByteArray& data);
/// The current bindings of a decoded list by session id; a later entry replaces an earlier one.
[[nodiscard]] QHash<QString, TerminalSessionInfo> currentById(const QList<TerminalSessionInfo>& bindings,
                                                              const QDateTime& now);

/// The ids other than `sessionId` that hold `tty` in either map.
[[nodiscard]] QSet<QString> otherHolders(const QHash<QString, TerminalSessionInfo>& sessions,
                                         const QHash<QString, QString>& ttys, const QString& sessionId,
                                         const QString& tty);

}  // namespace TerminalBindings
