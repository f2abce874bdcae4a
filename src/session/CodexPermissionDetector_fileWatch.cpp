// Shell escalations a Codex rollout records: each unanswered request passes its gates (terminal
// residue, a start already reported, grace, the screen, a recent answer) before its card is
// raised, and a request held back by the grace is looked at again once it is over.

#include "session/PermissionBoard.h"
#include "session/CodexPermissionDetectorPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/ProcessTable.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"

#include <QFileInfo>

using ConversationReader::AgentType;
using ConversationReader::CodexPermissionPending;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

/// The session's record waiting on the request, the rollout's turn laid over the existing record.
ConversationInfo codexPermissionRecord(const std::optional<ConversationInfo>& existing, const QString& sessionId,
                                       const QString& rolloutPath, const CodexRolloutRead& read,
                                       const QString& workingPath, const QDateTime& rolloutDate)
{
    const auto& s = read.state;
    // Start from the existing record's values, then lay the rollout's over them. The order
    // matters: the assignments below fall back to what this call put in the record.
    ConversationInfo record = screenPermissionRecord(existing, sessionId, workingPath, rolloutPath, rolloutDate);
    // The token merge gets the turn's user message and its time along with the counts, since it
    // has to tell whether the existing record is of the same turn. The cache creation count is
    // passed from the existing record, or as 0 without one.
    const TokenCounts tokens = mergeTokenCountsForSameTurn(
        existing, s.user, s.lastUserMessageTime,
        {.input = s.inputTokens, .output = s.outputTokens, .cacheRead = s.cachedInputTokens,
         .cacheCreation = existing ? existing->cacheCreationTokens : 0, .contextWindow = s.contextWindowSize});
    record.lastUserMessage = s.user ? s.user : record.lastUserMessage;
    record.lastAssistantMessage = carriedAssistantMessage(existing, s.user, s.lastUserMessageTime, s.assistant);
    record.lastUserMessageTime = s.lastUserMessageTime ? s.lastUserMessageTime : record.lastUserMessageTime;
    record.originator = s.originator ? s.originator : existing ? existing->originator : std::nullopt;
    // The precedence is the reverse of the originator's: a parent already on the record stays, and
    // the rollout's metadata only fills a gap.
    record.codexParentSessionId = existing && existing->codexParentSessionId ? existing->codexParentSessionId
                                                                             : read.meta.parentSessionId;
    record.inputTokens = tokens.input;
    record.outputTokens = tokens.output;
    record.cacheReadTokens = tokens.cacheRead;
    record.contextWindowSize = tokens.contextWindow;
    record.modelName = s.modelName ? s.modelName : record.modelName;
    // Cleared on purpose after the overlay, so that no earlier effort value is carried along with
    // this record.
    record.thinkingEffort.reset();
    return record;
}

}  // namespace

// Returns whether the rollout holds unanswered requests, not whether a card was raised: true also
// covers requests already handled or held back by a gate. The grace recheck relies on this and
// refreshes only on false.
bool CodexPermissionDetector::handleCodexPermissionFromFileWatch(const QString& sessionId, const QString& path,
                                                                 const CodexRolloutRead& read)
{
    const QList<CodexPermissionPending> requests = ConversationReader::codexPendingRequests(read.state);
    if (requests.isEmpty())
        return false;
    // Stops early only if every request already has its card or was answered within 60 seconds. A
    // single new request sends the whole list on, so handleRequest and the card step must cope
    // with handled ones too.
    const bool allHandled = std::all_of(requests.begin(), requests.end(), [&](const CodexPermissionPending& r) {
        const QString description = joinDescriptionAndCommand(r.command, r.justification);
        const QString key = codexBashDedupKey(description, r.callId);
        // An answer is looked up under two keys, with the call id and without it, because a
        // request read off the screen is keyed by its description alone.
        return containsSessionPermissionKey(m_board.pendingPermissions(), sessionId, key) ||
               m_board.wasPermissionRecentlyResolved(sessionId, key, resolvedWindowSecs) ||
               m_board.wasPermissionRecentlyResolved(sessionId, codexBashDedupKey(description, std::nullopt),
                                                     resolvedWindowSecs);
    });
    if (allHandled)
        return true;

    // The three empty members are the working path, the tty and the rollout date, in declaration
    // order; they are filled in just below, before any request is handled.
    FileWatchContext context{sessionId, path, read, conversationFor(sessionId), {}, {}, {}};
    // The rollout's own directory comes first, then the project path of the known record, else an
    // empty path.
    context.workingPath = read.state.cwd           ? *read.state.cwd
                          : context.conversation ? context.conversation->projectPath
                                                 : QString();
    const auto terminal = m_bindings.valid(sessionId);
    context.tty = terminal ? terminal->tty : QString();
    // This date goes into both the first-seen key and the published record, so all requests of one
    // change share it. The current time is the last resort, when neither the file nor a record
    // gives one.
    context.rolloutDate = read.modified                ? *read.modified
                          : context.conversation ? context.conversation->lastModified
                                                 : m_clock->now();
    for (const CodexPermissionPending& request : requests)
        handleRequest(context, request);
    return true;
}

// Runs one request through the gates in order; each gate that fails ends the handling. A request
// that is neither confirmed nor past its grace leaves a timer behind, which leads back here with a
// fresh read of the rollout.
void CodexPermissionDetector::handleRequest(const FileWatchContext& context, const CodexPermissionPending& request)
{
    const QString& sid = context.sessionId;
    const QString description = joinDescriptionAndCommand(request.command, request.justification);
    const QString key = codexBashDedupKey(description, request.callId);
    const QString descriptionKey = codexBashDedupKey(description, std::nullopt);
    // Being skipped also withdraws a card this key may already have, unless the board finds it
    // visible.
    const auto skip = [&](const char* reason, const QString& trace) {
        m_board.dismissCodexPermissionUnlessVisible(sid, key, QLatin1String(reason));
        debugLog(trace + QStringLiteral(" sid=") + sid);
    };
    if (isCodexTranscriptArtifactText(description)) {
        skip("codex-filewatch-transcript-artifact", QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-TRANSCRIPT-ARTIFACT"));
        return;
    }
    // The start may have been noted under either key, so both are asked. One within the last 120
    // seconds means the command is already past its approval.
    if (hasRecentCodexEscalatedToolStart(sid, key, escalatedStartWindowSecs) ||
        hasRecentCodexEscalatedToolStart(sid, descriptionKey, escalatedStartWindowSecs)) {
        skip("codex-filewatch-pretool-progress", QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-PRETOOL"));
        return;
    }
    const QDateTime now = m_clock->now();
    const QString firstSeenKey = codexFirstSeenKey(sid, key, context.rolloutDate);
    // Elapsed time runs from the first sighting kept in the store, not from this call, so repeated
    // rollout changes with the same first-seen key do not restart the grace.
    const double elapsed = secondsBetween(m_store.noteCodexFirstSighting(sid, firstSeenKey, now), now);
    const auto originator = context.read.state.originator
                                ? context.read.state.originator
                                : (context.conversation ? context.conversation->originator : std::nullopt);
    // Requests from a desktop originator are accepted without a screen. For the others only a
    // definite true confirms; an unreadable or missing screen leaves the request to the grace.
    const bool confirmed =
        isDesktopPermissionSource(originator) || codexScreenStateForSession(sid, request.command) == true;
    if (!confirmed && elapsed < graceSecs) {
        // A prompt already on the screen needs no grace: it is looked for at once.
        requestImmediateCodexScreenScan(sid, key, context.rolloutPath, context.workingPath, description,
                                        request.command, QStringLiteral("filewatch-grace"));
        // Only the rest of the grace is waited for: first seen 0.3 seconds ago, the request is
        // looked at again in 0.7. The first-seen key doubles as the timer's key, so each further
        // change replaces the pending recheck instead of adding one.
        scheduleCodexPermissionRecheck(sid, key, firstSeenKey, context.rolloutPath, graceSecs - elapsed,
                                       QStringLiteral("filewatch-grace"));
        m_board.dismissCodexPermissionUnlessVisible(sid, key, QStringLiteral("codex-filewatch-grace"));
        debugLog(QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-GRACE sid=") + sid + QStringLiteral(" seenMs=") +
                 QString::number(static_cast<qint64>(elapsed * 1000)));
        return;
    }
    // The grace is over and the screen still does not confirm the request. No further recheck is
    // set here; the scan asked for now is what can still find a prompt drawn late.
    if (!confirmed) {
        requestImmediateCodexScreenScan(sid, key, context.rolloutPath, context.workingPath, description,
                                        request.command, QStringLiteral("filewatch-screen-unconfirmed"));
        skip("codex-filewatch-screen-unconfirmed", QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-SCREEN-UNCONFIRMED"));
        return;
    }
    // A matching process is only traced. It does not hold the card back, and the request goes on
    // to the next gate.
    if (const auto& processes = context.read.processes;
        processes && (isCommandRunningOnTTY(*processes, request.command, context.tty) ||
                      isCommandRunningAnywhere(*processes, request.command)))
        debugLog(QStringLiteral("PERM-PRESERVE-CODEX-FILEWATCH-VISIBLE-PROCESS sid=") + sid);
    // Needed although the caller checks the same keys: it stops only when all requests are
    // handled, so an answered request listed beside a new one gets this far and would otherwise
    // raise its card again.
    if (m_board.wasPermissionRecentlyResolved(sid, key, resolvedWindowSecs) ||
        m_board.wasPermissionRecentlyResolved(sid, descriptionKey, resolvedWindowSecs))
        return;
    setCodexPermissionFromJSONL(context, request, description, key);
}

void CodexPermissionDetector::setCodexPermissionFromJSONL(const FileWatchContext& context,
                                                          const CodexPermissionPending& request,
                                                          const QString& description, const QString& dedupKey)
{
    const QString& sid = context.sessionId;
    // The context is shared by all requests of the change, so each one builds its own record and
    // adds its own permission fields to it.
    ConversationInfo record = codexPermissionRecord(context.conversation, sid, context.rolloutPath, context.read,
                                                    context.workingPath, context.rolloutDate);
    record.permissionTool = QStringLiteral("Bash");
    record.permissionDescription = description;
    record.permissionRequestId = request.callId;
    // Published before the duplicate check, so the session's record shows the waiting request even
    // when its card already exists.
    m_lifecycle.publishSessionRecord(record, QStringLiteral("codex-permission-jsonl"));
    // The second test catches a card for the same command held under another key, such as one
    // raised from the screen without a call id.
    if (containsSessionPermissionKey(m_board.pendingPermissions(), sid, dedupKey) ||
        m_board.hasMatchingPendingBashPermission(sid, request.command, description))
        return;
    m_board.raisePermissionCard(record, codexBashCard(record, description, dedupKey, m_clock->now()), graceSecs);
    debugLog(QStringLiteral("PERM-SET-CODEX-JSONL sid=") + sid + QStringLiteral(" key=") + dedupKey);
}

// ── The grace recheck ────────────────────────────────────────────────────────────────────────

void CodexPermissionDetector::scheduleCodexPermissionRecheck(const QString& sessionId, const QString& dedupKey,
                                                             const QString& workItemKey, const QString& transcriptPath,
                                                             double delaySecs, const QString& reason)
{
    // The recheck works by reading the rollout again, so without a path there is nothing to
    // schedule.
    if (transcriptPath.isEmpty())
        return;
    // Seconds become whole milliseconds with a floor of 50: a delay of 0.7 gives 700, while 0 or a
    // negative rest gives 50.
    const auto delay = std::chrono::milliseconds(static_cast<qint64>(std::max(delaySecs, shortestRecheckSecs) * 1000));
    // Replacing the entry destroys the older timer, which then never fires.
    m_graceRechecks.insert(workItemKey, m_clock->startTimer(delay, false, [=, this] {
        // The rollout is read off the main thread. The probes are copied into the job so that it
        // need not touch the detector, and post hands the result back to the main thread, where
        // the session model may be used.
        runInBackground([=, probes = m_probes](const auto& post) {
            CodexRolloutRead read = probes.readRollout ? probes.readRollout(transcriptPath) : CodexRolloutRead{};
            post([=, read = std::move(read)](CodexPermissionDetector& self) {
                self.recheckCodexPermission(sessionId, dedupKey, workItemKey, transcriptPath, reason, read);
            });
        });
    }));
}

void CodexPermissionDetector::recheckCodexPermission(const QString& sessionId, const QString& dedupKey,
                                                     const QString& firstSeenKey, const QString& transcriptPath,
                                                     const QString& reason, const CodexRolloutRead& read)
{
    // Removed before the request is handled again: that may schedule a new recheck under the same
    // key, which a later removal would destroy.
    m_graceRechecks.remove(firstSeenKey);
    // The state may have changed while the timer ran and the file was read. Nothing is left to do
    // if the first sighting was forgotten, the card has been raised meanwhile, or the rollout no
    // longer exists.
    if (!m_store.notes(sessionId).requests.codexPermissionFirstSeen.contains(firstSeenKey) ||
        containsSessionPermissionKey(m_board.pendingPermissions(), sessionId, dedupKey) ||
        !QFileInfo::exists(transcriptPath))
        return;
    debugLog(QStringLiteral("PERM-RECHECK-CODEX sid=") + sessionId + QStringLiteral(" reason=") + reason);
    // False means the fresh read lists no unanswered request, so the sessions are refreshed to
    // take in what the rollout says now. Otherwise the request went through the gates again, with
    // its first sighting still counting.
    if (!handleCodexPermissionFromFileWatch(sessionId, transcriptPath, read))
        m_refresh.refresh(true);
}
