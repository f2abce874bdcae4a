/*
 * Turns a hook's permission request into a pending card and marks its session as waiting. A
 * request passes the gate and the duplicate test, gets its project and agent details, and is then
 * shown; a Codex request whose key was already resolved first waits for a look at its rollout
 * file. Showing adds the card, notes its key, updates or creates the session's record and
 * schedules the backend sync. File reads run in the background and hand their results back to the
 * board, which looks at its current state again before using them.
 */
#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/HookRequestKeys.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PendingPermissions.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionOptions.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/PermissionExecutionLink.h"
#include "shared/PermissionDedup.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>
#include <QUuid>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

// The limit is inclusive: a repeat 15 seconds after the answer still gets it, one at 15.1 seconds
// does not.
constexpr double kRepeatDecisionSecs = 15.0;
constexpr qsizetype kTracedTextLength = 200;

// A key holds the request's command, which may be as long as the agent made it.
QString traced(const QString& text)
{
    // A text of 200 passes whole; one of 201 is cut and ends in an ellipsis, so a cut key can be
    // told from a full one in the log.
    return text.size() <= kTracedTextLength ? text
                                            : TextUtil::firstCharacters(text, kTracedTextLength) + QStringLiteral("…");
}
// Other requests are synced with a delay of 0.
constexpr double kEscalatedCodexSyncDelaySecs = 1.0;

std::optional<QString> optionalString(const QJsonObject& payload, const char* key)
{
    // A missing key and a value of another type both give none, while an empty string counts as
    // present.
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

/// The same request asked again: its key, or its tool with the same description. Two requests
/// that merely share the start of their command are two cards.
bool isDuplicateRequest(const QList<PermissionInfo>& cards, const QString& sessionId, const QString& key,
                        const QString& tool, const QString& description)
{
    const QString trimmed = description.trimmed();
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        // The session must match in either case. With different keys, "make" and "make " from one
        // tool are one request, but "make" and "make test" are two.
        return card.sessionId == sessionId &&
               (card.dedupKey == key || (card.tool == tool && card.description.trimmed() == trimmed));
    });
}

/// What the check before showing a request knows of a session not listed yet: its rollout.
ConversationInfo rolloutOnlyRecord(const PermissionInfo& card, const QString& rollout, const QDateTime& modified)
{
    // Fields not named here keep their defaults, so the check can rely only on the file, the
    // session, the time and the agent.
    return {.sessionFile = rollout, .sessionId = card.sessionId, .lastModified = modified, .agentType = card.agentType};
}

}  // namespace

// An escalated Codex tool hook is no request (the gate): Codex approvals are read from its
// transcript and screen, and such a hook is the approved call starting.
void PermissionBoard::handlePermissionRequest(const QString& event, const QJsonObject& payload)
{
    if (!HookPayloads::isPermissionRequestEvent(event, payload))
        return;
    const QString sid = m_host.resolvedHookSessionId(payload);
    // Cards, notes and records are all found by session id, so a request without one could not be
    // placed.
    if (sid.isEmpty())
        return;
    const auto [tool, description] = HookRequestKeys::permissionToolAndDescription(event, payload);
    const QString key = HookRequestKeys::permissionKey(event, payload);
    const QString sidTool = QStringLiteral(" sid=") + traced(sid) + QStringLiteral(" tool=") + traced(tool);

    // A noted key alone does not make a duplicate, since keys outlive their cards for a moment
    // after dismissal; the pending cards decide.
    const bool knownKey = m_store.notes(sid).requests.permissionRequestKeys.contains(key);
    if (isDuplicateRequest(pendingPermissions(), sid, key, tool, description)) {
        // Only an event that is a permission request by name can be given the earlier answer;
        // other duplicates are just logged. Neither kind adds a card or plays the sound again.
        if (HookPayloads::isPermissionRequestEventName(event))
            repeatRecentDecision(sid, payload);
        debugLog(QStringLiteral("PERM-DUP") + sidTool + QStringLiteral(" key=") + traced(key));
        return;
    }
    if (knownKey) {
        // The key has no card behind it any more. It is noted afresh when the new card is shown.
        m_store.update(sid, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.remove(key); });
        debugLog(QStringLiteral("PERM-DUP-STALE-KEY-DROPPED") + sidTool + QStringLiteral(" key=") + traced(key));
    }
    presentHookPermission(event, payload,
                          {.tool = tool, .description = description, .sessionId = sid, .dedupKey = key});
}

// A blocking hook that asks again for a request answered moments ago gets the same answer,
// through the response file named after its own request.
void PermissionBoard::repeatRecentDecision(const QString& sessionId, const QJsonObject& payload)
{
    // Decisions are looked up by a hash of tool and description, not by the card's dedupKey, so
    // whoever stores them has to use the same hash.
    const QString hash =
        PermissionDedup::hash(PermissionDedup::toolName(payload), PermissionDedup::description(payload));
    const auto& decisions = m_store.notes(sessionId).requests.permissionDecisions;
    const auto decided = decisions.constFind(hash);
    if (decided == decisions.cend() || secondsBetween(decided->at, m_clock->now()) > kRepeatDecisionSecs)
        return;
    // A failed write is only logged; the card that made this a duplicate stays pending and can
    // still be answered.
    const auto written = PermissionResponseFile::write(PermissionDedup::toolName(payload), payload, decided->decision);
    if (!written.written)
        debugLog(QStringLiteral("PERM-REPEAT-WRITE-SKIP sid=") + sessionId + QStringLiteral(" err=") + written.error);
}

void PermissionBoard::presentHookPermission(const QString& event, const QJsonObject& payload, PermissionInfo card)
{
    const QString& sid = card.sessionId;
    const auto conversation = m_host.hookConversation(sid);
    // The listed record is preferred to the payload, here and for the project details below.
    card.agentType = conversation ? conversation->agentType : HookPayloads::agentTypeFromHookPayload(payload);
    if (conversation) {
        card.project = conversation->projectName;
        card.isWorktree = conversation->isWorktree;
        card.worktreeName = conversation->worktreeName;
        card.branchName = conversation->branchName;
    } else {
        // The folder's own name comes with the placeholder's details, read off the main thread.
        card.project = ConversationReader::plainProjectPathAndName(optionalString(payload, "cwd"),
                                                                   optionalString(payload, "transcript_path"))
                           .name;
    }
    // Only a Codex request with a resolved key takes the slower path below; everything else is
    // shown at once.
    if (card.agentType != AgentType::codex || !m_store.notes(sid).requests.resolvedPermissions.contains(card.dedupKey)) {
        showHookPermission(event, payload, card);
        return;
    }
    // A request answered moments ago may be asked again before the rollout shows the answer: its
    // last write decides, read off the main thread while the session's later events wait.
    const QString rollout =
        conversation ? conversation->sessionFile : optionalString(payload, "transcript_path").value_or(QString());
    // The outer function does the file reading and uses nothing but its captured copies. What it
    // returns runs afterwards and is the part that may touch the board.
    m_host.runHoldingSession(sid, [this, event, payload, card, rollout]() -> std::function<void()> {
        const QFileInfo info(rollout);
        // An empty path or a missing file gives no time, and the request is then shown without the
        // rollout check.
        const auto modified = !rollout.isEmpty() && info.exists() ? std::optional(info.lastModified()) : std::nullopt;
        return [this, event, payload, card, modified] { presentUnlessAnswered(event, payload, card, modified); };
    });
}

void PermissionBoard::presentUnlessAnswered(const QString& event, const QJsonObject& payload,
                                            const PermissionInfo& card, const std::optional<QDateTime>& rolloutModified)
{
    const QString& sid = card.sessionId;
    // Tested a second time because the pending list may have gained the same request while the
    // file was read.
    if (isDuplicateRequest(pendingPermissions(), sid, card.dedupKey, card.tool, card.description))
        return;
    // Looked up again, as the session may have been listed or changed during the read.
    const auto conversation = m_host.hookConversation(sid);
    const QString transcript = optionalString(payload, "transcript_path").value_or(QString());
    // A session still not listed is judged by a minimal record made from its rollout. If the
    // answer is found to be in already, no card, sound or sync follows.
    if (rolloutModified && m_publisher->isAnsweredAfterRolloutWrite(
                               conversation ? *conversation : rolloutOnlyRecord(card, transcript, *rolloutModified),
                               card, QStringLiteral("pre-present"))) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-PRE-PRESENT sid=") + sid + QStringLiteral(" tool=") + card.tool);
        return;
    }
    showHookPermission(event, payload, card);
}

void PermissionBoard::showHookPermission(const QString& event, const QJsonObject& payload, PermissionInfo card)
{
    const QString& sid = card.sessionId;
    // The waiting time counts from here, not from the hook's arrival, so time spent on the rollout
    // check does not bring the first republish check nearer.
    card.receivedAt = m_clock->now();
    card.question = QStringLiteral("Allow ") + card.tool + u'?';
    card.options = PermissionOptions::yesNo();
    card.terminalProcessGroup = HookPayloads::terminalProcessGroupFromPayload(payload);
    // A payload without an id gets a fresh one, so the event sent to the mirror has an id in both
    // cases.
    card.requestId = optionalString(payload, "request_id").value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));

    m_host.playPermissionSound(sid);
    appendPendingPermission(card);
    m_cards->noteShown(sid, card.receivedAt);
    m_host.startMirrorTask([card](SessionMirror& mirror) {
        mirror.emitPermissionRequestEvent(card.sessionId, card.requestId, card.tool, card.description);
    });
    // Tool events are tested for a mismatch with the session's cards only while this set has
    // entries, so a shown card needs its key here.
    m_store.update(sid, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.insert(card.dedupKey); });
    const QString setLine = QStringLiteral("PERM-SET sid=") + traced(sid) + QStringLiteral(" tool=") +
                            traced(card.tool) + QStringLiteral(" key=") + traced(card.dedupKey);
    debugLog(setLine);
    Log::console(lcSession, "Vestibrook", setLine);

    m_resolutions->startOver(sid);
    emit requestShown(sid);

    // The records change before the sync is scheduled, because the sync is given the updated
    // record returned here.
    const ConversationInfo synced = showSessionAwaitingPermission(card, payload);
    const bool escalatedCodex =
        card.agentType == AgentType::codex && HookPayloads::isEscalatedSandboxRequest(event, payload);
    // Settling or dismissing the card cancels its deferred sync, so an escalated request that is
    // over within the second need not reach the backend.
    deferPermissionSync(synced, card, escalatedCodex ? kEscalatedCodexSyncDelaySecs : 0);
    m_executionLink->watch();
}

// Every record of the session shows the request; a session not read yet gets a placeholder.
// Returns the record the backend mirror is given.
ConversationInfo PermissionBoard::showSessionAwaitingPermission(const PermissionInfo& card, const QJsonObject& payload)
{
    QList<ConversationInfo> list = m_store.published();
    std::optional<ConversationInfo> synced;
    // Changes are made to a copy and published once. If several records share the session id, all
    // are updated and the last one is returned.
    for (ConversationInfo& record : list)
        if (record.sessionId == card.sessionId)
            synced = record = awaitingPermissionRecord(record, card.tool, card.description);
    if (synced) {
        m_store.setPublished(list);
        return *synced;
    }
    // The placeholder is put through the same change as a listed record, so both kinds show the
    // request alike.
    const ConversationInfo placeholder = awaitingPermissionRecord(
        makeHookPlaceholderConversation(card.sessionId, card.agentType, payload), card.tool, card.description);
    m_store.setPublished(list + QList<ConversationInfo>{placeholder});
    // Another record may stand for the same session, so the list is deduplicated straight after
    // the append.
    m_store.dedupePublished(QStringLiteral("permission-placeholder"));
    fillHookPlaceholderDetails(placeholder, payload);
    // Read back because deduplication may have kept a different record; the placeholder itself is
    // the fallback when none is found.
    return m_host.hookConversation(card.sessionId).value_or(placeholder);
}

// The folder and the transcript are the agent's; nothing of them is read on the main thread.
ConversationInfo PermissionBoard::makeHookPlaceholderConversation(const QString& sessionId, AgentType agent,
                                                                  const QJsonObject& payload) const
{
    const QString transcript = optionalString(payload, "transcript_path").value_or(QString());
    // Works out a provisional name and path from the payload's strings; the resolved ones follow
    // from fillHookPlaceholderDetails.
    const auto project = ConversationReader::plainProjectPathAndName(optionalString(payload, "cwd"), transcript);
    return {.projectName = project.name,
            .projectPath = project.path,
            .sessionFile = transcript,
            .sessionId = sessionId,
            .lastModified = m_clock->now(),
            .state = SessionState::active,
            .agentType = agent,
            .lastMsgType = QStringLiteral("working")};
}

void PermissionBoard::fillHookPlaceholderDetails(const ConversationInfo& placeholder, const QJsonObject& payload)
{
    // The function owns copies of both strings, since it may run after the payload and the
    // placeholder are gone.
    m_host.fillProjectDetails(placeholder.sessionId, placeholder.projectPath,
                              [cwd = optionalString(payload, "cwd"), transcript = placeholder.sessionFile] {
                                  return ConversationReader::resolveProjectPathAndName(cwd, transcript);
                              });
    // Session meta is read from a Codex rollout only, and there has to be a path to read.
    if (placeholder.agentType != AgentType::codex || placeholder.sessionFile.isEmpty())
        return;
    // Parsing happens in the background, and the result is posted back to be applied to the
    // board's list.
    runInBackgroundFor<PermissionBoard>(
        this, [sessionId = placeholder.sessionId, rollout = placeholder.sessionFile](const auto& post) {
            const auto meta = ConversationReader::parseCodexSessionMeta(rollout);
            post([sessionId, rollout, meta](PermissionBoard& board) {
                QList<ConversationInfo> list = board.m_store.published();
                // Both the session and its file must still match. If the record has gone or now
                // points to another rollout, the parsed meta is dropped.
                const auto record = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
                    return c.sessionId == sessionId && c.sessionFile == rollout;
                });
                if (record == list.end())
                    return;
                // Only gaps are filled: an originator or parent id that the record gained in the
                // meantime is kept over the parsed one.
                record->originator = record->originator ? record->originator : meta.originator;
                record->codexParentSessionId =
                    record->codexParentSessionId ? record->codexParentSessionId : meta.parentSessionId;
                board.m_store.setPublished(list);
            });
        });
}
