/*
 * Turns a hook's permission request into a pending card. handle filters the event, resolves the
 * session and stops a request that already has a card; present fills in agent and project; show
 * puts up the card and updates the notes, the published records and the mirror. A Codex request
 * whose key is among the resolved ones first goes through a rollout check, which ends after handle
 * has returned, so the duplicate test is made again in presentUnlessAnswered. The dedup key ties
 * the steps together: show notes it, and handle treats a noted key without a matching card as
 * stale.
 */
#include "session/PermissionIntake.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/HookRequestKeys.h"
#include "session/HookSessionIds.h"
#include "session/HookPlaceholders.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionOptions.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/PermissionExecutionLink.h"
#include "session/TranscriptNames.h"
#include "shared/PermissionDedup.h"
#include "transcripts/ProjectIdentity.h"

#include <QFileInfo>
#include <QUuid>

using HookPayloads::optionalStringValue;
using SessionInternal::secondsBetween;

namespace {

// Oldest decision that is still repeated: one taken 15 seconds ago is, one taken 16 seconds ago is
// not.
constexpr double kRepeatDecisionSecs = 15.0;
constexpr qsizetype kTracedTextLength = 200;
// Sync delay show gives the publisher for an escalated Codex sandbox request; other cards get 0.
constexpr double kEscalatedCodexSyncDelaySecs = 1.0;

// A key holds the request's command, which may be as long as the agent made it.
QString traced(const QString& text)
{
    // A text of 200 UTF-16 units is logged whole; from 201 on it is shortened and ends in an
    // ellipsis.
    return text.size() <= kTracedTextLength ? text
                                            : TextUtil::firstCharacters(text, kTracedTextLength) + QStringLiteral("…");
}

/// The same request asked again: its key, or its tool with the same description. Two requests
/// that merely share the start of their command are two cards.
bool isDuplicateRequest(const QList<PermissionInfo>& cards, const QString& sessionId, const QString& key,
                        const QString& tool, const QString& description)
{
    // Both descriptions are trimmed, so "ls " and "ls" are one request. The session must match in
    // either case: the same command in two sessions makes two cards.
    const QString trimmed = description.trimmed();
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId &&
               (card.dedupKey == key || (card.tool == tool && card.description.trimmed() == trimmed));
    });
}

/// What the check before showing a request knows of a session not listed yet: its rollout.
ConversationInfo rolloutOnlyRecord(const PermissionInfo& card, const QString& rollout, const QDateTime& modified)
{
    // Designated initialisers must follow the order in which ConversationInfo declares its fields;
    // swapping those there stops this from compiling.
    return {.sessionFile = rollout, .sessionId = card.sessionId, .lastModified = modified, .agentType = card.agentType};
}

}  // namespace

/// The intake's owners and the steps from a request to its card.
struct PermissionIntake::Private {
    Private(PermissionIntake& q, PermissionBoardParts parts, PermissionExecutionLink& executionLink,
            HookPlaceholders& placeholders)
        : q(q), m_parts(std::move(parts)), m_executionLink(executionLink), m_placeholders(placeholders)
    {
    }

    void repeatRecentDecision(const QString& sessionId, const QJsonObject& payload);
    void present(const QString& event, const QJsonObject& payload, PermissionInfo card);
    /// The pre-present check once the rollout's modification date (absent: no rollout) is read.
    void presentUnlessAnswered(const QString& event, const QJsonObject& payload, const PermissionInfo& card,
                               const std::optional<QDateTime>& rolloutModified);
    void show(const QString& event, const QJsonObject& payload, PermissionInfo card);
    /// Every record of the session shows the request; a session not read yet gets a placeholder.
    /// Returns the record the backend mirror is given.
    ConversationInfo showSessionAwaitingPermission(const PermissionInfo& card, const QJsonObject& payload);

    // The owner, needed because requestShown is its signal and Private is not a QObject.
    PermissionIntake& q;
    PermissionBoardParts m_parts;
    PermissionExecutionLink& m_executionLink;
    HookPlaceholders& m_placeholders;
};

PermissionIntake::PermissionIntake(PermissionBoardParts parts, PermissionExecutionLink& executionLink,
                                   HookPlaceholders& placeholders, QObject* parent)
    : QObject(parent),
      d(std::make_unique<Private>(*this, std::move(parts), executionLink, placeholders))
{
}

// Defined here, where Private is complete; in the header, unique_ptr could not delete the
// incomplete type.
PermissionIntake::~PermissionIntake() = default;

// An escalated Codex tool hook is no request (the gate): Codex approvals are read from its
// transcript and screen, and such a hook is the approved call starting.
void PermissionIntake::handle(const QString& event, const QJsonObject& payload)
{
    if (!HookPayloads::isPermissionRequestEvent(event, payload))
        return;
    const QString sid = d->m_parts.hookIds.resolve(payload);
    if (sid.isEmpty())
        return;
    const auto [tool, description] = HookRequestKeys::permissionToolAndDescription(event, payload);
    const QString key = HookRequestKeys::permissionKey(event, payload);
    const QString sidTool = QStringLiteral(" sid=") + traced(sid) + QStringLiteral(" tool=") + traced(tool);

    // Matters only when no card matches: a card on show decides first, whatever the key notes say.
    const bool knownKey = d->m_parts.requests.keys(sid).contains(key);
    if (isDuplicateRequest(d->m_parts.cards.rows(), sid, key, tool, description)) {
        // Other events that pass the gate above are dropped as duplicates without a repeated
        // answer.
        if (HookPayloads::isPermissionRequestEventName(event))
            d->repeatRecentDecision(sid, payload);
        debugLog(QStringLiteral("PERM-DUP") + sidTool + QStringLiteral(" key=") + traced(key));
        return;
    }
    // The key outlived its card, so this is a new request and not a duplicate. The old key is
    // dropped and the request presented; show notes the key again once the card is up.
    if (knownKey) {
        d->m_parts.requests.dropKey(sid, key);
        debugLog(QStringLiteral("PERM-DUP-STALE-KEY-DROPPED") + sidTool + QStringLiteral(" key=") + traced(key));
    }
    d->present(event, payload, {.tool = tool, .description = description, .sessionId = sid, .dedupKey = key});
}

// A blocking hook that asks again for a request answered moments ago gets the same answer,
// through the response file named after its own request.
void PermissionIntake::Private::repeatRecentDecision(const QString& sessionId, const QJsonObject& payload)
{
    // Decisions are filed under this hash of tool name and description, not under the card's dedup
    // key, so the lookup has to build it with the same PermissionDedup functions.
    const QString hash =
        PermissionDedup::hash(PermissionDedup::toolName(payload), PermissionDedup::description(payload));
    const auto& decisions = m_parts.store.notes(sessionId).decisions.taken;
    const auto decided = decisions.constFind(hash);
    if (decided == decisions.cend() || secondsBetween(decided->at, m_parts.clock->now()) > kRepeatDecisionSecs)
        return;
    // Writes under the payload of the new request, with the earlier decision. A failed write is
    // only logged; the card stays as it is.
    const auto written = PermissionResponseFile::write(PermissionDedup::toolName(payload), payload, decided->decision);
    if (!written.written)
        debugLog(QStringLiteral("PERM-REPEAT-WRITE-SKIP sid=") + sessionId + QStringLiteral(" err=") + written.error);
}

void PermissionIntake::Private::present(const QString& event, const QJsonObject& payload, PermissionInfo card)
{
    const QString& sid = card.sessionId;
    const auto conversation = m_parts.host.hookConversation(sid);
    // A listed conversation is preferred over the payload for the agent type, as it is for the
    // project, worktree and branch below. Without one, the worktree and branch fields keep their
    // defaults.
    card.agentType = conversation ? conversation->agentType : HookPayloads::agentTypeFromHookPayload(payload);
    if (conversation) {
        card.project = conversation->projectName;
        card.isWorktree = conversation->isWorktree;
        card.worktreeName = conversation->worktreeName;
        card.branchName = conversation->branchName;
    } else {
        // The folder's own name comes with the placeholder's details, read off the main thread.
        card.project = ConversationReader::plainProjectPathAndName(optionalStringValue(payload, "cwd"),
                                                                   optionalStringValue(payload, "transcript_path"))
                           .name;
    }
    // Only a Codex request whose key is already among the session's resolved permissions needs the
    // rollout check; the rest are shown at once, within the hook's own call.
    if (card.agentType != AgentType::codex ||
        !m_parts.store.notes(sid).resolution.resolvedPermissions.contains(card.dedupKey)) {
        show(event, payload, card);
        return;
    }
    // A request answered moments ago may be asked again before the rollout shows the answer: its
    // last write decides, read off the main thread while the session's later events wait.
    const QString rollout =
        conversation ? conversation->sessionFile : optionalStringValue(payload, "transcript_path").value_or(QString());
    // The first function reads the file date and returns the second, which continues with the
    // card. Both capture copies, because present has returned by then; sid is a reference into the
    // local card and must not be captured.
    m_parts.host.runHoldingSession(sid, [this, event, payload, card, rollout]() -> std::function<void()> {
        const QFileInfo info(rollout);
        // An empty path or a missing file gives no date, and the request is then shown without the
        // rollout check.
        const auto modified = !rollout.isEmpty() && info.exists() ? std::optional(info.lastModified()) : std::nullopt;
        return [this, event, payload, card, modified] { presentUnlessAnswered(event, payload, card, modified); };
    });
}

void PermissionIntake::Private::presentUnlessAnswered(const QString& event, const QJsonObject& payload,
                                                      const PermissionInfo& card,
                                                      const std::optional<QDateTime>& rolloutModified)
{
    const QString& sid = card.sessionId;
    // Tested again because another request for the same thing may have got its card while the date
    // was being read.
    if (isDuplicateRequest(m_parts.cards.rows(), sid, card.dedupKey, card.tool, card.description))
        return;
    // Looked up afresh for the same reason: the session may have been listed, or its record
    // changed, since present ran.
    const auto conversation = m_parts.host.hookConversation(sid);
    const QString transcript = optionalStringValue(payload, "transcript_path").value_or(QString());
    if (rolloutModified && m_parts.publisher.isAnsweredAfterRolloutWrite(
                               conversation ? *conversation : rolloutOnlyRecord(card, transcript, *rolloutModified),
                               card, QStringLiteral("pre-present"))) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-PRE-PRESENT sid=") + sid + QStringLiteral(" tool=") + card.tool);
        return;
    }
    show(event, payload, card);
}

void PermissionIntake::Private::show(const QString& event, const QJsonObject& payload, PermissionInfo card)
{
    const QString& sid = card.sessionId;
    card.receivedAt = m_parts.clock->now();
    // For the tool "Bash" this reads "Allow Bash?", answered by the options "1" (Yes) and "2"
    // (No).
    card.question = QStringLiteral("Allow ") + card.tool + u'?';
    card.options = PermissionOptions::yesNo();
    card.terminalProcessGroup = HookPayloads::terminalProcessGroupFromPayload(payload);
    // The hook's own id is kept when the payload has one; otherwise a fresh UUID without braces
    // gives the card an id.
    card.requestId =
        optionalStringValue(payload, "request_id").value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));

    m_parts.host.playPermissionSound(sid);
    m_parts.cards.append(card);
    m_parts.cards.noteShown(sid, card.receivedAt);
    // The task holds its own copy of the card, so it does not depend on this call's local one if
    // it runs later.
    m_parts.host.startMirrorTask([card](SessionMirror& mirror) {
        mirror.emitPermissionRequestEvent(card.sessionId, card.requestId, card.tool, card.description);
    });
    // From here handle finds the key known: with the card still listed a repeat is a duplicate,
    // without it the key is stale.
    m_parts.requests.noteKey(sid, card.dedupKey);
    const QString setLine = QStringLiteral("PERM-SET sid=") + traced(sid) + QStringLiteral(" tool=") +
                            traced(card.tool) + QStringLiteral(" key=") + traced(card.dedupKey);
    debugLog(setLine);
    Log::console(lcSession, "Vestibrook", setLine);

    m_parts.resolutions.startOver(sid);
    // Sent after the card is in the list and its key noted, so a directly connected slot that
    // reads them finds both. The session's published record is updated only afterwards.
    emit q.requestShown(sid);

    // Has to come before defer, which is given the record as it looks with the request on it.
    const ConversationInfo synced = showSessionAwaitingPermission(card, payload);
    const bool escalatedCodex =
        card.agentType == AgentType::codex && HookPayloads::isEscalatedSandboxRequest(event, payload);
    m_parts.publisher.defer(synced, card, escalatedCodex ? kEscalatedCodexSyncDelaySecs : 0);
    m_executionLink.watch();
}

ConversationInfo PermissionIntake::Private::showSessionAwaitingPermission(const PermissionInfo& card,
                                                                          const QJsonObject& payload)
{
    // Works on a copy of the published list and hands it back whole, only when a record matched.
    QList<ConversationInfo> list = m_parts.store.published();
    std::optional<ConversationInfo> synced;
    // There is no break because a session id may be listed more than once and each such record
    // must show the request. With two matches both are changed and the later one is returned.
    for (ConversationInfo& record : list)
        if (record.sessionId == card.sessionId)
            synced = record = awaitingPermissionRecord(record, card.tool, card.description);
    if (synced) {
        m_parts.store.setPublished(list);
        return *synced;
    }
    // No record carries this session id, so one is made from the payload, marked as waiting and
    // published by the placeholders' own route.
    return m_placeholders.publish(
        awaitingPermissionRecord(m_placeholders.make(card.sessionId, card.agentType, payload), card.tool,
                                 card.description),
        payload, QStringLiteral("permission-placeholder"));
}
