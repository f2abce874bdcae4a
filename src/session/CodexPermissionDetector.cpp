#include "session/CodexPermissionDetector.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "session/PermissionBoard.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexPromptGrammar.h"
#include "session/CodexRemoteTUIPermission.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionOptions.h"
#include "session/ScreenText.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "terminal/AgentTerminals.h"
#include "transcripts/ProjectIdentity.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

constexpr double kScreenResolvedWindowSecs = 30.0;
constexpr double kResolvedCommandWindowSecs = 90.0;
constexpr double kScreenCardSyncDelaySecs = 0.2;

}  // namespace

CodexPermissionProbes CodexPermissionProbes::standard()
{
    CodexPermissionProbes probes;
    probes.captureVisibleScreen = [](const QString& tty) {
        return TerminalInputInjector::shared().captureVisibleScreen(tty, 0);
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

CodexPermissionDetector::CodexPermissionDetector(SessionStore& store, PermissionBoard& board,
                                                 TerminalBindings& bindings, SessionLifecycle& lifecycle,
                                                 SessionRefresh& refresh, CodexPermissionProbes probes,
                                                 std::shared_ptr<Clock> clock, ScanDispatch dispatch)
    : m_store(store)
    , m_board(board)
    , m_bindings(bindings)
    , m_lifecycle(lifecycle)
    , m_refresh(refresh)
    , m_probes(std::move(probes))
    , m_clock(std::move(clock))
    , m_dispatch(std::move(dispatch))
{
}

CodexPermissionDetector::~CodexPermissionDetector() = default;

void CodexPermissionDetector::runInBackground(
    std::function<void(const std::function<void(std::function<void(CodexPermissionDetector&)>)>&)> work)
{
    m_dispatch.runInBackground([post = m_dispatch.postToMain, weak = std::weak_ptr(m_self), work = std::move(work)] {
        work([&post, weak](std::function<void(CodexPermissionDetector&)> step) {
            post([weak, step = std::move(step)] {
                if (const auto self = weak.lock())
                    step(**self);
            });
        });
    });
}

std::optional<ConversationInfo> CodexPermissionDetector::conversationFor(const QString& sessionId) const
{
    const auto index = firstIndexOfSession(m_store.published(), sessionId);
    return index ? std::optional(m_store.published().at(*index)) : std::nullopt;
}

std::optional<QString> CodexPermissionDetector::knownTTY(const QString& sessionId) const
{
    const SessionNotes& notes = m_store.notes(sessionId);
    for (const auto& tty : {notes.terminal.tty, notes.execution.tty})
        if (tty && !tty->isEmpty())
            return tty;
    return std::nullopt;
}

std::optional<CodexPermissionDetector::Capture> CodexPermissionDetector::captureSessionScreen(
    const CodexPermissionProbes& probes, const ScanTarget& target, bool allowCwdFallback)
{
    std::optional<QString> tty = target.tty;
    if (!tty && probes.findCodexTTY)
        tty = probes.findCodexTTY(target.sessionId, target.projectPath, target.sessionFile, allowCwdFallback);
    if (!tty || tty->isEmpty() || !probes.captureVisibleScreen)
        return std::nullopt;
    const auto snapshot = probes.captureVisibleScreen(*tty);
    return snapshot ? std::optional(Capture{*tty, *snapshot}) : std::nullopt;
}

void CodexPermissionDetector::storeScreen(const QString& sessionId, const Capture& capture)
{
    m_bindings.noteScreen(sessionId, {capture.tty, capture.snapshot.text, capture.snapshot.capturedAt});
}

// ── Screen states ────────────────────────────────────────────────────────────────────────────

std::optional<QString> CodexPermissionDetector::cachedVisibleScreenText(const QString& sessionId, double maxAgeSecs)
{
    SessionStore& store = m_store;
    const auto snapshot = store.notes(sessionId).terminal.codexScreen;
    if (!snapshot)
        return std::nullopt;
    if (secondsBetween(snapshot->capturedAt, m_clock->now()) <= maxAgeSecs)
        return snapshot->screenText;
    m_bindings.forgetScreen(sessionId);  // too old to confirm anything again
    return std::nullopt;
}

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
    if (!screen)
        return std::nullopt;
    const auto conversation = conversationFor(sessionId);
    const auto approvals = ConversationReader::detectCodexScreenApproval(
        *screen, sessionId, conversation ? std::optional(conversation->projectPath) : std::nullopt);
    return std::any_of(approvals.begin(), approvals.end(), [&](const auto& approval) {
        return ConversationReader::codexScreenApprovalMatches(approval, tool, description);
    });
}

std::optional<bool> CodexPermissionDetector::isCodexRemoteTUIPermissionVisible(const QString& sessionId,
                                                                               const QString& tool,
                                                                               const QString& description)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    if (!m_remoteTUI)
        return std::nullopt;
    const QString key = sessionId + u'|' + tool + u'|' + description;
    const QDateTime now = m_clock->now();
    if (const auto verdict = m_remoteTUIVerdicts.constFind(key);
        verdict != m_remoteTUIVerdicts.cend() && secondsBetween(verdict->at, now) <= remoteTUIVerdictMaxAge)
        return verdict->visible;
    m_remoteTUIVerdicts.removeIf([&](const auto& entry) { return secondsBetween(entry.value().at, now) > remoteTUIVerdictMaxAge; });
    if (!m_remoteTUILooksInFlight.contains(key)) {
        m_remoteTUILooksInFlight.insert(key);
        runInBackground([remote = m_remoteTUI, key, sessionId, tool, description](const auto& post) {
            const std::optional<bool> visible = remote->isCodexRemoteTUIPermissionVisible(sessionId, tool, description);
            post([key, visible](CodexPermissionDetector& self) {
                self.m_remoteTUILooksInFlight.remove(key);
                self.m_remoteTUIVerdicts.insert(key, {visible, self.m_clock->now()});
            });
        });
    }
    return std::nullopt;
}

bool CodexPermissionDetector::shouldPreserveVisibleCodexPermission(const QString& sessionId, const QString& dedupKey)
{
    const QList<PermissionInfo>& cards = m_board.pendingPermissions();
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const PermissionInfo& p) {
        return p.sessionId == sessionId && p.dedupKey == dedupKey && p.agentType == AgentType::codex;
    });
    QString tool;
    QString description;
    if (card != cards.end()) {
        tool = card->tool;
        description = card->description;
    } else {
        const auto conversation = conversationFor(sessionId);
        if (!conversation || conversation->agentType != AgentType::codex ||
            conversation->state != SessionState::permission)
            return false;
        tool = conversation->permissionTool.value_or(QStringLiteral("Bash"));
        description = conversation->permissionDescription.value_or(QString());
    }
    const auto shown = tool == QLatin1String("Bash")
                           ? codexScreenStateForSession(sessionId, normalizedPermissionCommand(description))
                           : codexVisibleScreenState(sessionId, tool, description);
    return shown == true;
}

bool CodexPermissionDetector::hasRecentCodexEscalatedToolStart(const QString& sessionId, const QString& key,
                                                               double windowSecs)
{
    const QDateTime now = m_clock->now();
    SessionStore& store = m_store;
    store.sweep([&](const QString&, SessionNotes& notes) {
        notes.requests.codexEscalatedToolStarts.removeIf(
            [&](const auto& entry) { return secondsBetween(entry.value(), now) >= windowSecs; });
    });
    const auto& starts = store.notes(sessionId).requests.codexEscalatedToolStarts;
    const auto start = starts.constFind(key);
    return start != starts.cend() && secondsBetween(*start, now) < windowSecs;
}

// ── A shell prompt seen on a screen ──────────────────────────────────────────────────────────

bool CodexPermissionDetector::checkCodexBashPermissionOnScreen(const QString& sessionId,
                                                               const std::optional<QString>& sessionFile,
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
    if (!pending && m_board.wasPermissionRecentlyResolved(sid, key, kScreenResolvedWindowSecs)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED sid=") + sid);
        return false;
    }
    if (!pending && m_board.wasCodexBashCommandRecentlyResolved(sid, prompt->command, kResolvedCommandWindowSecs)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED-COMMAND sid=") + sid);
        return false;
    }
    m_store.update(sid, [&](SessionNotes& notes) { notes.requests.resolvedPermissions.remove(key); });
    const QString path = projectPath && !projectPath->isEmpty() ? *projectPath
                         : existing                             ? existing->projectPath
                                                                : QString();
    ConversationInfo record = screenPermissionRecord(existing, sid, path, existing ? existing->sessionFile
                                                                                   : sessionFile.value_or(QString()),
                                                     m_clock->now());
    record.permissionTool = QStringLiteral("Bash");
    record.permissionDescription = text;
    m_lifecycle.publishSessionRecord(record, QStringLiteral("codex-bash-permission-screen"));
    if (pending)
        return true;
    m_board.raisePermissionCard(record, codexBashCard(record, text, key, m_clock->now()), kScreenCardSyncDelaySecs);
    debugLog(QStringLiteral("PERM-SET-CODEX-BASH-SCREEN sid=") + sid + QStringLiteral(" key=") + key);
    return true;
}

// ── Builders shared by the topic files ───────────────────────────────────────────────────────

QString joinDescriptionAndCommand(const QString& command, const std::optional<QString>& reason)
{
    return ConversationReader::codexPermissionDescription({.command = command, .justification = reason});
}

QString codexBashDedupKey(const QString& description, const std::optional<QString>& requestId)
{
    return toolInputKey(QStringLiteral("Bash"), descriptionRequestIdInput(description, requestId));
}

PermissionInfo codexBashCard(const ConversationInfo& record, const QString& description, const QString& dedupKey,
                             const QDateTime& now)
{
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
    if (!existing || !existing->worktreeName || !existing->branchName) {
        const ConversationReader::GitInfo git = ConversationReader::gitBranchInfo(projectPath);
        record.isWorktree = existing ? existing->isWorktree : git.isWorktree;
        record.worktreeName = record.worktreeName ? record.worktreeName : git.worktreeName;
        record.branchName = record.branchName ? record.branchName : git.branchName;
    }
    record.projectName = codexPermissionProjectName(existing, projectPath);
    record.projectPath = projectPath;
    record.sessionFile = sessionFile;
    record.sessionId = sessionId;
    record.lastModified = observedAt;
    record.state = SessionState::permission;
    record.agentType = AgentType::codex;
    record.lastMsgType = QStringLiteral("working");
    if (!record.originator)
        record.originator = QStringLiteral("codex-tui");
    record.permissionRequestId.reset();
    record.completedAt.reset();
    record.isProgrammaticallySpawned = false;
    return record;
}
