// Codex approvals that are not shell commands (MCP tool calls, file edits). A candidate seen on
// a screen, or of a session hosted outside a terminal, becomes a card at once; one read from a
// rollout waits a second and must then be on the screen. The rollout also tells when they end.

#include "session/PermissionBoard.h"
#include "session/CodexPermissionDetectorPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionOptions.h"
#include "session/SessionHelpers.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"

#include <QDir>

using ConversationReader::AgentType;
using ConversationReader::CodexMcpPermissionPending;
using ConversationReader::ConversationInfo;
using MergePredicates::secondsBetween;

namespace {

// Edits use this window in place of resolvedWindowSecs when setMcpCandidate asks whether the same
// approval was just resolved.
constexpr double kEditResolvedWindowSecs = 2.0;
// Must equal the label codexApprovalToolLabel gives a file edit. The comparison in setMcpCandidate
// picks both the resolved window and the set of options on the card.
const QString kEditLabel = QStringLiteral("Codex.apply_patch");

// The one key for an approval in this file: pending cards, armed candidates, checks in flight and
// recently resolved approvals are all looked up by it. It is built from label, description and
// request id, so the steps that handle one candidate must derive it here or they stop recognising
// each other's entries.
QString mcpDedupKey(const CodexMcpPermissionPending& candidate)
{
    return toolInputKey(ConversationReader::codexApprovalToolLabel(candidate),
                        descriptionRequestIdInput(candidate.description, candidate.requestId));
}

// One sign out of three is enough. File edits count too, through the dot: "Codex.apply_patch"
// contains one, so its card passes although neither the description nor an "MCP:" prefix says so.
bool isMcpPermission(const PermissionInfo& card)
{
    return card.description.contains(QLatin1String("MCP server")) || card.tool.contains(u'.') ||
           card.tool.startsWith(QLatin1String("MCP:"));
}

}  // namespace

// Tries the candidate's own id, then the fallback, then the working directory. The result is empty
// only when both ids are empty and no published Codex session has that directory.
std::optional<QString> CodexPermissionDetector::resolveCodexMcpSessionId(const CodexMcpPermissionPending& candidate,
                                                                         const QString& fallback) const
{
    // The first id that is not empty decides, since both outcomes below return. The fallback is
    // therefore consulted only when the candidate brings no id of its own, and the directory only
    // when neither is there.
    for (const QString& id : {candidate.sessionId.value_or(QString()), fallback}) {
        if (id.isEmpty())
            continue;
        const auto index = indexOfSessionByAnyId(m_store.published(), id);
        // A session may be known under several ids; the published one is returned so that cards,
        // notes and bindings meet under one id. An id that no published session has is passed on
        // unchanged, so an approval can arrive before its session is listed.
        return index ? m_store.published().at(*index).sessionId : id;
    }
    if (!candidate.cwd || candidate.cwd->isEmpty())
        return std::nullopt;
    // Both sides are cleaned so that "/work/app/" and "/work/app" compare equal.
    const QString cwd = QDir::cleanPath(*candidate.cwd);
    // When several Codex sessions share the directory, the first in published order gets the
    // approval.
    for (const ConversationInfo& c : m_store.published())
        if (c.agentType == AgentType::codex && QDir::cleanPath(c.projectPath) == cwd)
            return c.sessionId;
    return std::nullopt;
}

// Sends each candidate one of two ways: straight to setMcpCandidate, or into the delayed screen
// check. Returns true when at least one was taken at once; a check that was merely scheduled does
// not count. confirmMcpCandidateOnScreen calls back with screenConfirmed set, which keeps a
// confirmed approval from being sent to wait again.
bool CodexPermissionDetector::scheduleCodexMcpPermissionCandidate(const QList<CodexMcpPermissionPending>& requests,
                                                                  const QString& sessionId, const QString& path,
                                                                  const QDateTime& observedAt, bool screenConfirmed)
{
    bool taken = false;
    for (const CodexMcpPermissionPending& candidate : requests) {
        const auto sid = resolveCodexMcpSessionId(candidate, sessionId);
        // Only this candidate is dropped; the rest of the list is still handled.
        if (!sid || sid->isEmpty()) {
            debugLog(QStringLiteral("codexMcpPermission skip no-session server=") + candidate.serverName);
            continue;
        }
        if (const auto terminal = m_bindings.valid(*sid); terminal && !terminal->tty.isEmpty())
            m_bindings.noteSeenIn(*sid, terminal->tty);
        const auto conversation = conversationFor(*sid);
        // The session's own file is preferred to the path the caller read, and it also serves to
        // look up the originator when the session is not published or has none.
        const QString sessionFile = conversation ? conversation->sessionFile : path;
        // The metadata as the last refresh read it: no rollout is opened here.
        const auto originator = conversation && conversation->originator
                                    ? conversation->originator
                                    : m_lifecycle.codexSessionMeta(sessionFile).originator;
        // A desktop session has no terminal prompt that could confirm the request, so waiting for
        // the screen would lose it. In the direct branch the call stands before "|| taken", so it
        // still runs for later candidates once one has been taken.
        if (!screenConfirmed && !isDesktopPermissionSource(originator))
            scheduleMcpScreenCheck(candidate, *sid, sessionFile);
        else
            taken = setMcpCandidate(candidate, *sid, path, observedAt) || taken;
    }
    return taken;
}

// Publishes the session record and raises the card. False means only that the approval was
// resolved a moment ago; a card that is already up counts as success, which lets
// applyVisibleScanTarget stop there instead of trying the text as a shell prompt.
bool CodexPermissionDetector::setMcpCandidate(const CodexMcpPermissionPending& candidate, const QString& sessionId,
                                              const QString& sessionFile, const QDateTime& observedAt)
{
    const auto conversation = conversationFor(sessionId);
    const QString label = ConversationReader::codexApprovalToolLabel(candidate);
    const bool isEdit = label == kEditLabel;
    const QString key = mcpDedupKey(candidate);
    // A prompt can linger on the screen just after it was answered. Without this check the next
    // capture would bring the answered card back.
    if (m_board.wasPermissionRecentlyResolved(sessionId, key, isEdit ? kEditResolvedWindowSecs : resolvedWindowSecs))
        return false;
    const QString cwd = candidate.cwd ? *candidate.cwd : conversation ? conversation->projectPath : QString();
    // Built even when the session is not published; file and directory then come from the caller
    // and the candidate.
    ConversationInfo record = screenPermissionRecord(conversation, sessionId, cwd,
                                                     conversation ? conversation->sessionFile : sessionFile, observedAt);
    // The record carries the same label, description and request id as the candidate. It is
    // published before the duplicate check below, so a repeated sighting still updates the session
    // although no second card is raised.
    record.permissionTool = label;
    record.permissionDescription = candidate.description;
    record.permissionRequestId = candidate.requestId;
    m_lifecycle.publishSessionRecord(record, QStringLiteral("codex-mcp-permission-jsonl"));
    if (containsSessionPermissionKey(m_board.pendingPermissions(), sessionId, key))
        return true;
    // Project and worktree fields come from the record, which is filled in even without a known
    // conversation. The dedupKey has to be the key checked above, or the next sighting would not
    // find this card and would raise another.
    const PermissionInfo card{.tool = label, .description = candidate.description, .sessionId = sessionId,
                              .project = record.projectName, .receivedAt = m_clock->now(),
                              .agentType = AgentType::codex, .isWorktree = record.isWorktree,
                              .worktreeName = record.worktreeName, .branchName = record.branchName,
                              .question = candidate.question, .options = PermissionOptions::codexApproval(isEdit),
                              .dedupKey = key};
    m_board.raisePermissionCard(record, card, 0.0);
    debugLog(QStringLiteral("PERM-SET-CODEX-MCP sid=") + sessionId + QStringLiteral(" key=") + key);
    return true;
}

// Arms a delayed check on the board. No card is raised here: confirmMcpCandidateOnScreen decides
// once mcpCandidateDelaySecs have passed.
void CodexPermissionDetector::scheduleMcpScreenCheck(const CodexMcpPermissionPending& candidate,
                                                     const QString& sessionId, const QString& sessionFile)
{
    const QString key = mcpDedupKey(candidate);
    const QString candidateKey = sessionId + u':' + key;
    // The three tests follow a request through its stages: card up, timer armed, screen being
    // read. A rollout may offer the same request repeatedly, and a gap between the stages would
    // start a second check for it.
    if (containsSessionPermissionKey(m_board.pendingPermissions(), sessionId, key) ||
        m_board.hasCodexMcpPermissionCandidate(sessionId, key) || m_mcpChecksInFlight.contains(candidateKey))
        return;
    debugLog(QStringLiteral("codexMcpPermission candidate scheduled sid=") + sessionId + QStringLiteral(" tool=") +
             ConversationReader::codexApprovalToolLabel(candidate));
    // The callback holds copies and a weak handle, so it does nothing if the detector is gone by
    // the time the delay ends.
    m_board.armCodexMcpPermissionCandidate(sessionId, key, mcpCandidateDelaySecs,
                                           [weak = std::weak_ptr(m_self), candidate, sessionId, sessionFile] {
                                               if (const auto self = weak.lock())
                                                   (*self)->confirmMcpCandidateOnScreen(candidate, sessionId,
                                                                                        sessionFile);
                                           });
}

// Captures the session's screen in the background and raises a card only if the prompt is there.
// With no readable screen, or with another prompt on it, the candidate is dropped and not armed
// again from here.
void CodexPermissionDetector::confirmMcpCandidateOnScreen(const CodexMcpPermissionPending& candidate,
                                                          const QString& sessionId, const QString& sessionFile)
{
    const auto conversation = conversationFor(sessionId);
    // An empty directory counts as none, so the session's project path takes its place.
    const QString cwd = candidate.cwd && !candidate.cwd->isEmpty() ? *candidate.cwd
                        : conversation                             ? conversation->projectPath
                                                                   : QString();
    // All that the background part needs is gathered beforehand, including the tty; it works on
    // copies and does not touch the detector.
    const ScanTarget target{sessionId,
                            !sessionFile.isEmpty() ? sessionFile
                            : conversation         ? conversation->sessionFile
                                                   : QString(),
                            cwd, knownTTY(sessionId)};
    const QString key = mcpDedupKey(candidate);
    const QString label = ConversationReader::codexApprovalToolLabel(candidate);
    // Set before the background work starts and removed first thing in the posted part, ahead of
    // the early returns. An entry left behind would block later checks of the same request.
    m_mcpChecksInFlight.insert(sessionId + u':' + key);
    runInBackground([probes = m_probes, target, candidate, key, label](const auto& post) {
        auto capture = captureSessionScreen(probes, target, false);
        // A blank capture says nothing about the prompt. It is treated as no screen at all, so it
        // is not stored either.
        if (capture && capture->snapshot.text.trimmed().isEmpty())
            capture.reset();
        const auto approvals = capture ? ConversationReader::detectCodexScreenApproval(
                                             capture->snapshot.text, target.sessionId, target.projectPath)
                                       : QList<CodexMcpPermissionPending>{};
        // Label and description are compared, not the request id or the key. One matching approval
        // is enough when the screen yields several.
        const bool matched = std::any_of(approvals.begin(), approvals.end(), [&](const auto& approval) {
            return ConversationReader::codexScreenApprovalMatches(approval, label, candidate.description);
        });
        post([target, capture, approvals, matched, key, label](CodexPermissionDetector& self) {
            const QString& sid = target.sessionId;
            self.m_mcpChecksInFlight.remove(sid + u':' + key);
            const QString tail = QStringLiteral(" sid=") + sid + QStringLiteral(" tool=") + label;
            if (!capture) {
                debugLog(QStringLiteral("codexMcpPermission candidate discarded no-screen") + tail);
                return;
            }
            // Another path may have raised the card while the screen was being read.
            if (containsSessionPermissionKey(self.m_board.pendingPermissions(), sid, key))
                return;
            // Stored before the match is judged, so a mismatch still leaves the fresh capture
            // behind.
            self.storeScreen(sid, *capture);
            if (!matched) {
                debugLog(QStringLiteral("codexMcpPermission candidate discarded screen-mismatch") + tail);
                return;
            }
            // The card carries the approval as the screen shows it.
            if (self.scheduleCodexMcpPermissionCandidate(approvals, sid, target.sessionFile, self.m_clock->now(), true))
                debugLog(QStringLiteral("PERM-SET-CODEX-MCP-DELAYED-SCREEN") + tail);
        });
    });
}

void CodexPermissionDetector::cancelCodexMcpPermissionCandidates(const QString& sessionId,
                                                                 const std::optional<QString>& requestId,
                                                                 const QString& reason)
{
    m_board.cancelCodexMcpPermissionCandidates(sessionId, requestId, reason);
}

// Takes down a session's MCP and edit cards after the rollout reports their end, unless the screen
// still speaks against it. The cards go together or stay together.
void CodexPermissionDetector::resolveCodexMcpPermissionFromJSONL(const QString& sessionId, const QString& path,
                                                                 const QDateTime& modifiedAt)
{
    // Armed candidates are cancelled first, ahead of both early returns, so this happens even when
    // there is no card or the cards are kept.
    m_board.cancelCodexMcpPermissionCandidates(sessionId, std::nullopt, QStringLiteral("codex-mcp-jsonl-resolved"));
    QList<PermissionInfo> cards = filterPermissionsBySession(m_board.pendingPermissions(), sessionId);
    // Shell approvals are left out; they are settled elsewhere.
    cards.removeIf([](const PermissionInfo& card) { return !isMcpPermission(card); });
    if (cards.isEmpty())
        return;
    const QDateTime now = m_clock->now();
    // The screen state has three values. True keeps the cards, false does not, and no answer keeps
    // them only while a card is younger than unreadableMcpKeepSecs, so an unreadable terminal
    // cannot hold them forever. One such card is enough: with A gone from the screen and B still
    // on it, both stay.
    const bool stillShown = std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        const auto shown = codexVisibleScreenState(sessionId, card.tool, card.description);
        return shown == true || (!shown && secondsBetween(card.receivedAt, now) < unreadableMcpKeepSecs);
    });
    if (stillShown) {
        // Asks for a new look at the terminals. The sweep has its own throttle and may decline.
        scanVisibleCodexPermissions(QStringLiteral("jsonl-mcp-resolve-suppressed"));
        debugLog(QStringLiteral("codexMcpPermission preserve visible-from-jsonl sid=") + sessionId);
        return;
    }
    m_board.resolveCodexMcpPermissions(sessionId, cards, path, modifiedAt);
    debugLog(QStringLiteral("codexMcpPermission resolved-from-jsonl sid=") + sessionId + QStringLiteral(" removed=") +
             QString::number(cards.size()));
}
