/*
 * Forwards the view model's session calls to the parts behind d that do the work: stop notes,
 * compaction, lifecycle, cleared session links, turn ends and activation. The methods add no
 * checks or state of their own, so the rules for an operation belong in the part it is handed to.
 */
#include "session/IslandViewModelPrivate.h"

#include "session/ClearedSessionLinks.h"
#include "session/CompactionDisplay.h"
#include "session/PromptActivation.h"
#include "session/SessionLifecycle.h"
#include "session/StoppedSessions.h"
#include "session/TurnEnds.h"

void IslandViewModel::rememberStoppedSession(const QString& sessionId, const QDateTime& at)
{
    d->m_stops->remember(sessionId, at);
}

// The merge forgets stops through m_stops directly when desktop access is asked for, so logic
// added to this wrapper would not run there.
void IslandViewModel::forgetStoppedSession(const QString& sessionId)
{
    d->m_stops->forget(sessionId);
}

// Despite the general name this only starts a compaction; endCompactionOnActivity is the call that
// ends one.
void IslandViewModel::updateCompactionState(const QJsonObject& payload, const QString& event)
{
    d->m_compaction->start(payload, event);
}

void IslandViewModel::endCompactionOnActivity(const QJsonObject& payload, bool force)
{
    d->m_compaction->endOnActivity(payload, force);
}

bool IslandViewModel::markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd)
{
    return d->m_lifecycle->markSessionInterrupted(sessionId, cwd);
}

bool IslandViewModel::codexCancelledFromJSONL(const QString& sessionId, const QString& path,
                                              const ConversationReader::CodexTranscriptState& parsed, bool force,
                                              const std::optional<QDateTime>& modified)
{
    return d->m_lifecycle->codexCancelledFromJSONL(sessionId, path, parsed, force, modified);
}

// The closing steps of a merge call linkSuccessors themselves and do not pass through here.
void IslandViewModel::resolveClearedSessionReplacements()
{
    d->m_clearedSessions->linkSuccessors();
}

// Subagent hooks reach the same lifecycle method directly from dispatchEventFamily.
void IslandViewModel::refreshParentSubAgents(const QJsonObject& payload)
{
    d->m_lifecycle->refreshParentSubAgents(payload);
}

// Hands out a reference, so a caller that needs the value beyond the next change has to copy it.
const std::optional<ConversationReader::ConversationInfo>& IslandViewModel::lastActiveConv() const
{
    return d->m_lifecycle->lastActiveConv();
}

ConversationReader::CodexSessionMeta IslandViewModel::codexSessionMeta(const QString& sessionFile) const
{
    return d->m_lifecycle->codexSessionMeta(sessionFile);
}

std::optional<QString> IslandViewModel::codexParentSessionId(const ConversationReader::ConversationInfo& c) const
{
    return d->m_lifecycle->codexParentSessionId(c);
}

bool IslandViewModel::claudeFromJSONL(const QString& sessionId, const QString& path, const ClaudeTranscriptRead& read)
{
    return d->m_lifecycle->claudeFromJSONL(sessionId, path, read);
}

bool IslandViewModel::codexCompletedFromJSONL(const QString& sessionId, const QString& path,
                                              const CodexRolloutRead& read)
{
    return d->m_lifecycle->codexCompletedFromJSONL(sessionId, path, read);
}

bool IslandViewModel::applySessionFileParse(const TranscriptFileFacts& file, const CodexRolloutRead* codex,
                                            bool endsInterrupted)
{
    return d->m_lifecycle->applySessionFileParse(file, codex, endsInterrupted);
}

void IslandViewModel::markSessionsDone(const QJsonObject& payload)
{
    d->m_turnEnds->markSessionsDone(payload);
}

// The callback is moved on and not called here; when it runs is up to the activation.
void IslandViewModel::markSessionsActive(const QJsonObject& payload, std::function<void(bool)> then)
{
    d->m_activation->markSessionsActive(payload, std::move(then));
}
