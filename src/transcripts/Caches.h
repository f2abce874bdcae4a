#pragma once

namespace ConversationReader {

/// Empties every process-wide cache of the readers, as at the start of a process.
void resetCachesForTesting();

}  // namespace ConversationReader
