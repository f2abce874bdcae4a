#pragma once

#include <QString>

/// The two short forms of a session id under which terminals, pseudo-terminals and hook data
/// are keyed and which log lines print. Lengths count whole characters.
namespace SessionIds {

/// An id beginning "session-" keeps its last 8 characters, any other id its first 8
/// (the whole id when shorter).
[[nodiscard]] QString shortSessionId(const QString& id);

/// The second "-"-separated piece (empty pieces dropped), which for a UUID is its second group;
/// shortSessionId() when there is no second piece.
[[nodiscard]] QString compactSessionId(const QString& id);

}  // namespace SessionIds
