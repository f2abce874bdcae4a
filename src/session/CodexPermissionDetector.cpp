/*
 * Decides whether a Codex session is waiting for an approval and raises, keeps or resolves its
 * cards, weighing what the rollout records against what the terminal shows. Pending rollout
 * requests go through handleCodexPermissionFromFileWatch to handleRequest, which raises a card for
 * a confirmed request and otherwise asks for a look at the screen, with a later recheck during the
 * grace. Questions about the visible prompt are answered from the last screen kept in the store's
 * notes, without capturing a new one. Slow work such as rollout rereads and remote looks runs on
 * the dispatch and posts its result back to the detector.
 */
#include "session/CodexPermissionDetector.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexPermissionRequests.h"
#include "session/CodexPromptGrammar.h"
#include "session/CodexRemoteTUIPermission.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/SessionInternal.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptRequests.h"
#include "session/PermissionOptions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "terminal/AgentTerminals.h"
#include "terminal/TerminalInputInjector.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexApprovals.h"

#include <QFileInfo>

using ConversationReader::CodexMcpPermissionPending;
using ConversationReader::CodexPermissionPending;
using SessionInternal::secondsBetween;

namespace {

/// An edit or MCP prompt on the screen agrees with the request by label and description.
bool isCodexPermissionStillOnScreen(const QString& screenText, const ConversationInfo& conversation,
                                    const QString& tool, const QString& description)
{
    // One screen can yield several approvals and a single match is enough; a screen that yields
    // none gives false.
    const auto prompts =
        ConversationReader::detectCodexScreenApproval(screenText, conversation.sessionId, conversation.projectPath);
    const bool shown = std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
        return ConversationReader::codexScreenApprovalMatches(prompt, tool, description);
    });
    if (shown)
        debugLog(QStringLiteral("PERM-SYNC-CODEX-SCREEN-STILL-PENDING sid=") + conversation.sessionId +
                 QStringLiteral(" tool=") + tool);
    return shown;
}

bool isMcpPermission(const PermissionInfo& card)
{
    // One sign is enough: the phrase in the description, a dot in the tool name as in server.tool,
    // or the MCP: prefix. resolveCodexMcpPermissionFromJSONL uses this to pick the cards it may
    // resolve.
    return card.description.contains(QLatin1String("MCP server")) || card.tool.contains(u'.') ||
           card.tool.startsWith(QLatin1String("MCP:"));
}

/// Latest of the session's prompt, completion and change.
QDateTime latestActivityDate(const ConversationInfo& c)
{
    // A missing prompt or completion time is replaced by lastModified, so it can't change the
    // result: with a change at 12:00, a prompt at 12:05 and no completion, the answer is 12:05.
    return std::max({c.lastUserMessageTime.value_or(c.lastModified), c.completedAt.value_or(c.lastModified),
                     c.lastModified});
}

/// The session's record waiting on the request, the rollout's turn laid over the existing record.
ConversationInfo codexPermissionRecord(const std::optional<ConversationInfo>& existing, const QString& sessionId,
                                       const QString& rolloutPath, const CodexRolloutRead& read,
                                       const QString& workingPath, const QDateTime& rolloutDate)
{
    const auto& s = read.state;
    // The base record already has the permission state, no request id and no completion time; the
    // rollout's values are then laid over it. The tool, description and request id are left to the
    // caller.
    ConversationInfo record = screenPermissionRecord(existing, sessionId, workingPath, rolloutPath, rolloutDate);
    // The cache creation count passed in comes from the existing record, or is 0. It only feeds
    // the merge: the record's own field isn't written below and keeps what the existing record
    // had.
    const TokenCounts tokens = mergeTokenCountsForSameTurn(
        existing, s.user, s.lastUserMessageTime,
        {.input = s.inputTokens, .output = s.outputTokens, .cacheRead = s.cachedInputTokens,
         .cacheCreation = existing ? existing->cacheCreationTokens : 0, .contextWindow = s.contextWindowSize});
    record.lastUserMessage = s.user ? s.user : record.lastUserMessage;
    record.lastAssistantMessage = carriedAssistantMessage(existing, s.user, s.lastUserMessageTime, s.assistant);
    record.lastUserMessageTime = s.lastUserMessageTime ? s.lastUserMessageTime : record.lastUserMessageTime;
    // The rollout's originator wins over the existing record's. For the parent it is the other way
    // round: an id already on the record stays, and the rollout's is used only when there is none.
    record.originator = s.originator ? s.originator : existing ? existing->originator : std::nullopt;
    record.codexParentSessionId = existing && existing->codexParentSessionId ? existing->codexParentSessionId
                                                                             : read.meta.parentSessionId;
    record.inputTokens = tokens.input;
    record.outputTokens = tokens.output;
    record.cacheReadTokens = tokens.cacheRead;
    record.contextWindowSize = tokens.contextWindow;
    record.modelName = s.modelName ? s.modelName : record.modelName;
    record.thinkingEffort.reset();
    return record;
}

}  // namespace

CodexPermissionProbes CodexPermissionProbes::standard(TerminalInputInjector& injector)
{
    CodexPermissionProbes probes;
    // The lambda holds the injector by reference, so the injector has to outlive every copy of
    // these probes.
    probes.captureVisibleScreen = [&injector](const QString& tty) {
        return injector.screen().captureVisibleScreen(tty, 0);
    };
    probes.findCodexTTY = [](const QString& sessionId, const std::optional<QString>& cwd,
                             const std::optional<QString>& rolloutPath, bool allowCwdFallback) {
        return AgentTerminals::findTTYDirect(*ProcessTable::system(), {sessionId, cwd, QStringLiteral("codex"),
                                                                       rolloutPath, allowCwdFallback});
    };
    probes.readRollout = [](const QString& path) {
        return TranscriptReads::readCodexRollout(path, false, QDateTime::currentDateTimeUtc());
    };
    return probes;
}

// The cards and watches are built from m_parts and m_dispatch, and m_screenWatches also takes
// m_screenCards. Members are built in the order the class declares them, not the order written
// here, so the declarations have to keep parts and dispatch first and the cards ahead of the
// screen watches.
CodexPermissionDetector::CodexPermissionDetector(CodexDetectionParts parts, ScanDispatch dispatch)
    : m_parts(std::move(parts))
    , m_dispatch(*this, std::move(dispatch))
    , m_screenCards(m_parts, m_dispatch.dispatch())
    , m_screenWatches(m_parts, m_screenCards, m_dispatch.dispatch())
    , m_decisionWatches(m_parts, m_dispatch.dispatch())
{
}

CodexPermissionDetector::~CodexPermissionDetector() = default;

std::optional<QString> knownCodexTTY(const SessionStore& store, const QString& sessionId)
{
    // The terminal note is tried before the execution note, and an empty tty is passed over: an
    // empty terminal tty with ttys003 in the execution note gives ttys003.
    const SessionNotes& notes = store.notes(sessionId);
    for (const auto& tty : {notes.terminal.tty, notes.execution.tty})
        if (tty && !tty->isEmpty())
            return tty;
    return std::nullopt;
}

std::optional<CodexPermissionDetector::Capture> CodexPermissionDetector::captureSessionScreen(
    const CodexPermissionProbes& probes, const ScanTarget& target, bool allowCwdFallback)
{
    // A tty that comes with the target is used as it is, so even an empty one prevents the lookup
    // and ends in no capture; the lookup runs only when the target has none. Everything used here
    // comes in as an argument, which keeps the detector's own state out of a capture.
    std::optional<QString> tty = target.tty;
    if (!tty && probes.findCodexTTY)
        tty = probes.findCodexTTY(target.sessionId, target.projectPath, target.sessionFile, allowCwdFallback);
    if (!tty || tty->isEmpty() || !probes.captureVisibleScreen)
        return std::nullopt;
    const auto snapshot = probes.captureVisibleScreen(*tty);
    return snapshot ? std::optional(Capture{*tty, *snapshot}) : std::nullopt;
}

void keepScreen(TerminalBindings& bindings, const QString& sessionId, const CodexPermissionDetector::Capture& capture)
{
    // The capture time goes along with the text because a screen's age is measured from its
    // capture, not from when it was stored.
    bindings.noteScreen(sessionId, {capture.tty, capture.snapshot.text, capture.snapshot.capturedAt});
}

// ── Screen states ────────────────────────────────────────────────────────────────────────────

std::optional<QString> CodexPermissionDetector::cachedVisibleScreenText(const QString& sessionId, double maxAgeSecs)
{
    SessionStore& store = m_parts.store;
    const auto snapshot = store.notes(sessionId).terminal.codexScreen;
    if (!snapshot)
        return std::nullopt;
    // The limit is inclusive: with a maximum of 1 s, a screen captured exactly 1 s ago still
    // answers and one captured 1.2 s ago doesn't. The latter is also forgotten, so a later caller
    // with a longer limit won't find it either.
    if (secondsBetween(snapshot->capturedAt, m_parts.clock->now()) <= maxAgeSecs)
        return snapshot->screenText;
    m_parts.bindings.forgetScreen(sessionId);  // too old to confirm anything again
    return std::nullopt;
}

// Gives no value when the command is blank or no fresh screen is held, otherwise whatever matching
// the screen's prompt with the trimmed command yields. The callers here compare the result with
// true, so an unknown screen doesn't count as showing the prompt.
std::optional<bool> CodexPermissionDetector::codexScreenStateForSession(const QString& sessionId,
                                                                        const QString& command)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    const QString expected = command.trimmed();
    if (expected.isEmpty())
        return std::nullopt;
    const auto screen = cachedVisibleScreenText(sessionId, screenCacheMaxAge);
    return screen ? codexPromptMatchState(*screen, expected) : std::nullopt;
}

std::optional<bool> CodexPermissionDetector::codexVisibleScreenState(const QString& sessionId, const QString& tool,
                                                                     const QString& description)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    const auto screen = cachedVisibleScreenText(sessionId, screenCacheMaxAge);
    // No fresh screen leaves the question open, while a fresh one without a match answers false.
    // shouldKeepCodexPermissionInGrace and resolveCodexMcpPermissionFromJSONL treat the two
    // differently, so they must not be merged.
    if (!screen)
        return std::nullopt;
    // The published record only contributes the project path; without a record the screen is still
    // examined.
    const auto conversation = firstRecordOfSession(m_parts.store.published(), sessionId);
    const auto approvals = ConversationReader::detectCodexScreenApproval(
        *screen, sessionId, conversation ? std::optional(conversation->projectPath) : std::nullopt);
    return std::any_of(approvals.begin(), approvals.end(), [&](const auto& approval) {
        return ConversationReader::codexScreenApprovalMatches(approval, tool, description);
    });
}

// Doesn't wait for the remote look: the first call starts one on the dispatch and returns no
// value, and a later call finds the verdict once it has been posted back. A caller has to ask
// again to learn the result.
std::optional<bool> CodexPermissionDetector::isCodexRemoteTUIPermissionVisible(const QString& sessionId,
                                                                               const QString& tool,
                                                                               const QString& description)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    if (!m_remoteTUI)
        return std::nullopt;
    const QString key = sessionId + u'|' + tool + u'|' + description;
    const QDateTime now = m_parts.clock->now();
    // A stored verdict may itself be unknown. It is still returned until it expires, which keeps
    // an undecided look from being repeated on every call.
    if (const auto verdict = m_remoteTUIVerdicts.constFind(key);
        verdict != m_remoteTUIVerdicts.cend() && secondsBetween(verdict->at, now) <= remoteTUIVerdictMaxAge)
        return verdict->visible;
    // Expired verdicts of all requests are dropped here, not just this one's, so entries for
    // requests that are no longer asked about don't pile up.
    m_remoteTUIVerdicts.removeIf([&](const auto& entry) { return secondsBetween(entry.value().at, now) > remoteTUIVerdictMaxAge; });
    // One look per key at a time. The posted result clears the mark and stores the verdict
    // together, and the verdict's age counts from that moment rather than from the start of the
    // look. The work holds its own copies of the remote handle and the strings, since it can
    // outlast this call.
    if (!m_remoteTUILooksInFlight.contains(key)) {
        m_remoteTUILooksInFlight.insert(key);
        m_dispatch.run([remote = m_remoteTUI, key, sessionId, tool, description](const auto& post) {
            const std::optional<bool> visible = remote->isCodexRemoteTUIPermissionVisible(sessionId, tool, description);
            post([key, visible](CodexPermissionDetector& self) {
                self.m_remoteTUILooksInFlight.remove(key);
                self.m_remoteTUIVerdicts.insert(key, {visible, self.m_parts.clock->now()});
            });
        });
    }
    return std::nullopt;
}

bool CodexPermissionDetector::shouldPreserveVisibleCodexPermission(const QString& sessionId, const QString& dedupKey)
{
    // A card under this key says best what to look for. Without one the published record serves,
    // but only for a Codex session in the permission state, and a record that names no tool is
    // treated as a Bash request.
    const QList<PermissionInfo>& cards = m_parts.board.cards().rows();
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const PermissionInfo& p) {
        return p.sessionId == sessionId && p.dedupKey == dedupKey && p.agentType == AgentType::codex;
    });
    QString tool;
    QString description;
    if (card != cards.end()) {
        tool = card->tool;
        description = card->description;
    } else {
        const auto conversation = firstRecordOfSession(m_parts.store.published(), sessionId);
        if (!conversation || conversation->agentType != AgentType::codex ||
            conversation->state != SessionState::permission)
            return false;
        tool = conversation->permissionTool.value_or(QStringLiteral("Bash"));
        description = conversation->permissionDescription.value_or(QString());
    }
    // Bash requests are matched by command, all others by label and description. An unreadable or
    // outdated screen ends in false, so a card is preserved only on positive evidence.
    const auto shown = tool == QLatin1String("Bash")
                           ? codexScreenStateForSession(sessionId, normalizedPermissionCommand(description))
                           : codexVisibleScreenState(sessionId, tool, description);
    return shown == true;
}

bool CodexPermissionDetector::hasRecentCodexEscalatedToolStart(const QString& sessionId, const QString& key,
                                                               double windowSecs)
{
    return m_parts.board.requests().hasRecentEscalatedToolStart(sessionId, key, m_parts.clock->now(), windowSecs);
}

// ── Whether a request is still shown: answered from the screen captured in the last second ──

bool CodexPermissionDetector::isCodexPromptOnCachedScreen(const QString& sessionId)
{
    const auto text = cachedVisibleScreenText(sessionId, screenCacheMaxAge);
    // Any Codex prompt that parses counts, whichever command it asks about;
    // isCodexBashPromptOnScreen is the stricter check.
    return text && parseCodexPromptScreen(*text).has_value();
}

bool CodexPermissionDetector::isCodexBashPromptOnScreen(const QString& sessionId, const QString& dedupKey)
{
    const auto text = cachedVisibleScreenText(sessionId, screenCacheMaxAge);
    // The key is rebuilt from the prompt's command and reason without a request id, because the
    // parsed screen supplies none here. It is meant for comparison with a key built the same way.
    const auto prompt = text ? parseCodexPromptScreen(*text) : std::nullopt;
    return prompt &&
           codexBashDedupKey(joinDescriptionAndCommand(prompt->command, prompt->reason), std::nullopt) == dedupKey;
}

bool CodexPermissionDetector::isCodexApprovalStillOnScreen(const ConversationInfo& conversation, const QString& tool,
                                                           const QString& description)
{
    if (!isCodexApprovalTool(tool, description))
        return false;
    const auto text = cachedVisibleScreenText(conversation.sessionId, screenCacheMaxAge);
    // False can also mean that no fresh screen was at hand, so it doesn't prove that the approval
    // is gone.
    return text && isCodexPermissionStillOnScreen(*text, conversation, tool, description);
}

bool CodexPermissionDetector::isCodexPermissionVisibleOnScreen(const ConversationInfo& conversation,
                                                               const QString& tool, const QString& description)
{
    if (isCodexApprovalTool(tool, description))
        return isCodexApprovalStillOnScreen(conversation, tool, description);
    const QString command = normalizedPermissionCommand(description);
    // An empty command has to be refused before the screen is consulted; otherwise any prompt
    // shown there would count as this request.
    if (command.isEmpty())
        return false;
    return isCodexPromptOnCachedScreen(conversation.sessionId) ||
           codexScreenStateForSession(conversation.sessionId, command) == true;
}

// A screen that shows the prompt keeps the request whatever its age; one that cannot be told
// keeps only a young request, and asks for a scan meanwhile.
bool CodexPermissionDetector::shouldKeepCodexPermissionInGrace(const PermissionInfo& permission)
{
    if (permission.agentType != AgentType::codex)
        return false;
    // Youth counts from when the card was received. It decides both whether an unreadable screen
    // keeps the card and whether a new scan is asked for.
    const bool young = secondsBetween(permission.receivedAt, m_parts.clock->now()) < partialGraceSecs;
    if (isCodexApprovalTool(permission.tool, permission.description)) {
        // A screen that can be read decides alone: a match keeps the card even past the grace, and
        // a mismatch gives it up even within it.
        const auto shown = codexVisibleScreenState(permission.sessionId, permission.tool, permission.description);
        if (shown)
            return *shown;
        if (young)
            scanVisibleCodexPermissions(QStringLiteral("partial-visible-grace"));
        return young;
    }
    if (permission.tool != QLatin1String("Bash"))
        return false;
    const QString command = normalizedPermissionCommand(permission.description);
    // For Bash only a positive sign settles the matter early. Unlike the approval branch above, a
    // readable screen without the prompt doesn't give up a young request, which stays until
    // partialGraceSecs have passed.
    if (isCodexPromptOnCachedScreen(permission.sessionId) ||
        (!command.isEmpty() && codexScreenStateForSession(permission.sessionId, command) == true))
        return true;
    if (young)
        scanVisibleCodexPermissions(QStringLiteral("partial-bash-visible-grace"));
    return young;
}

// ── Shell escalations a rollout records ──────────────────────────────────────────────────────
// Each unanswered request passes its gates (terminal residue, a start already reported, grace,
// the screen, a recent answer) before its card is raised, and a request held back by the grace
// is looked at again once it is over.

bool CodexPermissionDetector::handleCodexPermissionFromFileWatch(const QString& sessionId, const QString& path,
                                                                 const CodexRolloutRead& read)
{
    // The return value tells whether the rollout still holds unanswered requests, not whether a
    // card was raised. recheckCodexPermission relies on this and refreshes when the answer is
    // false.
    const QList<CodexPermissionPending> requests = ConversationReader::codexPendingRequests(read.state);
    if (requests.isEmpty())
        return false;
    QList<PermissionBoard::CodexPermissionCandidate> candidates;
    for (const CodexPermissionPending& request : requests) {
        const QString description = joinDescriptionAndCommand(request.command, request.justification);
        // Each request is offered under two keys, one with its call id and one from the
        // description alone, so that handling recorded under either can be found.
        candidates.append({codexBashDedupKey(description, request.callId), codexBashDedupKey(description, std::nullopt)});
    }
    if (m_parts.board.areCodexPermissionCandidatesHandled(candidates, sessionId))
        return true;

    FileWatchContext context{
        sessionId, path, read, firstRecordOfSession(m_parts.store.published(), sessionId), {}, {}, {}};
    // The rollout's own working directory comes first, then the published record's project path,
    // then an empty string.
    context.workingPath = read.state.cwd           ? *read.state.cwd
                          : context.conversation ? context.conversation->projectPath
                                                 : QString();
    const auto terminal = m_parts.bindings.valid(sessionId);
    context.tty = terminal ? terminal->tty : QString();
    // The file's modification time is preferred and the clock's time is the last resort. The date
    // becomes the record's lastModified and also goes into the first-sighting key.
    context.rolloutDate = read.modified                ? *read.modified
                          : context.conversation ? context.conversation->lastModified
                                                 : m_parts.clock->now();
    // Terminal, record and paths were looked up once above, and all requests of this read are
    // judged against that same context.
    for (const CodexPermissionPending& request : requests)
        handleRequest(context, request);
    return true;
}

void CodexPermissionDetector::handleRequest(const FileWatchContext& context, const CodexPermissionPending& request)
{
    const QString& sid = context.sessionId;
    const QString description = joinDescriptionAndCommand(request.command, request.justification);
    const QString key = codexBashDedupKey(description, request.callId);
    const QString descriptionKey = codexBashDedupKey(description, std::nullopt);
    // Passes the reason to the request bookkeeping, which is asked to dismiss the request unless
    // it is visible, and writes the trace. It doesn't leave handleRequest, so each use needs its
    // own return.
    const auto skip = [&](const char* reason, const QString& trace) {
        m_parts.board.codexRequests().dismissUnlessVisible(sid, key, QLatin1String(reason));
        debugLog(trace + QStringLiteral(" sid=") + sid);
    };
    // Checked before the first sighting is noted, so text recognised as residue doesn't start a
    // grace period.
    if (isCodexTranscriptArtifactText(description)) {
        skip("codex-filewatch-transcript-artifact", QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-TRANSCRIPT-ARTIFACT"));
        return;
    }
    // The start may have been reported with or without the call id, so both keys are tried. This
    // too comes ahead of noteFirstSighting and leaves no sighting behind.
    if (hasRecentCodexEscalatedToolStart(sid, key, escalatedStartWindowSecs) ||
        hasRecentCodexEscalatedToolStart(sid, descriptionKey, escalatedStartWindowSecs)) {
        skip("codex-filewatch-pretool-progress", QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-PRETOOL"));
        return;
    }
    const QDateTime now = m_parts.clock->now();
    // The grace runs from the first sighting of the request rather than from the rollout's date:
    // if it was first seen at 12:00:00.00 and is handled again at 12:00:00.75, elapsed is 0.75 and
    // the trace below shows 750 ms.
    const QString firstSeenKey = codexFirstSeenKey(sid, key, context.rolloutDate);
    const double elapsed =
        secondsBetween(m_parts.board.transcriptRequests().noteFirstSighting(sid, firstSeenKey, now), now);
    const auto originator = context.read.state.originator
                                ? context.read.state.originator
                                : (context.conversation ? context.conversation->originator : std::nullopt);
    // A desktop originator confirms the request without a screen. For the rest only a fresh screen
    // that matches the command does; a mismatch and an unknown screen both leave it unconfirmed.
    const bool confirmed =
        isDesktopPermissionSource(originator) || codexScreenStateForSession(sid, request.command) == true;
    if (!confirmed && elapsed < graceSecs) {
        // A prompt already on the screen needs no grace: it is looked for at once.
        requestImmediateCodexScreenScan(sid, key, context.rolloutPath, context.workingPath, description,
                                        request.command, QStringLiteral("filewatch-grace"));
        // The recheck is set for what remains of the grace: with a grace of 2 s and 0.5 s elapsed
        // it would be due in 1.5 s. Without it, a rollout that doesn't change again would not
        // bring the request back here when the grace ends.
        scheduleCodexPermissionRecheck(sid, key, firstSeenKey, context.rolloutPath, graceSecs - elapsed,
                                       QStringLiteral("filewatch-grace"));
        m_parts.board.codexRequests().dismissUnlessVisible(sid, key, QStringLiteral("codex-filewatch-grace"));
        debugLog(QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-GRACE sid=") + sid + QStringLiteral(" seenMs=") +
                 QString::number(static_cast<qint64>(elapsed * 1000)));
        return;
    }
    // The end of the grace doesn't raise a card by itself. A request still unconfirmed is refused
    // and another look at the screen is asked for, so the steps that follow deal with confirmed
    // requests only.
    if (!confirmed) {
        requestImmediateCodexScreenScan(sid, key, context.rolloutPath, context.workingPath, description,
                                        request.command, QStringLiteral("filewatch-screen-unconfirmed"));
        skip("codex-filewatch-screen-unconfirmed", QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-SCREEN-UNCONFIRMED"));
        return;
    }
    // A process that already runs the command is only logged; it doesn't hold the card back.
    if (const auto& processes = context.read.processes;
        processes && (isCommandRunningOnTTY(*processes, request.command, context.tty) ||
                      isCommandRunningAnywhere(*processes, request.command)))
        debugLog(QStringLiteral("PERM-PRESERVE-CODEX-FILEWATCH-VISIBLE-PROCESS sid=") + sid);
    // A recent answer under either key ends the matter with no dismissal and no new record.
    // Otherwise a rollout that doesn't show the answer yet would bring back the card just
    // answered.
    if (m_parts.board.resolutions().wasRecentlyResolved(sid, key, resolvedWindowSecs) ||
        m_parts.board.resolutions().wasRecentlyResolved(sid, descriptionKey, resolvedWindowSecs))
        return;
    setCodexPermissionFromJSONL(context, request, description, key);
}

void CodexPermissionDetector::setCodexPermissionFromJSONL(const FileWatchContext& context,
                                                          const CodexPermissionPending& request,
                                                          const QString& description, const QString& dedupKey)
{
    const QString& sid = context.sessionId;
    ConversationInfo record = codexPermissionRecord(context.conversation, sid, context.rolloutPath, context.read,
                                                    context.workingPath, context.rolloutDate);
    // The base record has no request id, and its tool and description may still belong to an
    // earlier request, so all three are set before it is published.
    record.permissionTool = QStringLiteral("Bash");
    record.permissionDescription = description;
    record.permissionRequestId = request.callId;
    // Published ahead of the duplicate checks, so the session shows as waiting even when its card
    // is already up.
    m_parts.store.publishRecord(record, QStringLiteral("codex-permission-jsonl"));
    // Two guards against a second card: one for this exact key, the other for a pending Bash
    // request that matches by command and description whatever its key.
    if (containsSessionPermissionKey(m_parts.board.cards().rows(), sid, dedupKey) ||
        m_parts.board.hasMatchingPendingBashPermission(sid, request.command, description))
        return;
    m_parts.board.raisePermissionCard(record, codexBashCard(record, description, dedupKey, m_parts.clock->now()),
                                      graceSecs);
    debugLog(QStringLiteral("PERM-SET-CODEX-JSONL sid=") + sid + QStringLiteral(" key=") + dedupKey);
}

void CodexPermissionDetector::scheduleCodexPermissionRecheck(const QString& sessionId, const QString& dedupKey,
                                                             const QString& workItemKey, const QString& transcriptPath,
                                                             double delaySecs, const QString& reason)
{
    if (transcriptPath.isEmpty())
        return;
    // The remaining seconds become whole milliseconds, so 0.25 s gives 250 ms unless
    // shortestRecheckSecs is longer and takes over.
    const auto delay = std::chrono::milliseconds(static_cast<qint64>(std::max(delaySecs, shortestRecheckSecs) * 1000));
    // Replacing the entry destroys the older timer, which then never fires.
    m_graceRechecks.insert(workItemKey, m_parts.clock->startTimer(delay, false, [=, this] {
        // The rollout is read again after the wait, because the request may have been answered
        // meanwhile. The work takes a copy of the probes, and the result is judged only once it is
        // posted back to the detector.
        m_dispatch.run([=, probes = m_parts.probes](const auto& post) {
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
    // The timer has fired, so its entry goes whatever follows. This has to come first, because
    // handling the request below may set a new timer under the same key.
    m_graceRechecks.remove(firstSeenKey);
    // Nothing is left to do once the sighting has been forgotten, the card is already up or the
    // rollout file is gone.
    if (!m_parts.board.transcriptRequests().hasFirstSighting(sessionId, firstSeenKey) ||
        containsSessionPermissionKey(m_parts.board.cards().rows(), sessionId, dedupKey) ||
        !QFileInfo::exists(transcriptPath))
        return;
    debugLog(QStringLiteral("PERM-RECHECK-CODEX sid=") + sessionId + QStringLiteral(" reason=") + reason);
    if (!handleCodexPermissionFromFileWatch(sessionId, transcriptPath, read))
        m_parts.refresh.refresh(true);
}

// ── Looks at screens ─────────────────────────────────────────────────────────────────────────

void CodexPermissionDetector::requestImmediateCodexScreenScan(const QString& sessionId, const QString& dedupKey,
                                                              const QString& transcriptPath,
                                                              const QString& projectPath, const QString& description,
                                                              const QString& command, const QString& reason)
{
    // The command is trimmed as in codexScreenStateForSession, so surrounding blanks can't make
    // the two look for different text.
    m_screenWatches.lookForRequest(
        {sessionId, dedupKey, transcriptPath, projectPath, description, command.trimmed(), reason});
}

void CodexPermissionDetector::scanVisibleCodexPermissions(const QString& reason)
{
    m_screenWatches.sweep(reason);
}

void CodexPermissionDetector::watchScreenAfterRolloutChange(const QString& sessionId, const QString& rolloutPath)
{
    m_screenWatches.watchAfterRolloutChange(sessionId, rolloutPath);
}

QList<CodexMcpScreenScanTarget> CodexPermissionDetector::codexMcpScreenScanTargets(int limit)
{
    QList<CodexMcpScreenScanTarget> targets;
    if (limit < 1)
        return targets;
    QList<ConversationInfo> candidates;
    // A session that already has a card is left out, as its approval is known; one in the
    // permission state without a card is still a candidate.
    for (const ConversationInfo& c : m_parts.store.published())
        if (isWorkingCodexSession(c) && !containsPermissionForSession(m_parts.board.cards().rows(), c.sessionId))
            candidates.append(c);
    // Most recently active first, with equal dates in published order, so a limit cuts off the
    // sessions that have been quiet the longest.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return latestActivityDate(a) > latestActivityDate(b); });
    const SessionStore& store = m_parts.store;
    for (const ConversationInfo& c : candidates) {
        // The limit counts targets, not candidates, so a session without a tty takes no place:
        // with a limit of 2 and three candidates of which the first has no tty, the second and
        // third are returned.
        if (targets.size() >= limit)
            break;
        // The first source that knows the session decides, even with an empty tty.
        const SessionNotes& notes = store.notes(c.sessionId);
        // This differs from knownCodexTTY, which passes over an empty tty: here an empty terminal
        // tty leaves the session out even if the execution note has a usable one.
        std::optional<QString> tty = notes.terminal.tty ? notes.terminal.tty : notes.execution.tty;
        if (!tty)
            if (const auto terminal = m_parts.bindings.valid(c.sessionId))
                tty = terminal->tty;
        if (tty && !tty->isEmpty())
            targets.append({c.sessionId, c.sessionFile, c.projectPath, *tty});
    }
    return targets;
}

bool CodexPermissionDetector::checkCodexBashPermissionOnScreen(const QString& sessionId,
                                                               const std::optional<QString>& sessionFile,
                                                               const std::optional<QString>& projectPath,
                                                               const QString& screenText,
                                                               const std::optional<QString>& description,
                                                               const std::optional<QString>& dedupKey)
{
    return m_screenCards.checkCodexBashPermissionOnScreen(sessionId, sessionFile, projectPath, screenText, description,
                                                          dedupKey);
}

// ── MCP and edit approvals ───────────────────────────────────────────────────────────────────

bool CodexPermissionDetector::scheduleCodexMcpPermissionCandidate(const QList<CodexMcpPermissionPending>& requests,
                                                                  const QString& sessionId, const QString& path,
                                                                  const QDateTime& observedAt, bool screenConfirmed)
{
    return m_screenCards.scheduleCodexMcpPermissionCandidate(requests, sessionId, path, observedAt, screenConfirmed);
}

void CodexPermissionDetector::cancelCodexMcpPermissionCandidates(const QString& sessionId,
                                                                 const std::optional<QString>& requestId,
                                                                 const QString& reason)
{
    m_parts.board.codexRequests().cancelMcpCandidates(sessionId, requestId, reason);
}

void CodexPermissionDetector::resolveCodexMcpPermissionFromJSONL(const QString& sessionId, const QString& path,
                                                                 const QDateTime& modifiedAt)
{
    // Waiting candidates are cancelled first, even when there is no card to resolve or the cards
    // are kept below.
    m_parts.board.codexRequests().cancelMcpCandidates(sessionId, std::nullopt,
                                                      QStringLiteral("codex-mcp-jsonl-resolved"));
    QList<PermissionInfo> cards = filterPermissionsBySession(m_parts.board.cards().rows(), sessionId);
    // The filter works on a separate list, so the board's cards stay as they are until
    // resolveMcpRequests is called.
    cards.removeIf([](const PermissionInfo& card) { return !isMcpPermission(card); });
    if (cards.isEmpty())
        return;
    const QDateTime now = m_parts.clock->now();
    // A card counts as still shown when the screen matches it, or when the screen can't tell and
    // the card is younger than unreadableMcpKeepSecs. One such card holds back the whole group:
    // with two cards and one still visible, neither is resolved.
    const bool stillShown = std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        const auto shown = codexVisibleScreenState(sessionId, card.tool, card.description);
        return shown == true || (!shown && secondsBetween(card.receivedAt, now) < unreadableMcpKeepSecs);
    });
    if (stillShown) {
        // The cards stay for now, and the scan asks for a newer screen on which a later call can
        // decide.
        scanVisibleCodexPermissions(QStringLiteral("jsonl-mcp-resolve-suppressed"));
        debugLog(QStringLiteral("codexMcpPermission preserve visible-from-jsonl sid=") + sessionId);
        return;
    }
    m_parts.board.codexRequests().resolveMcpRequests(sessionId, cards, path, modifiedAt);
    debugLog(QStringLiteral("codexMcpPermission resolved-from-jsonl sid=") + sessionId + QStringLiteral(" removed=") +
             QString::number(cards.size()));
}

// ── After a decision ─────────────────────────────────────────────────────────────────────────

void CodexPermissionDetector::scheduleCodexPostDecisionRechecks(const QString& sessionId,
                                                                const QString& transcriptPath,
                                                                const QString& decision)
{
    m_decisionWatches.watch(sessionId, transcriptPath, decision);
}

// ── Builders shared by the detector's parts ──────────────────────────────────────────────────────

bool isWorkingCodexSession(const ConversationInfo& c)
{
    // The permission state counts as working, so a session that waits without a card can still be
    // scanned for its prompt.
    return c.agentType == AgentType::codex && (c.state == SessionState::active || c.state == SessionState::permission);
}

QString joinDescriptionAndCommand(const QString& command, const std::optional<QString>& reason)
{
    // Rollout requests and prompts parsed from the screen both get their description here, so the
    // same command and reason give the same text and can be compared by key.
    return ConversationReader::codexPermissionDescription({.command = command, .justification = reason});
}

QString codexBashDedupKey(const QString& description, const std::optional<QString>& requestId)
{
    // Leaving out the request id gives a key that rests on the description alone, the only kind a
    // prompt read from the screen can be compared with.
    return toolInputKey(QStringLiteral("Bash"), descriptionRequestIdInput(description, requestId));
}

PermissionInfo codexBashCard(const ConversationInfo& record, const QString& description, const QString& dedupKey,
                             const QDateTime& now)
{
    // The card's age starts at the time passed in, not at the rollout's date;
    // shouldKeepCodexPermissionInGrace measures the grace from it.
    return {.tool = QStringLiteral("Bash"), .description = description, .sessionId = record.sessionId,
            .project = record.projectName, .receivedAt = now, .agentType = AgentType::codex,
            .isWorktree = record.isWorktree, .worktreeName = record.worktreeName, .branchName = record.branchName,
            .question = QStringLiteral("Allow Bash?"), .options = PermissionOptions::yesNo(), .dedupKey = dedupKey};
}

ConversationInfo screenPermissionRecord(const std::optional<ConversationInfo>& existing, const QString& sessionId,
                                        const QString& projectPath, const QString& sessionFile,
                                        const QDateTime& observedAt)
{
    ConversationInfo record = existing.value_or(ConversationInfo{});
    // Git is asked only when there is no record or it lacks a worktree or branch name, and values
    // already there win: a record with branch main and no worktree name gets only the latter
    // filled in. isWorktree comes from git only when there is no record at all.
    if (!existing || !existing->worktreeName || !existing->branchName) {
        const ConversationReader::GitInfo git = ConversationReader::gitBranchInfo(projectPath);
        record.isWorktree = existing ? existing->isWorktree : git.isWorktree;
        record.worktreeName = record.worktreeName ? record.worktreeName : git.worktreeName;
        record.branchName = record.branchName ? record.branchName : git.branchName;
    }
    record.projectName = displayedProjectName(existing, projectPath, QStringLiteral("Codex"));
    // The arguments and the permission state replace what the existing record held, while fields
    // not named here, such as its messages and token counts, carry over.
    record.projectPath = projectPath;
    record.sessionFile = sessionFile;
    record.sessionId = sessionId;
    record.lastModified = observedAt;
    record.state = SessionState::permission;
    record.agentType = AgentType::codex;
    record.lastMsgType = QStringLiteral("working");
    // An originator already on the record is kept, which matters because handleRequest may fall
    // back to it when deciding whether a request needs the screen.
    if (!record.originator)
        record.originator = QStringLiteral("codex-tui");
    // An id left from an earlier request would tie this wait to the wrong call, and an old
    // completion time would contradict the waiting state. A caller that knows the id sets it
    // afterwards, as setCodexPermissionFromJSONL does.
    record.permissionRequestId.reset();
    record.completedAt.reset();
    record.isProgrammaticallySpawned = false;
    return record;
}
