#pragma once

#include <QString>

/// The short forms of a session id: two under which terminals, pseudo-terminals and hook data
/// are keyed, and the one log lines print. Lengths count whole characters.
namespace SessionIds {

/// The form in which log lines print a session id: its first 8 characters (the whole id when
/// shorter), whatever its prefix, so lines of one session read alike in every library.
[[nodiscard]] QString logId(const QString& id);

/// An id beginning "session-" keeps its last 8 characters, any other id its first 8
/// (the whole id when shorter).
[[nodiscard]] QString shortSessionId(const QString& id);

/// The second "-"-separated piece (empty pieces dropped), which for a UUID is its second group;
/// shortSessionId() when there is no second piece.
[[nodiscard]] QString compactSessionId(const QString& id);

}  // namespace SessionIds
