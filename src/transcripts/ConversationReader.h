#pragma once

// ConversationReader reads the agents' files on disk into session records. It holds no state of
// its own: every operation is a function of the namespace, callable from any thread, and never
// throws (a bad file gives an empty or absent result). The few caches are process-wide, each under
// its own mutex; none is held while a child process runs or a file is read, and none two at a time.
//
// This header gathers the topic headers; code that needs one topic includes that one alone.

// The session record, its agent and state, and the turn record every turn parser fills.
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationTurn.h"

// Liveness probes: file dates, open files and running agent processes.
#include "transcripts/Liveness.h"

// Project identity: encoded folders, git checkouts, names, and the editors' recent projects.
#include "transcripts/EditorProjects.h"
#include "transcripts/ProjectIdentity.h"

// Display text and model context-window sizes.
#include "transcripts/ContextWindow.h"
#include "transcripts/TextCleaner.h"

// Claude Code transcripts (~/.claude/projects): sessions, probes, sub-agents and turns.
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/claude/ClaudeTurns.h"

// Codex rollouts (~/.codex/sessions): sessions, message state, approvals and turns.
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/codex/CodexTurns.h"

// Gemini CLI, Copilot CLI and Factory Droid sessions.
#include "transcripts/others/CopilotSessions.h"
#include "transcripts/others/DroidSessions.h"
#include "transcripts/others/GeminiSessions.h"

// Token usage windows and the rate-limit cache files.
#include "transcripts/RateLimits.h"
#include "transcripts/UsageStats.h"

// Gathering across agents: the recent sessions and the per-project history.
#include "transcripts/ProjectHistory.h"
#include "transcripts/RecentConversations.h"

// Tests: the readers' process-wide caches.
#include "transcripts/Caches.h"
