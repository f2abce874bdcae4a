#pragma once

#include "transcripts/ConversationInfo.h"

#include <QList>

#include <functional>

/// A read of sessions started on a pool thread at the launch, before the display and the windows
/// are set up, so that the first list does not wait for both one after the other.
namespace LaunchSessionRead {

using Read = std::function<QList<ConversationReader::ConversationInfo>()>;

/// Starts `read` now and returns it changed: its first call answers with what this read found
/// (waiting for it while it runs); every later call reads afresh.
[[nodiscard]] Read start(Read read);

}  // namespace LaunchSessionRead
