/*
 * Brings permission cards in line with what the transcripts of a refresh say, and carries out the
 * last steps of the merge. Requests of agents other than Claude are keyed, passed through the
 * gates and compared with recent answers before a card is raised; Claude records are looked at
 * only for desktop access. Afterwards, cards that a transcript no longer lists are withdrawn. The
 * closing steps then link cleared sessions, queue the backend sync and drop outdated notes.
 */
#include "session/RefreshMerge.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/AgentStatusTable.h"
#include "session/ClearedSessionLinks.h"
#include "session/ConversationRecords.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/RefreshCoordinator.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using namespace MergePredicates;

namespace {

using SessionInternal::kStalePermissionSecs;

}  // namespace

void IslandViewModelPrivate::applyTranscriptPermissions(MergePass& pass)
{
    if (!pass.snapshot.conversations.isEmpty()) {
        // Reads the snapshot and not the working records, because the phases may have rewritten a
        // record's state and the question here is what the transcript itself says.
        for (const ConversationInfo& record : pass.snapshot.conversations) {
            if (record.agentType == AgentType::claude)
                continue;
            if (record.state != SessionState::permission) {
                // The transcript has moved past its request, so requests that came from it are
                // ended and no card is considered.
                m_permissions->endTranscriptRequests(record, pass.now);
                continue;
            }
            const QDateTime now = m_clock->now();
            const QString tool = record.permissionTool.value_or(QStringLiteral("Bash"));
            const QString description = record.permissionDescription.value_or(QString());
            // The normalised command is worked out for Codex only; it stays empty for other
            // agents.
            const QString command = record.agentType == AgentType::codex ? normalizedPermissionCommand(description)
                                                                         : QString();
            const QString trimmed = description.trimmed();
            // Two keys are kept, with and without the request id, so that an answer recorded under
            // either form is recognised later. transcriptMayCreate is false only when all three
            // hold: a Codex record, not from a desktop source, with a tool that needs approval.
            TranscriptPermission permission{
                .record = record, .tool = tool, .description = description,
                .dedupKey = toolInputKey(tool, descriptionRequestIdInput(description, record.permissionRequestId)),
                .keyWithoutRequestId = toolInputKey(tool, descriptionRequestIdInput(description, std::nullopt)),
                .transcriptMayCreate = !(record.agentType == AgentType::codex &&
                                         !isDesktopPermissionSource(record.originator) &&
                                         isCodexApprovalTool(tool, description)),
                .age = secondsBetween(record.lastModified, now), .command = command,
                .screenState = m_permissions->codexTranscriptScreenState(record, command),
                .prefix = TextUtil::firstCharacters(trimmed, 40), .trimmedDescription = trimmed,
                .alreadyPresent = false, .matchingCards = {}, .now = now};
            // A card counts as present on an exact key match or when its text is similar enough,
            // which catches the same request worded slightly differently by another source.
            permission.alreadyPresent =
                containsSessionPermissionKey(m_permissions->pendingPermissions(), record.sessionId, permission.dedupKey) ||
                hasSimilarSessionPermission(m_permissions->pendingPermissions(), record.sessionId, tool, permission.prefix, trimmed);
            // withoutPermissions drops the cards its predicate accepts, so the negated match
            // leaves exactly the matching ones.
            permission.matchingCards = withoutPermissions(
                m_permissions->pendingPermissions(),
                [m = matchingSessionPermissions(record.sessionId, permission.dedupKey, tool, description)](
                    const PermissionInfo& card) { return !m(card); });
            if (!passesCodexGates(pass, permission))
                continue;
            const QString sid = record.sessionId;
            // How long an answered request stays quiet, in seconds. One answered 30 seconds ago is
            // still skipped for Codex (60) but is considered again for another agent (15).
            const double window = permission.isCodex() ? 60.0 : 15.0;
            if (m_permissions->wasPermissionRecentlyResolved(sid, permission.dedupKey, window) ||
                m_permissions->wasPermissionRecentlyResolved(sid, permission.keyWithoutRequestId, window)) {
                // The transcript still shows a request that was already answered. The session goes
                // back to active only when no other card of its own is waiting; otherwise that
                // card keeps it in the permission state.
                if (!containsPermissionForSession(m_permissions->pendingPermissions(), sid))
                    m_store->editPublished(sid, [](ConversationInfo& c) {
                        if (c.state == SessionState::permission) {
                            c = withMergeResets(c);
                            c.state = SessionState::active;
                        }
                    });
                continue;
            }
            // Only the card depends on this test. The conversation is marked as waiting below in
            // either case, so a card raised earlier by a hook also has a matching record.
            if (!permission.alreadyPresent)
                createTranscriptPermissionCard(permission);
            markConversationPermission(sid, record.permissionTool, record.permissionDescription,
                                       record.permissionRequestId);
        }
        applyDesktopAccessRequests(pass);
    }
    resolveUnlistedCodexPermissions(pass);
}

bool IslandViewModelPrivate::passesCodexGates(MergePass& pass, const TranscriptPermission& p)
{
    const QString sid = p.sessionId();
    const QString firstSeenKey = codexFirstSeenKey(sid, p.dedupKey, p.record.lastModified);
    // Filled in by the seenForSecs callback; it stays 0 when the gate decides without asking for
    // it.
    double seenFor = 0;
    // The facts are callbacks, so the gate looks up only what it needs. One of them has an effect:
    // seenForSecs records the first sighting, so the waiting time starts with the first gate that
    // asks.
    const MergePhases::TranscriptGateFacts facts{
        .resolvedAfterUpdate =
            [&] {
                return m_permissions->wasPermissionResolvedSince(sid, p.dedupKey, p.record.lastModified, 1.0) ||
                       m_permissions->wasPermissionResolvedSince(sid, p.keyWithoutRequestId, p.record.lastModified,
                                                                 1.0);
            },
        .escalatedToolStart =
            [&] {
                // Without the Codex checks this is simply false. Both key forms are tried, as the
                // tool start may have been seen without a request id.
                return m_codexChecks && (m_codexChecks->hasRecentCodexEscalatedToolStart(sid, p.dedupKey, 120.0) ||
                                         m_codexChecks->hasRecentCodexEscalatedToolStart(sid, p.keyWithoutRequestId,
                                                                                         120.0));
            },
        .seenForSecs =
            [&] {
                // The first sighting gives 0 seconds; when the same request is seen again 3
                // seconds later, the stored time gives 3.
                seenFor = secondsBetween(m_store->noteCodexFirstSighting(sid, firstSeenKey, p.now), p.now);
                return seenFor;
            }};
    const MergePhases::TranscriptGate gate = MergePhases::transcriptPermissionGate(p, kStalePermissionSecs, facts);
    // Called for every outcome, a pass included, and after the gate because seenFor has its value
    // only then.
    m_permissions->settleTranscriptGate(p, gate, firstSeenKey, seenFor, pass.snapshot.processes.get());
    return gate == MergePhases::TranscriptGate::pass;
}

void IslandViewModelPrivate::createTranscriptPermissionCard(const TranscriptPermission& p)
{
    // A record that names no tool reads "Allow Bash?", since the caller has already put in that
    // default.
    const PermissionInfo card = transcriptPermissionCard(p.record, p.tool, p.description,
                                                         QStringLiteral("Allow ") + p.tool + u'?', p.dedupKey,
                                                         m_clock->now());
    m_permissions->raisePermissionCard(p.record, card, p.isCodex() ? 1.0 : 0.0);
}

void IslandViewModelPrivate::applyDesktopAccessRequests(MergePass& pass)
{
    // Runs after the loop over the other agents, which skips Claude, so each record is handled by
    // one of the two.
    for (const ConversationInfo& record : pass.snapshot.conversations) {
        if (record.agentType != AgentType::claude)
            continue;
        if (!m_permissions->settleDesktopAccessRequest(record))
            continue;
        // A turn that asks for access has not ended, whatever a stop said of it.
        m_stops->forget(record.sessionId);
        // Ends the pending done turn before the card is raised, so the session is not announced as
        // finished while it waits for access.
        m_doneTurnGate->cancelTurn(record.sessionId);
        m_permissions->raiseDesktopAccessCard(record);
    }
}

void IslandViewModelPrivate::resolveUnlistedCodexPermissions(MergePass& pass)
{
    for (auto it = pass.jsonlKeys.cbegin(); it != pass.jsonlKeys.cend(); ++it) {
        const QString& sid = it.key();
        // Withdraws the session's cards whose keys are not in the transcript's set.
        // settleShownPermission does the same before the merge, but only for sessions whose card
        // is shown; this pass goes through all sessions with transcript keys.
        const QList<PermissionInfo> removed =
            m_permissions->withdrawUnlistedCodexPermissions(sid, *it, QStringLiteral("jsonl-partial-resolved"));
        if (removed.isEmpty())
            continue;
        // When no listed key remains to be kept, the session's permission state is cleared as
        // well; otherwise the requests still listed hold it.
        if (!m_permissions->keepListedRequestKeys(sid, *it))
            m_permissions->clearSessionPermissionState(sid);
        debugLog(QStringLiteral("PERM-JSONL-PARTIAL-RESOLVED sid=") + sid + QStringLiteral(" removed=") +
                 QString::number(removed.size()));
    }
}

void IslandViewModelPrivate::runClosingSteps(MergePass& pass)
{
    if (m_codexChecks)
        m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("refresh"));
    // Only the first conversation's reply is used, and the emptiness test is needed because
    // constFirst requires an element.
    if (!pass.snapshot.conversations.isEmpty())
        if (const auto& reply = pass.snapshot.conversations.constFirst().lastAssistantMessage)
            m_agentStatus->setRunningAgentsResponse(*reply);
    m_clearedSessions->linkSuccessors();
    // Read alongside the rest of the start-up list, the history would parse every transcript
    // twice at once; after it, the history reads what the refresh already parsed.
    if (!m_refresh->isMergingNewestList())
        backfillRecentProjectHistory();
    // A session whose done state is still being verified is left out, so the backend does not hear
    // of an end that may be taken back.
    QList<ConversationInfo> toSync;
    for (const ConversationInfo& c : m_store->published())
        if (!m_store->notes(c.sessionId).done.verificationPending)
            toSync.append(c);
    startMirrorTask([toSync](SessionMirror& mirror) { mirror.syncSessions(toSync); });
    // Comes after the sync list was built, so a session whose verification lapses here is not part
    // of this sync.
    m_doneTurnGate->lapseStaleVerifications(pass.now);
    QSet<QString> published;
    for (const ConversationInfo& c : m_store->published())
        published.insert(c.sessionId);
    // Only the compaction time is dropped for sessions that are not published; their other notes
    // stay.
    m_store->sweep([&](const QString& sid, SessionNotes& notes) {
        if (!published.contains(sid))
            notes.compactedAt.reset();
    });
}
