#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/ClaudeDesktopAccess.h"
#include "session/CodexMcpCandidates.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/HookRequestKeys.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PendingPermissions.h"
#include "session/PermissionDismissalTimers.h"
#include "session/PermissionExecutionLink.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionRowsRestore.h"
#include "session/QuestionCards.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

#include <QJsonArray>

using ConversationReader::ConversationInfo;

namespace {

/// How long an answered desktop access request is not asked again.
constexpr double kDesktopAccessAnswerSecs = 60.0;

const QLatin1String kAccessTool(ClaudeDesktopAccess::kAccessTool);

QString desktopAccessKey(const ConversationInfo& record)
{
    return toolInputKey(kAccessTool, descriptionRequestIdInput(record.permissionDescription.value_or(QString()),
                                                               record.permissionRequestId));
}

}  // namespace

PermissionBoard::PermissionBoard(std::shared_ptr<Clock> clock, SessionStore& store,
                                 PermissionExecutionMonitor& executionMonitor, TerminalBindings& terminalBindings,
                                 PermissionBoardHost& host, QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_terminalBindings(terminalBindings),
      m_host(host),
      m_cards(new PendingPermissionCards(store, this)),
      m_questions(new QuestionCards(m_clock, store, this)),
      m_resolutions(std::make_unique<PermissionResolutions>(m_clock, store)),
      m_publisher(new PendingPermissionPublisher(m_clock, store, *m_cards, host, this)),
      m_executionLink(new PermissionExecutionLink(m_clock, store, *m_cards, executionMonitor, terminalBindings, host, this)),
      m_dismissalTimers(new PermissionDismissalTimers(m_clock, store, this)),
      m_mcpCandidates(std::make_unique<CodexMcpCandidates>(m_clock)),
      m_restore(new PermissionRowsRestore(store, host, this))
{
    connect(m_cards, &PendingPermissionCards::changed, this, &PermissionBoard::pendingPermissionsChanged);
    connect(m_questions, &QuestionCards::changed, this, &PermissionBoard::pendingQuestionsChanged);
    connect(m_publisher, &PendingPermissionPublisher::withheld, this, &PermissionBoard::withholdCodexPermission);
    connect(m_publisher, &PendingPermissionPublisher::codexTurnAborted, this, &PermissionBoard::codexTurnAborted);
    connect(m_dismissalTimers, &PermissionDismissalTimers::resyncDue, this, &PermissionBoard::syncDismissedSession);
    connect(m_restore, &PermissionRowsRestore::rowsFetched, this, [this](const QList<PendingPermissionRow>& rows) {
        restorePersistedPermissions(rows, PermissionRowsRestore::kMaxAgeSecs);
    });
    connect(m_executionLink, &PermissionExecutionLink::ticked, this,
            [this] { pruneCodexTranscriptArtifacts(QStringLiteral("execution-monitor")); });
    connect(m_executionLink, &PermissionExecutionLink::commandStarted, this, &PermissionBoard::dismissStartedPermission);
}

PermissionBoard::~PermissionBoard() = default;

const QList<PermissionInfo>& PermissionBoard::pendingPermissions() const
{
    return m_cards->rows();
}

QAbstractListModel* PermissionBoard::pendingPermissionsModel() const
{
    return m_cards->model();
}

void PermissionBoard::setPendingPermissions(const QList<PermissionInfo>& cards)
{
    m_cards->setRows(cards);
}

void PermissionBoard::appendPendingPermission(const PermissionInfo& permission)
{
    m_cards->append(permission);
}

void PermissionBoard::removeSessionPermissions(const QString& sessionId)
{
    m_cards->removeWhere([&](const PermissionInfo& card) { return card.sessionId == sessionId; });
}

std::optional<QString> PermissionBoard::matchingPendingPermission(const QString& sessionId, const QString& event,
                                                                  const QJsonObject& payload) const
{
    return m_cards->matching(sessionId, event, payload);
}

QList<PermissionInfo> PermissionBoard::sessionPermissions(const QString& sessionId) const
{
    return m_cards->ofSession(sessionId);
}

bool PermissionBoard::hasPendingPermission(const QString& sessionId) const
{
    return m_cards->isWaiting(sessionId);
}

void PermissionBoard::removeMatchingPermissions(const QString& sessionId, const QString& dedupKey, const QString& tool,
                                                const QString& description)
{
    m_cards->removeWhere(matchingSessionPermissions(sessionId, dedupKey, tool, description));
}

void PermissionBoard::removeSessionToolPermissions(const QString& sessionId, const QString& tool)
{
    m_cards->removeWhere([&](const PermissionInfo& card) { return card.sessionId == sessionId && card.tool == tool; });
}

PermissionMatch PermissionBoard::unlistedCodexCards(const QString& sessionId, const QSet<QString>& listedKeys) const
{
    return unlistedCodexPermissions(sessionId, listedKeys, [checks = m_host.codexChecks()](const PermissionInfo& card) {
        return checks && checks->shouldKeepCodexPermissionInGrace(card);
    });
}

void PermissionBoard::removeUnlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys)
{
    setPendingPermissions(withoutPermissions(pendingPermissions(), unlistedCodexCards(sessionId, listedKeys)));
}

QList<PermissionInfo> PermissionBoard::withdrawUnlistedCodexPermissions(const QString& sessionId,
                                                                        const QSet<QString>& listedKeys,
                                                                        const QString& reason)
{
    const PermissionMatch unlisted = unlistedCodexCards(sessionId, listedKeys);
    QList<PermissionInfo> withdrawn;
    std::copy_if(pendingPermissions().begin(), pendingPermissions().end(), std::back_inserter(withdrawn), unlisted);
    if (withdrawn.isEmpty())
        return withdrawn;
    cancelDeferredPermissionSyncs(withdrawn, reason);
    setPendingPermissions(withoutPermissions(pendingPermissions(), unlisted));
    consumePendingPermission(withdrawn, QStringLiteral("pending"));
    return withdrawn;
}

bool PermissionBoard::keepListedRequestKeys(const QString& sessionId, const QSet<QString>& listedKeys)
{
    if (!containsPermissionForSession(pendingPermissions(), sessionId))
        return false;
    m_store.set(sessionId, &PermissionRequestNotes::permissionRequestKeys, listedKeys);
    return true;
}

void PermissionBoard::removeCardsWithReason(const QList<PermissionInfo>& cards, const QString& sessionId,
                                            const QString& dedupKey, const QString& tool, const QString& description,
                                            const QString& reason)
{
    if (cards.isEmpty())
        return;
    cancelDeferredPermissionSyncs(cards, reason);
    removeMatchingPermissions(sessionId, dedupKey, tool, description);
}

void PermissionBoard::withdrawSessionPermissions(const QString& sessionId, const QString& reason)
{
    const QList<PermissionInfo> cards = sessionPermissions(sessionId);
    if (!cards.isEmpty()) {
        cancelDeferredPermissionSyncs(cards, reason);
        for (const PermissionInfo& card : cards)
            recordResolvedPermission(card.sessionId, card.dedupKey, m_clock->now());
        removeSessionPermissions(sessionId);
        consumePendingPermission(cards, QStringLiteral("pending"));
    }
    clearSessionPermissionState(sessionId);
}

void PermissionBoard::releaseFinishedTurnCards(const QString& sessionId, const QString& reason)
{
    if (CodexPermissionChecks* checks = m_host.codexChecks())
        checks->cancelCodexMcpPermissionCandidates(sessionId, std::nullopt, reason);
    const QList<PermissionInfo> cards = sessionPermissions(sessionId);
    if (cards.isEmpty())
        return;
    cancelDeferredPermissionSyncs(cards, reason);
    removeSessionPermissions(sessionId);
    consumePendingPermission(cards, QStringLiteral("pending"));
}

bool PermissionBoard::settleDesktopAccessRequest(const ConversationInfo& record)
{
    const QString& sid = record.sessionId;
    if (record.state != ConversationReader::SessionState::permission || record.permissionTool != kAccessTool) {
        QList<PermissionInfo> cards = sessionPermissions(sid);
        cards = withoutPermissions(cards, [](const PermissionInfo& c) { return c.tool != kAccessTool; });
        if (cards.isEmpty())
            return false;
        cancelDeferredPermissionSyncs(cards, QStringLiteral("claude-desktop-access-resolved"));
        removeSessionToolPermissions(sid, kAccessTool);
        consumePendingPermission(cards, QStringLiteral("pending"));
        if (!containsPermissionForSession(pendingPermissions(), sid))
            clearSessionPermissionState(sid);
        return false;
    }
    if (containsSessionPermissionKey(pendingPermissions(), sid, desktopAccessKey(record)))
        return false;
    if (!wasRequestPermissionRecentlyResolved(sid, kAccessTool, record.permissionDescription.value_or(QString()),
                                              record.permissionRequestId, kDesktopAccessAnswerSecs))
        return true;
    m_store.editPublished(sid, [](ConversationInfo& c) {
        if (c.state != ConversationReader::SessionState::permission)
            return;
        c.state = ConversationReader::SessionState::active;
        c.permissionTool.reset();
        c.permissionDescription.reset();
        c.permissionRequestId.reset();
        c.isProgrammaticallySpawned = false;
    });
    debugLog(QStringLiteral("PERM-SKIP-CLAUDE-DESKTOP-ACCESS-RESOLVED sid=") + sid);
    return false;
}

void PermissionBoard::raiseDesktopAccessCard(const ConversationInfo& record)
{
    const QString& sid = record.sessionId;
    const QString key = desktopAccessKey(record);
    raisePermissionCard(record,
                        transcriptPermissionCard(record, kAccessTool, record.permissionDescription.value_or(QString()),
                                                 QStringLiteral("Allow Claude Desktop access?"), key, m_clock->now()),
                        0.0);
    debugLog(QStringLiteral("PERM-SET-CLAUDE-DESKTOP-ACCESS sid=") + sid + QStringLiteral(" key=") + key);
    m_store.editPublished(sid, [&](ConversationInfo& c) {
        c = withMergeResets(c);
        c.state = ConversationReader::SessionState::permission;
        c.permissionTool = record.permissionTool;
        c.permissionDescription = record.permissionDescription;
        c.permissionRequestId = record.permissionRequestId;
        c.lastToolUse.reset();
        c.subagentCount = 0;
        c.lastEntryIsUser = false;
        c.isPeersMessage = false;
        c.isAgentInvokedSkill = false;
        c.claudeSubAgents.clear();
    });
}

bool PermissionBoard::isStaleNonblockingPermission(const PermissionInfo& permission, const QDateTime& now,
                                                   double maxAgeSecs) const
{
    if (permission.agentType == ConversationReader::AgentType::claude)
        return false;
    if (MergePredicates::secondsBetween(permission.receivedAt, now) >= maxAgeSecs)
        return true;
    const auto index = firstIndexOfSession(m_store.published(), permission.sessionId);
    return index && MergePredicates::secondsBetween(m_store.published().at(*index).lastModified, now) >= maxAgeSecs;
}

// Blocking prompts wait on their hook and are never pruned; the others' cards may outlive the
// request they stand for.
void PermissionBoard::pruneStaleNonblockingPermissions(const QDateTime& now, double maxAgeSecs)
{
    QList<PermissionInfo> stale;
    for (const PermissionInfo& card : pendingPermissions())
        if (isStaleNonblockingPermission(card, now, maxAgeSecs))
            stale << card;
    if (stale.isEmpty())
        return;
    QStringList sessions;
    for (const PermissionInfo& card : stale) {
        recordResolvedPermission(card.sessionId, card.dedupKey, m_clock->now());
        cancelDeferredPermissionSync(card.sessionId, card.dedupKey, QStringLiteral("stale-nonblocking"));
        m_store.update(card.sessionId,
                       [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.remove(card.dedupKey); });
        if (!sessions.contains(card.sessionId))
            sessions << card.sessionId;
    }
    setPendingPermissions(withoutPermissions(pendingPermissions(), [&](const PermissionInfo& card) {
        return std::any_of(stale.begin(), stale.end(),
                           [&](const PermissionInfo& old) { return isSamePermissionRequest(card, old); });
    }));
    consumePendingPermission(stale, QStringLiteral("pending"));
    for (const QString& sid : sessions)
        if (!containsPermissionForSession(pendingPermissions(), sid))
            retireStalePermissionSession(sid, now);
}

void PermissionBoard::retireStalePermissionSession(const QString& sessionId, const QDateTime& now)
{
    clearSessionPermissionState(sessionId);
    const QList<ConversationInfo>& published = m_store.published();
    const auto waiting = std::find_if(published.begin(), published.end(), [&](const ConversationInfo& c) {
        return c.sessionId == sessionId && c.state == ConversationReader::SessionState::permission;
    });
    if (waiting != published.end()) {
        ConversationInfo done = completedConversationCopy(*waiting, ConversationReader::SessionState::completed, now, true);
        done.permissionTool.reset();
        done.permissionDescription.reset();
        done.permissionRequestId.reset();
        m_store.replacePublished(waiting - published.begin(), done);
        m_host.startMirrorTask([done](SessionMirror& mirror) { mirror.syncSessionImmediately(done); });
    }
    debugLog(QStringLiteral("PERM-PRUNE-STALE-NONBLOCKING sid=") + sessionId);
}

void PermissionBoard::clearPermissionNotes(const QString& sessionId)
{
    m_cards->clearNotes(sessionId);
    m_store.reset(sessionId, &PermissionRequestNotes::permissionRequestKeys);
}

void PermissionBoard::noteAccessRequestWaiting(const QString& sessionId)
{
    m_cards->noteWaitingSince(sessionId, m_clock->now());
}

void PermissionBoard::clearSessionPermissionState(const QString& sessionId)
{
    clearPermissionNotes(sessionId);
    if (m_host.mirror())
        m_host.mirror()->stopDecisionPolling(sessionId);
}

const QList<PermissionInfo>& PermissionBoard::pendingQuestions() const
{
    return m_questions->rows();
}

void PermissionBoard::setPendingQuestions(const QList<PermissionInfo>& cards)
{
    m_questions->setRows(cards);
}

bool PermissionBoard::handleQuestionToolStart(const QString& sessionId, const QJsonObject& toolInput,
                                              const QJsonObject& payload)
{
    const QJsonValue questions = toolInput.value(QLatin1String("questions"));
    if (!HookPayloads::isArrayOfObjects(questions) || questions.toArray().isEmpty())
        return false;
    const QDateTime now = m_clock->now();
    m_questions->noteAsked(sessionId, now);
    const QJsonArray sanitized = HookPayloads::hookQuestions(toolInput);
    const QJsonObject first = sanitized.first().toObject();
    const ConversationInfo conversation = questionSessionRecord(sessionId, payload);

    const PermissionInfo card = QuestionCards::cardFor(sessionId, first, conversation, now);
    m_questions->show(card);
    // The phone hears the agent's own words: the card's stand-in text is never pushed.
    const QString text = HookPayloads::stringValue(first, QStringLiteral("question"));
    const QJsonValue header = first.value(QLatin1String("header"));
    m_host.startMirrorTask(
        [conversation, sanitized, text, header = header.isString() ? std::optional(header.toString()) : std::nullopt](
            SessionMirror& mirror) { mirror.publishQuestion(conversation, sanitized, text, header); });
    return true;
}

// A question can come before any refresh read its session; the session's row then shows at
// once, so that the card has a place on the island.
ConversationInfo PermissionBoard::questionSessionRecord(const QString& sessionId, const QJsonObject& payload)
{
    if (auto known = m_host.hookConversation(sessionId))
        return *known;
    const ConversationInfo placeholder =
        makeHookPlaceholderConversation(sessionId, HookPayloads::agentTypeFromHookPayload(payload), payload);
    m_store.setPublished(m_store.published() + QList<ConversationInfo>{placeholder});
    m_store.dedupePublished(QStringLiteral("question-placeholder"));
    fillHookPlaceholderDetails(placeholder, payload);
    debugLog(QStringLiteral("QUESTION-PLACEHOLDER sid=") + sessionId);
    return m_host.hookConversation(sessionId).value_or(placeholder);
}

void PermissionBoard::removeAnsweredQuestion(const PermissionInfo& question)
{
    m_questions->remove(question);
}

void PermissionBoard::dropSessionQuestions(const QString& sessionId)
{
    m_questions->dropSession(sessionId);
}

bool PermissionBoard::hasQuestionCard(const QString& sessionId) const
{
    return m_questions->hasCard(sessionId);
}

void PermissionBoard::handleQuestionToolEnd(const QString& sessionId)
{
    m_questions->end(sessionId);
}

bool PermissionBoard::hasRecentAskUserQuestionEnd(const QString& sessionId)
{
    return m_questions->hasRecentEnd(sessionId);
}

// A withheld request leaves the board as resolved; nothing of it is sent.
void PermissionBoard::withholdCodexPermission(const QString& skipReason, const ConversationInfo& conversation,
                                              const QString& dedupKey, const QString& reason)
{
    const QString& sid = conversation.sessionId;
    const QDateTime now = m_clock->now();
    if (containsSessionPermissionKey(pendingPermissions(), sid, dedupKey))
        m_cards->removeWhere([&](const PermissionInfo& p) { return p.sessionId == sid && p.dedupKey == dedupKey; });
    recordResolvedPermission(sid, dedupKey, now);
    m_store.update(sid, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.remove(dedupKey); });
    cancelDeferredPermissionSync(sid, dedupKey, reason);
    cancelCodexMcpPermissionCandidates(sid, dedupKey, reason);
    if (!containsPermissionForSession(pendingPermissions(), sid)) {
        clearSessionPermissionState(sid);
        dismissCodexPermissionUnlessVisible(sid, dedupKey, QStringLiteral("codex-jsonl-") + skipReason + u'-' + reason);
    }
    debugLog(QStringLiteral("PERM-SYNC-SKIP-CODEX-") + skipReason.toUpper() + QStringLiteral(" sid=") + sid +
             QStringLiteral(" reason=") + reason);
}
