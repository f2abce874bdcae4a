/*
 * Turns shell prompts read from Codex screens, and pending MCP approvals, into session records and
 * permission cards. A shell prompt joins a pending card, is dropped as a transcript artifact or as
 * recently resolved, or raises a new card. An MCP approval is taken at once when its screen is
 * confirmed or its source is a desktop one; otherwise it waits out a delay, has its terminal
 * captured, and on a match enters the same method again as confirmed. Both paths publish the
 * record before they raise its card, and session id plus deduplication key keep a card from being
 * raised twice.
 */
#include "session/CodexScreenCards.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexPermissionRequests.h"
#include "session/CodexRolloutMetas.h"
#include "session/CodexPromptGrammar.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionOptions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"

#include <QDir>
#include <QSet>

using ConversationReader::CodexMcpPermissionPending;
using SessionInternal::secondsBetween;

namespace {

// How long a resolved edit approval blocks its key. Other MCP approvals use the detector's
// resolvedWindowSecs instead.
constexpr double kEditResolvedWindowSecs = 2.0;
constexpr double kScreenResolvedWindowSecs = 30.0;
// Matches by command where the 30 s window above matches by key. A command resolved 40 s ago is
// past the key window, but its prompt still raises no new card.
constexpr double kResolvedCommandWindowSecs = 90.0;
constexpr double kScreenCardSyncDelaySecs = 0.2;
// An approval with this label gets the short edit window and the edit set of options.
const QString kEditLabel = QStringLiteral("Codex.apply_patch");

// Scheduling, the screen check and the card all take their key from here, so equal label,
// description and request id compare equal at every stage.
QString mcpDedupKey(const CodexMcpPermissionPending& candidate)
{
    return toolInputKey(ConversationReader::codexApprovalToolLabel(candidate),
                        descriptionRequestIdInput(candidate.description, candidate.requestId));
}

}  // namespace

/// The cards' state and the steps of an MCP approval's screen check.
struct CodexScreenCards::Private {
    Private(CodexScreenCards& q, const CodexDetectionParts& parts, ScanDispatch dispatch)
        : q(q), m_parts(parts), m_dispatch(*this, std::move(dispatch))
    {
    }

    // Publishes the record and makes sure a card exists. False only when the same key was resolved
    // within its window; true also when the card was already there.
    bool setMcpCandidate(const CodexMcpPermissionPending& candidate, const QString& sessionId,
                         const QString& sessionFile, const QDateTime& observedAt);
    // Arms a delayed check unless the approval already has a card, an armed candidate or a running
    // check.
    void scheduleMcpScreenCheck(const CodexMcpPermissionPending& candidate, const QString& sessionId,
                                const QString& sessionFile);
    // Runs when the delay is over: captures the session's screen and hands matching approvals back
    // to the public entry point.
    void confirmMcpCandidateOnScreen(const CodexMcpPermissionPending& candidate, const QString& sessionId,
                                     const QString& sessionFile);
    [[nodiscard]] std::optional<QString> resolveCodexMcpSessionId(const CodexMcpPermissionPending& candidate,
                                                                  const QString& fallback) const;

    // Lets the posted result of a screen check go through the public scheduling method again.
    CodexScreenCards& q;
    const CodexDetectionParts m_parts;
    // Its owner() handle is held weakly by the delayed callbacks, so one that fires after this
    // object is gone does nothing.
    OwnedScanDispatch<Private> m_dispatch;
    /// MCP candidates whose screen check is under way, by "<session id>:<key>".
    QSet<QString> m_mcpChecksInFlight;
};

CodexScreenCards::CodexScreenCards(const CodexDetectionParts& parts, ScanDispatch dispatch)
    : d(std::make_unique<Private>(*this, parts, std::move(dispatch)))
{
}

// Defined here because the unique_ptr needs the complete Private type to destroy it.
CodexScreenCards::~CodexScreenCards() = default;

bool CodexScreenCards::checkCodexBashPermissionOnScreen(const QString& sessionId, const std::optional<QString>& sessionFile,
                                                        const std::optional<QString>& projectPath,
                                                        const QString& screenText,
                                                        const std::optional<QString>& description,
                                                        const std::optional<QString>& dedupKey)
{
    const std::optional<CodexPromptScreen> prompt = parseCodexPromptScreen(screenText);
    if (!prompt)
        return false;
    // The given id may be any of the session's ids. The published record's own id replaces it, so
    // that keys and cards agree on one id; an unknown session keeps the id it came with.
    const auto index = indexOfSessionByAnyId(d->m_parts.store.published(), sessionId);
    const auto existing = index ? std::optional(d->m_parts.store.published().at(*index)) : std::nullopt;
    const QString sid = existing ? existing->sessionId : sessionId;
    if (sid.isEmpty())
        return false;
    // A non-blank description from the caller wins over the text built from the prompt. The
    // default key is derived from this text, while the command checks below use the prompt's own
    // command.
    const QString text = description && !description->trimmed().isEmpty()
                             ? description->trimmed()
                             : joinDescriptionAndCommand(prompt->command, prompt->reason);
    if (isCodexTranscriptArtifactText(text)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-TRANSCRIPT-ARTIFACT sid=") + sid);
        return false;
    }
    const QString key = dedupKey.value_or(codexBashDedupKey(text, std::nullopt));
    // A pending card is recognised by its key or by its command and text, since the same prompt
    // may have reached the board under another key. Pending requests skip both resolved checks, so
    // an earlier answer cannot hide a card that is still waiting.
    const bool pending = containsSessionPermissionKey(d->m_parts.board.cards().rows(), sid, key) ||
                         d->m_parts.board.hasMatchingPendingBashPermission(sid, prompt->command, text);
    if (!pending && d->m_parts.board.resolutions().wasRecentlyResolved(sid, key, kScreenResolvedWindowSecs)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED sid=") + sid);
        return false;
    }
    if (!pending && d->m_parts.board.resolutions().wasCodexBashCommandRecentlyResolved(sid, prompt->command,
                                                                                         kResolvedCommandWindowSecs)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED-COMMAND sid=") + sid);
        return false;
    }
    // Reached only when a card is pending or neither window blocks the request. From here on the
    // key is treated as a live request again.
    d->m_parts.board.resolutions().forgetRequest(sid, key);
    const QString path = projectPath && !projectPath->isEmpty() ? *projectPath
                         : existing                             ? existing->projectPath
                                                                : QString();
    // A known session keeps its own record's file. The caller's file is used only when the store
    // has no record, and may then be empty.
    ConversationInfo record = screenPermissionRecord(existing, sid, path, existing ? existing->sessionFile
                                                                                   : sessionFile.value_or(QString()),
                                                     d->m_parts.clock->now());
    record.permissionTool = QStringLiteral("Bash");
    record.permissionDescription = text;
    // Published for pending requests too, so that the record carries the current tool and
    // description even when no new card is raised.
    d->m_parts.store.publishRecord(record, QStringLiteral("codex-bash-permission-screen"));
    if (pending)
        return true;
    d->m_parts.board.raisePermissionCard(record, codexBashCard(record, text, key, d->m_parts.clock->now()),
                                         kScreenCardSyncDelaySecs);
    debugLog(QStringLiteral("PERM-SET-CODEX-BASH-SCREEN sid=") + sid + QStringLiteral(" key=") + key);
    return true;
}

std::optional<QString> CodexScreenCards::Private::resolveCodexMcpSessionId(
    const CodexMcpPermissionPending& candidate, const QString& fallback) const
{
    // The first non-empty id decides: the candidate's own, else the fallback. One the store does
    // not know is returned unchanged, without trying the next id or the directory.
    for (const QString& id : {candidate.sessionId.value_or(QString()), fallback}) {
        if (id.isEmpty())
            continue;
        const auto index = indexOfSessionByAnyId(m_parts.store.published(), id);
        return index ? m_parts.store.published().at(*index).sessionId : id;
    }
    if (!candidate.cwd || candidate.cwd->isEmpty())
        return std::nullopt;
    // Without an id, the first published Codex record in the same directory is taken. Both paths
    // are cleaned first, so "/work/app/" and "/work/x/../app" both match "/work/app".
    const QString cwd = QDir::cleanPath(*candidate.cwd);
    for (const ConversationInfo& c : m_parts.store.published())
        if (c.agentType == AgentType::codex && QDir::cleanPath(c.projectPath) == cwd)
            return c.sessionId;
    return std::nullopt;
}

// True when at least one request was taken with a card new or already up. Requests that only got a
// delayed screen check do not count, as their outcome is not known yet.
bool CodexScreenCards::scheduleCodexMcpPermissionCandidate(const QList<CodexMcpPermissionPending>& requests,
                                                           const QString& sessionId, const QString& path,
                                                           const QDateTime& observedAt, bool screenConfirmed)
{
    bool taken = false;
    for (const CodexMcpPermissionPending& candidate : requests) {
        const auto sid = d->resolveCodexMcpSessionId(candidate, sessionId);
        if (!sid || sid->isEmpty()) {
            debugLog(QStringLiteral("codexMcpPermission skip no-session server=") + candidate.serverName);
            continue;
        }
        // Notes the terminal before the screen check, which looks for the session's tty later.
        if (const auto terminal = d->m_parts.bindings.valid(*sid); terminal && !terminal->tty.isEmpty())
            d->m_parts.bindings.noteSeenIn(*sid, terminal->tty);
        const auto conversation = firstRecordOfSession(d->m_parts.store.published(), *sid);
        const QString sessionFile = conversation ? conversation->sessionFile : path;
        // The metadata as the last refresh read it: no rollout is opened here.
        const auto originator = conversation && conversation->originator
                                    ? conversation->originator
                                    : d->m_parts.lifecycle.codexMetas().meta(sessionFile).originator;
        // A terminal session's approval must first be seen on its screen. The confirmed flag stops
        // a checked approval from being scheduled for another check. In the other branch the call
        // stands before "|| taken", because the reverse order would skip the remaining candidates
        // once one was taken.
        if (!screenConfirmed && !isDesktopPermissionSource(originator))
            d->scheduleMcpScreenCheck(candidate, *sid, sessionFile);
        else
            taken = d->setMcpCandidate(candidate, *sid, path, observedAt) || taken;
    }
    return taken;
}

bool CodexScreenCards::Private::setMcpCandidate(const CodexMcpPermissionPending& candidate,
                                                const QString& sessionId, const QString& sessionFile,
                                                const QDateTime& observedAt)
{
    const auto conversation = firstRecordOfSession(m_parts.store.published(), sessionId);
    const QString label = ConversationReader::codexApprovalToolLabel(candidate);
    const bool isEdit = label == kEditLabel;
    const QString key = mcpDedupKey(candidate);
    // An edit resolved 3 s ago is outside its 2 s window and may raise a card again. This test
    // comes before the publish, so a blocked request leaves the record untouched.
    if (m_parts.board.resolutions().wasRecentlyResolved(
            sessionId, key, isEdit ? kEditResolvedWindowSecs : CodexPermissionDetector::resolvedWindowSecs))
        return false;
    const QString cwd = candidate.cwd ? *candidate.cwd : conversation ? conversation->projectPath : QString();
    ConversationInfo record = screenPermissionRecord(conversation, sessionId, cwd,
                                                     conversation ? conversation->sessionFile : sessionFile, observedAt);
    record.permissionTool = label;
    record.permissionDescription = candidate.description;
    record.permissionRequestId = candidate.requestId;
    m_parts.store.publishRecord(record, QStringLiteral("codex-mcp-permission-jsonl"));
    // The record was refreshed above, so a repeated sighting updates it but raises no second card.
    if (containsSessionPermissionKey(m_parts.board.cards().rows(), sessionId, key))
        return true;
    const PermissionInfo card{.tool = label, .description = candidate.description, .sessionId = sessionId,
                              .project = record.projectName, .receivedAt = m_parts.clock->now(),
                              .agentType = AgentType::codex, .isWorktree = record.isWorktree,
                              .worktreeName = record.worktreeName, .branchName = record.branchName,
                              .question = candidate.question, .options = PermissionOptions::codexApproval(isEdit),
                              .dedupKey = key};
    m_parts.board.raisePermissionCard(record, card, 0.0);
    debugLog(QStringLiteral("PERM-SET-CODEX-MCP sid=") + sessionId + QStringLiteral(" key=") + key);
    return true;
}

void CodexScreenCards::Private::scheduleMcpScreenCheck(const CodexMcpPermissionPending& candidate,
                                                       const QString& sessionId, const QString& sessionFile)
{
    const QString key = mcpDedupKey(candidate);
    const QString candidateKey = sessionId + u':' + key;
    // The three tests cover an approval's stages in turn: card up, delay running, screen being
    // read. Without the last one, a repeated sighting during the capture would arm a second check.
    if (containsSessionPermissionKey(m_parts.board.cards().rows(), sessionId, key) ||
        m_parts.board.codexRequests().hasMcpCandidate(sessionId, key) || m_mcpChecksInFlight.contains(candidateKey))
        return;
    debugLog(QStringLiteral("codexMcpPermission candidate scheduled sid=") + sessionId + QStringLiteral(" tool=") +
             ConversationReader::codexApprovalToolLabel(candidate));
    // The callback holds copies of the candidate and ids, since it runs after this call has
    // returned.
    m_parts.board.codexRequests().armMcpCandidate(sessionId, key, CodexPermissionDetector::mcpCandidateDelaySecs,
                                                  [weak = m_dispatch.owner(), candidate, sessionId, sessionFile] {
                                                      if (const auto self = weak.lock())
                                                          (*self)->confirmMcpCandidateOnScreen(candidate, sessionId,
                                                                                               sessionFile);
                                                  });
}

void CodexScreenCards::Private::confirmMcpCandidateOnScreen(const CodexMcpPermissionPending& candidate,
                                                            const QString& sessionId, const QString& sessionFile)
{
    // Looked up again because the record may have appeared or changed during the delay.
    const auto conversation = firstRecordOfSession(m_parts.store.published(), sessionId);
    const QString cwd = candidate.cwd && !candidate.cwd->isEmpty() ? *candidate.cwd
                        : conversation                             ? conversation->projectPath
                                                                   : QString();
    // The target is fixed before the job starts. A file given by the scheduler comes before the
    // record's, and the tty is the one known at this moment.
    const CodexPermissionDetector::ScanTarget target{sessionId,
                            !sessionFile.isEmpty() ? sessionFile
                            : conversation         ? conversation->sessionFile
                                                   : QString(),
                            cwd, knownCodexTTY(m_parts.store, sessionId)};
    const QString key = mcpDedupKey(candidate);
    const QString label = ConversationReader::codexApprovalToolLabel(candidate);
    // Marked before the job is dispatched, so that no sighting can slip in between the end of the
    // delay and the result.
    m_mcpChecksInFlight.insert(sessionId + u':' + key);
    // The job works on captured copies alone. The store, the board and the in-flight set are
    // touched only in the posted step, which gets the owner back as self.
    m_dispatch.run([probes = m_parts.probes, target, candidate, key, label](const auto& post) {
        // A capture with nothing but blanks counts as no screen, so it is neither compared nor
        // kept for the session.
        auto capture = CodexPermissionDetector::captureSessionScreen(probes, target, false);
        if (capture && capture->snapshot.text.trimmed().isEmpty())
            capture.reset();
        const auto approvals = capture ? ConversationReader::detectCodexScreenApproval(
                                             capture->snapshot.text, target.sessionId, target.projectPath)
                                       : QList<CodexMcpPermissionPending>{};
        // One approval on the screen that fits the candidate's label and description is enough.
        // The whole list is then passed on, not just the one that matched.
        const bool matched = std::any_of(approvals.begin(), approvals.end(), [&](const auto& approval) {
            return ConversationReader::codexScreenApprovalMatches(approval, label, candidate.description);
        });
        post([target, capture, approvals, matched, key, label](Private& self) {
            const QString& sid = target.sessionId;
            // Removed before any return below. Left in the set, the key would block every later
            // check of the same approval.
            self.m_mcpChecksInFlight.remove(sid + u':' + key);
            const QString tail = QStringLiteral(" sid=") + sid + QStringLiteral(" tool=") + label;
            if (!capture) {
                debugLog(QStringLiteral("codexMcpPermission candidate discarded no-screen") + tail);
                return;
            }
            // Another path may have raised the card while the screen was being read. This result
            // is then dropped.
            if (containsSessionPermissionKey(self.m_parts.board.cards().rows(), sid, key))
                return;
            // Kept before the match is weighed: a screen without this prompt still tells which
            // terminal the session was read from.
            keepScreen(self.m_parts.bindings, sid, *capture);
            // A mismatch drops the candidate without a retry here. Its key is free again, so a
            // later sighting can arm a new check.
            if (!matched) {
                debugLog(QStringLiteral("codexMcpPermission candidate discarded screen-mismatch") + tail);
                return;
            }
            // The card carries the approval as the screen shows it.
            if (self.q.scheduleCodexMcpPermissionCandidate(approvals, sid, target.sessionFile,
                                                           self.m_parts.clock->now(), true))
                debugLog(QStringLiteral("PERM-SET-CODEX-MCP-DELAYED-SCREEN") + tail);
        });
    });
}
