#include "session/CodexScreenCards.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexPermissionRequests.h"
#include "session/CodexRolloutMetas.h"
#include "session/CodexPromptGrammar.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionOptions.h"
#include "session/ScreenText.h"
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

constexpr double kEditResolvedWindowSecs = 2.0;
constexpr double kScreenResolvedWindowSecs = 30.0;
constexpr double kResolvedCommandWindowSecs = 90.0;
constexpr double kScreenCardSyncDelaySecs = 0.2;
const QString kEditLabel = QStringLiteral("Codex.apply_patch");

QString mcpDedupKey(const CodexMcpPermissionPending& candidate)
{
    return toolInputKey(ConversationReader::codexApprovalToolLabel(candidate),
                        descriptionRequestIdInput(candidate.description, candidate.requestId));
}

}  // namespace

CodexScreenCards::CodexScreenCards(SessionStore& store, PermissionBoard& board, TerminalBindings& bindings,
                                   SessionLifecycle& lifecycle, CodexPermissionProbes probes,
                                   std::shared_ptr<Clock> clock, ScanDispatch dispatch)
    : m_store(store)
    , m_board(board)
    , m_bindings(bindings)
    , m_lifecycle(lifecycle)
    , m_probes(std::move(probes))
    , m_clock(std::move(clock))
    , m_dispatch(*this, std::move(dispatch))
{
}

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
    const auto index = indexOfSessionByAnyId(m_store.published(), sessionId);
    const auto existing = index ? std::optional(m_store.published().at(*index)) : std::nullopt;
    const QString sid = existing ? existing->sessionId : sessionId;
    if (sid.isEmpty())
        return false;
    const QString text = description && !description->trimmed().isEmpty()
                             ? description->trimmed()
                             : joinDescriptionAndCommand(prompt->command, prompt->reason);
    if (isCodexTranscriptArtifactText(text)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-TRANSCRIPT-ARTIFACT sid=") + sid);
        return false;
    }
    const QString key = dedupKey.value_or(codexBashDedupKey(text, std::nullopt));
    const bool pending = containsSessionPermissionKey(m_board.pendingPermissions(), sid, key) ||
                         m_board.hasMatchingPendingBashPermission(sid, prompt->command, text);
    if (!pending && m_board.resolutions().wasRecentlyResolved(sid, key, kScreenResolvedWindowSecs)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED sid=") + sid);
        return false;
    }
    if (!pending &&
        m_board.resolutions().wasCodexBashCommandRecentlyResolved(sid, prompt->command, kResolvedCommandWindowSecs)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED-COMMAND sid=") + sid);
        return false;
    }
    m_board.resolutions().forgetRequest(sid, key);
    const QString path = projectPath && !projectPath->isEmpty() ? *projectPath
                         : existing                             ? existing->projectPath
                                                                : QString();
    ConversationInfo record = screenPermissionRecord(existing, sid, path, existing ? existing->sessionFile
                                                                                   : sessionFile.value_or(QString()),
                                                     m_clock->now());
    record.permissionTool = QStringLiteral("Bash");
    record.permissionDescription = text;
    m_store.publishRecord(record, QStringLiteral("codex-bash-permission-screen"));
    if (pending)
        return true;
    m_board.raisePermissionCard(record, codexBashCard(record, text, key, m_clock->now()), kScreenCardSyncDelaySecs);
    debugLog(QStringLiteral("PERM-SET-CODEX-BASH-SCREEN sid=") + sid + QStringLiteral(" key=") + key);
    return true;
}

std::optional<QString> CodexScreenCards::resolveCodexMcpSessionId(const CodexMcpPermissionPending& candidate,
                                                                         const QString& fallback) const
{
    for (const QString& id : {candidate.sessionId.value_or(QString()), fallback}) {
        if (id.isEmpty())
            continue;
        const auto index = indexOfSessionByAnyId(m_store.published(), id);
        return index ? m_store.published().at(*index).sessionId : id;
    }
    if (!candidate.cwd || candidate.cwd->isEmpty())
        return std::nullopt;
    const QString cwd = QDir::cleanPath(*candidate.cwd);
    for (const ConversationInfo& c : m_store.published())
        if (c.agentType == AgentType::codex && QDir::cleanPath(c.projectPath) == cwd)
            return c.sessionId;
    return std::nullopt;
}

bool CodexScreenCards::scheduleCodexMcpPermissionCandidate(const QList<CodexMcpPermissionPending>& requests,
                                                                  const QString& sessionId, const QString& path,
                                                                  const QDateTime& observedAt, bool screenConfirmed)
{
    bool taken = false;
    for (const CodexMcpPermissionPending& candidate : requests) {
        const auto sid = resolveCodexMcpSessionId(candidate, sessionId);
        if (!sid || sid->isEmpty()) {
            debugLog(QStringLiteral("codexMcpPermission skip no-session server=") + candidate.serverName);
            continue;
        }
        if (const auto terminal = m_bindings.valid(*sid); terminal && !terminal->tty.isEmpty())
            m_bindings.noteSeenIn(*sid, terminal->tty);
        const auto conversation = firstRecordOfSession(m_store.published(), *sid);
        const QString sessionFile = conversation ? conversation->sessionFile : path;
        // The metadata as the last refresh read it: no rollout is opened here.
        const auto originator = conversation && conversation->originator
                                    ? conversation->originator
                                    : m_lifecycle.codexMetas().meta(sessionFile).originator;
        if (!screenConfirmed && !isDesktopPermissionSource(originator))
            scheduleMcpScreenCheck(candidate, *sid, sessionFile);
        else
            taken = setMcpCandidate(candidate, *sid, path, observedAt) || taken;
    }
    return taken;
}

bool CodexScreenCards::setMcpCandidate(const CodexMcpPermissionPending& candidate, const QString& sessionId,
                                              const QString& sessionFile, const QDateTime& observedAt)
{
    const auto conversation = firstRecordOfSession(m_store.published(), sessionId);
    const QString label = ConversationReader::codexApprovalToolLabel(candidate);
    const bool isEdit = label == kEditLabel;
    const QString key = mcpDedupKey(candidate);
    if (m_board.resolutions().wasRecentlyResolved(
            sessionId, key, isEdit ? kEditResolvedWindowSecs : CodexPermissionDetector::resolvedWindowSecs))
        return false;
    const QString cwd = candidate.cwd ? *candidate.cwd : conversation ? conversation->projectPath : QString();
    ConversationInfo record = screenPermissionRecord(conversation, sessionId, cwd,
                                                     conversation ? conversation->sessionFile : sessionFile, observedAt);
    record.permissionTool = label;
    record.permissionDescription = candidate.description;
    record.permissionRequestId = candidate.requestId;
    m_store.publishRecord(record, QStringLiteral("codex-mcp-permission-jsonl"));
    if (containsSessionPermissionKey(m_board.pendingPermissions(), sessionId, key))
        return true;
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

void CodexScreenCards::scheduleMcpScreenCheck(const CodexMcpPermissionPending& candidate,
                                                     const QString& sessionId, const QString& sessionFile)
{
    const QString key = mcpDedupKey(candidate);
    const QString candidateKey = sessionId + u':' + key;
    if (containsSessionPermissionKey(m_board.pendingPermissions(), sessionId, key) ||
        m_board.codexRequests().hasMcpCandidate(sessionId, key) || m_mcpChecksInFlight.contains(candidateKey))
        return;
    debugLog(QStringLiteral("codexMcpPermission candidate scheduled sid=") + sessionId + QStringLiteral(" tool=") +
             ConversationReader::codexApprovalToolLabel(candidate));
    m_board.codexRequests().armMcpCandidate(sessionId, key, CodexPermissionDetector::mcpCandidateDelaySecs,
                                            [weak = m_dispatch.owner(), candidate, sessionId, sessionFile] {
                                                if (const auto self = weak.lock())
                                                    (*self)->confirmMcpCandidateOnScreen(candidate, sessionId,
                                                                                         sessionFile);
                                            });
}

void CodexScreenCards::confirmMcpCandidateOnScreen(const CodexMcpPermissionPending& candidate,
                                                          const QString& sessionId, const QString& sessionFile)
{
    const auto conversation = firstRecordOfSession(m_store.published(), sessionId);
    const QString cwd = candidate.cwd && !candidate.cwd->isEmpty() ? *candidate.cwd
                        : conversation                             ? conversation->projectPath
                                                                   : QString();
    const CodexPermissionDetector::ScanTarget target{sessionId,
                            !sessionFile.isEmpty() ? sessionFile
                            : conversation         ? conversation->sessionFile
                                                   : QString(),
                            cwd, knownCodexTTY(m_store, sessionId)};
    const QString key = mcpDedupKey(candidate);
    const QString label = ConversationReader::codexApprovalToolLabel(candidate);
    m_mcpChecksInFlight.insert(sessionId + u':' + key);
    m_dispatch.run([probes = m_probes, target, candidate, key, label](const auto& post) {
        auto capture = CodexPermissionDetector::captureSessionScreen(probes, target, false);
        if (capture && capture->snapshot.text.trimmed().isEmpty())
            capture.reset();
        const auto approvals = capture ? ConversationReader::detectCodexScreenApproval(
                                             capture->snapshot.text, target.sessionId, target.projectPath)
                                       : QList<CodexMcpPermissionPending>{};
        const bool matched = std::any_of(approvals.begin(), approvals.end(), [&](const auto& approval) {
            return ConversationReader::codexScreenApprovalMatches(approval, label, candidate.description);
        });
        post([target, capture, approvals, matched, key, label](CodexScreenCards& self) {
            const QString& sid = target.sessionId;
            self.m_mcpChecksInFlight.remove(sid + u':' + key);
            const QString tail = QStringLiteral(" sid=") + sid + QStringLiteral(" tool=") + label;
            if (!capture) {
                debugLog(QStringLiteral("codexMcpPermission candidate discarded no-screen") + tail);
                return;
            }
            if (containsSessionPermissionKey(self.m_board.pendingPermissions(), sid, key))
                return;
            keepScreen(self.m_bindings, sid, *capture);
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
