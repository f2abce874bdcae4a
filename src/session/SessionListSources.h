#pragma once

class DisplayState;
class PermissionBoard;
class CodexRolloutMetas;
class ProjectHistory;
class SessionStore;
class SubagentIndex;

/// The owners the session lists read: the published sessions and their notes, the cards and
/// questions, how the island shows, the project history, the sub-agent links and the Codex
/// rollouts' metadata. Main thread only.
struct SessionListSources {
    const SessionStore& store;
    const PermissionBoard& board;
    const DisplayState& display;
    const ProjectHistory& history;
    const SubagentIndex& subagents;
    const CodexRolloutMetas& codexMetas;
};
