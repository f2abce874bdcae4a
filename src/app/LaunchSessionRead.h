#pragma once

#include "transcripts/ConversationInfo.h"

#include <QList>

#include <functional>

/// Reads of sessions started on a pool thread at the launch, before the display and the windows
/// are set up, so that the first lists do not wait for both one after the other.
namespace LaunchSessionRead {

using Read = std::function<QList<ConversationReader::ConversationInfo>()>;

/// The newest sessions, for the first list, and every recent one, for the complete list after it.
struct Reads {
    Read newest;
    Read recent;
};

/// Starts `reads.newest` now, then `reads.recent` over the same listing of the folders, and returns
/// both changed: the first call of each answers with what its read found (waiting for it while it
/// runs); every later call reads afresh.
[[nodiscard]] Reads start(Reads reads);

}  // namespace LaunchSessionRead
