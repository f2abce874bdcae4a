#pragma once

struct SessionListSources;

namespace ConversationReader {
struct ConversationInfo;
}

/// The one running count that the island and the status menu show: sessions at work. Agent
/// processes are often missing from the model's agent status table (a command-line agent owns
/// no window); their sessions never are.
namespace RunningSessions {

/// Whether the island counts a session: its project is not muted and it is no Codex sub-agent.
[[nodiscard]] bool isCounted(const SessionListSources& sources,
                             const ConversationReader::ConversationInfo& conversation);
/// Counted sessions that are active, wait on the user, or compact.
[[nodiscard]] int count(const SessionListSources& sources);

}  // namespace RunningSessions
