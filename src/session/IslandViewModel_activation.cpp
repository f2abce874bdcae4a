/*
 * Turns an incoming hook payload into a working session. One of the agent's own slash commands
 * only clears marks and ends there; otherwise the payload is matched against the published
 * conversations, and the matching record is rewritten as a fresh turn. With no match, a
 * placeholder record is published, or the payload is kept as a pending activation when it names no
 * transcript. Both routes let the Codex cancellation check refuse first, then write the session's
 * notes before the new record is published, and return true when a turn was started.
 */
#include "session/LifecycleSteps.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/MergePredicates.h"
#include "session/ScreenText.h"
#include "session/SessionStore.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

// The comparison is strict: a transcript changed 239 seconds before the activation counts as
// fresh, one changed 240 seconds before does not.
constexpr double kFreshTranscriptSecs = 240.0;

// Matching is exact and case-sensitive, so a slash command missing from this set starts an
// ordinary turn. The set is built once and handed out by reference.
const QSet<QString>& builtinSlashCommands()
{
    static const QSet<QString> commands{
        QStringLiteral("/clear"),       QStringLiteral("/compact"), QStringLiteral("/help"),
        QStringLiteral("/model"),       QStringLiteral("/cost"),    QStringLiteral("/init"),
        QStringLiteral("/login"),       QStringLiteral("/logout"),  QStringLiteral("/ide"),
        QStringLiteral("/hooks"),       QStringLiteral("/permissions"), QStringLiteral("/mcp"),
        QStringLiteral("/resume"),      QStringLiteral("/doctor"),  QStringLiteral("/bug"),
        QStringLiteral("/status"),      QStringLiteral("/upgrade"), QStringLiteral("/release-notes"),
        QStringLiteral("/pr_comments")};
    return commands;
}

/// The first word of the prompt when it is one of the agent's own commands.
std::optional<QString> builtinCommand(const std::optional<QString>& prompt)
{
    // A payload without a prompt goes on as a normal activation.
    if (!prompt)
        return std::nullopt;
    // Splitting on spaces and dropping empty parts turns "  /compact keep the plan" into
    // "/compact". Other white space does not split, so a command followed directly by a line break
    // is not recognised.
    const QStringList words = prompt->split(u' ', Qt::SkipEmptyParts);
    // An empty or blank prompt leaves no words; looking up the prompt itself then finds nothing,
    // which avoids calling first() on an empty list.
    const QString command = words.isEmpty() ? *prompt : words.first();
    return builtinSlashCommands().contains(command) ? std::optional(command) : std::nullopt;
}

/// Only Claude transcripts outside the Codex and Gemini folders can show a rapid Esc.
bool takesCommitCheck(const QString& sessionFile)
{
    // An empty path fails the suffix test, so a session without a transcript gets no commit check.
    return sessionFile.endsWith(QLatin1String(".jsonl")) && !sessionFile.contains(QLatin1String("/.codex/")) &&
           !sessionFile.contains(QLatin1String("/.gemini/"));
}

// The record a session leaves behind after "/clear": finished, with the subagent count taken again
// from the list so that the two agree.
ConversationInfo clearedCopy(const ConversationInfo& old)
{
    ConversationInfo c = withMergeResets(old);
    c.state = SessionState::completed;
    c.subagentCount = c.claudeSubAgents.size();
    return c;
}

/// The record as a fresh working turn of `prompt`, begun at `activation`.
ConversationInfo activatedRecord(const ConversationInfo& old, const std::optional<QString>& prompt,
                                 const QDateTime& activation, const QDateTime& activity)
{
    ConversationInfo c = withMergeResets(old);
    // Without a prompt in the payload the earlier user message stays, while the reply and tool use
    // below are dropped in either case.
    if (prompt)
        c.lastUserMessage = prompt;
    c.lastAssistantMessage.reset();
    c.lastModified = activity;
    c.state = SessionState::active;
    c.lastToolUse.reset();
    c.subagentCount = 0;
    c.lastMsgType = QStringLiteral("working");
    // The turn starts at the activation even when lastModified is given an older file time, so the
    // two fields may differ.
    c.lastUserMessageTime = activation;
    c.lastEntryIsUser = true;
    c.isPeersMessage = false;
    c.isAgentInvokedSkill = false;
    // Goes together with the zero count above; a leftover running entry would make
    // runningSubagentTotal hold back the done card of the new turn.
    c.claudeSubAgents.clear();
    c.inputTokens = c.outputTokens = c.cacheReadTokens = c.cacheCreationTokens = 0;
    return c;
}

// Falls back to the last folder of the path when no project name is known: "/work/app" gives
// "app".
QString placeholderProjectName(const QString& cwd)
{
    const QString name = ConversationReader::projectDisplayName(cwd);
    return name == QLatin1String("Unknown") ? QFileInfo(cwd).fileName() : name;
}

}  // namespace

// Returns false when no turn was begun, be it for a slash command or because one of the two
// activation routes refused.
bool IslandViewModel::markSessionsActive(const QJsonObject& payload)
{
    // Has to come before the search, because the position found there is passed on as an index
    // into the published list.
    dedupePublishedConversations(QStringLiteral("mark-active"));
    // Also comes before the search, which passes over records still in the compacting state.
    endCompactionOnActivity(payload, false);
    const std::optional<QString> prompt = HookPayloads::promptFromHookPayload(payload);
    // A built-in command starts no turn, so the record must not be switched to working.
    if (const auto command = builtinCommand(prompt)) {
        clearBuiltinCommandMarks(*command, payload);
        return false;
    }
    const auto& list = conversations();
    const auto match = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
        return c.state != SessionState::compacting && HookPayloads::matchesConversation(c, payload);
    });
    if (match != list.end())
        return activateListedSession(match - list.begin(), payload, prompt);
    return activateUnlistedSession(payload, prompt);
}

// Handles each conversation the payload matches, compacting ones included, whereas a prompt
// activates just the first match. The stop marks go for any built-in command; the rest is for
// "/clear" alone.
void IslandViewModel::clearBuiltinCommandMarks(const QString& command, const QJsonObject& payload)
{
    for (const ConversationInfo& c : conversations()) {
        if (!HookPayloads::matchesConversation(c, payload))
            continue;
        if (!c.sessionId.isEmpty()) {
            m_store->update(c.sessionId, [](SessionNotes& notes) {
                notes.stoppedAt.reset();
                notes.loggedUserOnlySuppressionStop.reset();
            });
            saveStoppedSessions();
        }
        if (command != QLatin1String("/clear"))
            continue;
        // resolveClearedSessionReplacements compares this folder for equality with standardized
        // project paths, so it has to be stored in the same form.
        const QString cwd = Paths::standardized(c.projectPath);
        m_store->set(c.sessionId, &SessionNotes::cleared, ClearedSession{.cwd = cwd, .timestamp = m_clock->now()});
        debugLog(QStringLiteral("CLEAR-TRACK sid=") + c.sessionId + QStringLiteral(" cwd=") + cwd);
        // The copy is made while the capture is set up, so the task does not depend on the list
        // entry. The published record itself is not changed here.
        startMirrorTask([cleared = clearedCopy(c)](SessionMirror& mirror) { mirror.syncSessionImmediately(cleared); });
    }
}

// Drops what the previous turn's done card left behind. runDoneCardGate sets the message and the
// verification flag again when a later turn finishes.
void IslandViewModel::forgetDoneCardMarks(const QString& sessionId)
{
    m_store->update(sessionId, [](SessionNotes& notes) {
        notes.notifiedDoneMessage.reset();
        notes.doneCardShown = false;
        notes.doneVerificationPending = false;
    });
}

// Picks the time a record is listed under. With a file changed 300 seconds before the activation
// the result is the file's time, unless the transcript is open or an agent of that type was
// running lately; with 100 seconds it is the activation. A file time at or before the epoch counts
// as unknown and also gives the activation.
QDateTime IslandViewModel::activityTime(const QString& transcript, AgentType agent, const QDateTime& activation,
                                        const QDateTime& modifiedBefore) const
{
    // A transcript nobody touches for minutes keeps its own time, so an old session does not
    // jump to the top; the process facts come from the last gathering pass.
    if (modifiedBefore.toSecsSinceEpoch() <= 0 || secondsBetween(modifiedBefore, activation) < kFreshTranscriptSecs ||
        m_liveness.openTranscripts.contains(transcript) || m_liveness.recentlyRunningAgents.contains(agent))
        return activation;
    return modifiedBefore;
}

// Rewrites a listed record in place. Both refusals come before the first note is written here, so
// a refused activation does not leave the session half marked as active. The index must refer to
// the current published list.
bool IslandViewModel::activateListedSession(qsizetype index, const QJsonObject& payload,
                                            const std::optional<QString>& prompt)
{
    // A copy is needed: setConversations replaces the list further down, while the old record is
    // still used for the transcript path and handed to the commit check.
    const ConversationInfo old = conversations().at(index);
    const QString id = old.sessionId;
    const QString transcriptPath = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    // Activating now would overwrite the permission state with a working one while the question is
    // still on the screen.
    if (hasVisiblePendingCodexPermission(id)) {
        debugLog(QStringLiteral("markSessionsActive skipped pending visible codex permission sid=") + id);
        return false;
    }
    if (shouldSkipCancelledCodexActivation(id, transcriptPath, prompt, old))
        return false;
    const QDateTime activation = m_clock->now();
    debugLog(QStringLiteral("markSessionsActive matched sid=") + id + QStringLiteral(" agent=") +
             ConversationReader::AgentTypes::rawValue(old.agentType) + QStringLiteral(" prevState=") +
             ConversationReader::SessionStates::name(old.state) + QStringLiteral(" oldAsst=") +
             (old.lastAssistantMessage ? TextUtil::firstCharacters(*old.lastAssistantMessage, 30)
                                       : QStringLiteral("nil")));
    forgetStoppedSession(id);
    m_store->reset(id, &SessionNotes::compactedAt);
    m_store->set(id, &SessionNotes::activatedAt, activation);
    m_store->set(id, &SessionNotes::hookActivityAt, activation);
    // The submit time is kept for Claude sessions; for other agents a leftover value is removed.
    if (old.agentType == AgentType::claude)
        m_store->set(id, &SessionNotes::promptSubmittedAt, activation);
    else
        m_store->reset(id, &SessionNotes::promptSubmittedAt);
    forgetDoneCardMarks(id);
    // Read once, so the activity time and the two checks scheduled below work from the same file
    // time.
    const QDateTime modifiedBefore = fileModificationDate(old.sessionFile);
    // Saved here because activatedRecord clears the reply from the record.
    if (old.lastAssistantMessage)
        m_store->set(id, &SessionNotes::preActivationAssistantMessage, *old.lastAssistantMessage);
    // The list is fetched afresh but the index is the one passed in, so no step above that
    // continues to here may add, remove or reorder records.
    QList<ConversationInfo> list = conversations();
    list[index] = activatedRecord(old, prompt, activation,
                                  activityTime(old.sessionFile, old.agentType, activation, modifiedBefore));
    setConversations(list);
    // Follows setConversations, since the index has to point at the rewritten record.
    syncPublished(index);
    // The old record travels along as the previous state, next to the activation time and the file
    // time from before it.
    if (takesCommitCheck(old.sessionFile))
        scheduleActivationCommit({.sessionId = id, .activation = activation, .sessionFile = old.sessionFile,
                                  .prompt = prompt, .modifiedBefore = modifiedBefore, .previous = old});
    // Scheduled whatever the kind of transcript, unlike the commit check above.
    schedulePreActivationGuardCheck(id, old.sessionFile, modifiedBefore, modifiedBefore);
    return true;
}

// Starts a session that has no usable entry in the list. Without a transcript path there is too
// little for a record, so the payload is stored as a pending activation; with one, a placeholder
// is built and published. Both cases end in a refresh.
bool IslandViewModel::activateUnlistedSession(const QJsonObject& payload, const std::optional<QString>& prompt)
{
    const QString transcriptPath = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    const QString cwd = HookPayloads::stringValue(payload, QStringLiteral("cwd"));
    const QString id = HookPayloads::hookEventSessionId(
        transcriptPath, HookPayloads::stringValue(payload, QStringLiteral("session_id")), payload);
    // Notes are keyed by session id, so an empty one ends the attempt. Passing no conversation
    // means the cancellation check has to go by the rollout file alone.
    if (id.isEmpty() || shouldSkipCancelledCodexActivation(id, transcriptPath, prompt, std::nullopt))
        return false;
    forgetStoppedSession(id);
    const QDateTime activation = m_clock->now();
    m_store->set(id, &SessionNotes::activatedAt, activation);
    // Cleared for any agent first; the Claude branch below sets it again once the transcript path
    // has shown which agent this is.
    m_store->reset(id, &SessionNotes::promptSubmittedAt);
    debugLog(QStringLiteral("markSessionsActive NO MATCH sid=") + id + QStringLiteral(", creating placeholder"));
    if (transcriptPath.isEmpty()) {
        m_store->set(id, &SessionNotes::pendingActivation,
                     PendingActivation{.data = payload, .prompt = prompt, .timestamp = activation});
    } else {
        const QDateTime modifiedBefore = fileModificationDate(transcriptPath);
        const AgentType agent = HookPayloads::agentTypeForTranscriptPath(transcriptPath);
        // Session metadata is parsed for Codex rollouts only; the later steps test for its
        // presence instead of the agent type.
        const auto meta = agent == AgentType::codex
                              ? std::optional(ConversationReader::parseCodexSessionMeta(transcriptPath))
                              : std::nullopt;
        const ConversationReader::GitInfo git = ConversationReader::gitBranchInfo(cwd);
        ConversationInfo placeholder{.projectName = placeholderProjectName(cwd),
                                     .projectPath = cwd,
                                     .sessionFile = transcriptPath,
                                     .sessionId = id,
                                     .isWorktree = git.isWorktree,
                                     .worktreeName = git.worktreeName,
                                     .branchName = git.branchName,
                                     .agentType = agent};
        if (meta)
            placeholder.originator = meta->originator;
        // Running the placeholder through activatedRecord gives it the same working state as a
        // listed session.
        placeholder = activatedRecord(placeholder, prompt, activation,
                                      activityTime(transcriptPath, agent, activation, modifiedBefore));
        // Set after activatedRecord, so the resets applied there cannot affect the parent id.
        if (meta)
            placeholder.codexParentSessionId = meta->parentSessionId;
        if (agent == AgentType::claude)
            m_store->set(id, &SessionNotes::promptSubmittedAt, activation);
        forgetDoneCardMarks(id);
        removeHighlight(id);
        setConversations(conversations() + QList<ConversationInfo>{placeholder});
        // The append above does not look for an existing entry of the same session, so duplicates
        // are dealt with right after it.
        dedupePublishedConversations(QStringLiteral("mark-active-placeholder"));
        startMirrorTask([placeholder](SessionMirror& mirror) { mirror.syncSessionImmediately(placeholder); });
        if (takesCommitCheck(transcriptPath))
            scheduleActivationCommit({.sessionId = id, .activation = activation, .sessionFile = transcriptPath,
                                      .prompt = prompt, .modifiedBefore = modifiedBefore, .previous = std::nullopt});
    }
    // Moved back to the epoch so that the refresh requested next does not appear to follow closely
    // on an earlier one.
    m_lastRefresh = QDateTime::fromSecsSinceEpoch(0);
    refresh(false);
    return true;
}

// Looks first at the pending cards, then at the session's own record, and asks the screen checks
// whether the request can still be seen. A card that is no longer visible does not block an
// activation.
bool IslandViewModel::hasVisiblePendingCodexPermission(const QString& sessionId)
{
    // Without the screen checks visibility cannot be established, and the activation goes ahead.
    if (!m_codexChecks)
        return false;
    // Bash requests are looked up by their normalized command, other tools by name and
    // description. An answer other than true counts as not visible.
    const auto shown = [&](const QString& tool, const QString& description) {
        if (tool == QLatin1String("Bash"))
            return m_codexChecks->codexScreenStateForSession(
                       sessionId, normalizedPermissionCommand(description)) == true;
        return m_codexChecks->codexVisibleScreenState(sessionId, tool, description) == true;
    };
    for (const PermissionInfo& card : pendingPermissions())
        if (card.sessionId == sessionId && card.agentType == AgentType::codex && shown(card.tool, card.description))
            return true;
    // From here on no visible card was found; the record is consulted only if a permission was
    // noted as shown.
    if (!m_store->notes(sessionId).permissionShown)
        return false;
    const auto index = firstIndexOfSession(conversations(), sessionId);
    if (!index || conversations().at(*index).agentType != AgentType::codex)
        return false;
    const ConversationInfo& c = conversations().at(*index);
    // A record without a tool name is treated as a Bash request, and a missing description as
    // empty text.
    return shown(c.permissionTool.value_or(QStringLiteral("Bash")), c.permissionDescription.value_or(QString()));
}

// True means the event belongs to a Codex turn that its rollout shows as cancelled, and the
// cancellation has been passed on instead of starting a turn.
bool IslandViewModel::shouldSkipCancelledCodexActivation(const QString& sessionId, const QString& transcriptPath,
                                                         const std::optional<QString>& prompt,
                                                         const std::optional<ConversationInfo>& conversation)
{
    // A known session of another agent is let through at once; an unknown one is judged by its
    // file below.
    if (conversation && conversation->agentType != AgentType::codex)
        return false;
    // The path from the payload wins; the one in the record serves when the payload has none.
    const QString path = !transcriptPath.isEmpty() ? transcriptPath
                                                   : (conversation ? conversation->sessionFile : QString());
    if (path.isEmpty() || !QFileInfo(path).completeBaseName().startsWith(QLatin1String("rollout-")) ||
        !QFileInfo::exists(path))
        return false;
    const auto parsed = ConversationReader::parseCodexMessages(path, m_clock->now());
    if (!parsed.wasCancelled)
        return false;
    // Different text means a new turn: if the cancelled one was "fix the tests" and the payload
    // says "run lint", the activation proceeds. With equal text, or with no text to compare on
    // either side, the event is taken to belong to the cancelled turn.
    if (prompt && parsed.user && !parsed.user->isEmpty() && *parsed.user != *prompt)
        return false;
    debugLog(QStringLiteral("markSessionsActive skipped cancelled codex sid=") + sessionId);
    codexCancelledFromJSONL(sessionId, path, parsed, false);
    return true;
}
