/*
 * Carries the answer to a permission request from the island or the phone to the agent that waits
 * for it. Both entrances meet in decide, which holds back repeats, notes the decision and sorts
 * out stale Codex requests; route then tries the Codex channels and after them the road that
 * roadFor picks. Blocking work runs on pool threads through runOffMain, and its follow-up returns
 * to the main queue, where the notes and maps are changed. An attempt ends in succeed, which keeps
 * the request blocked for a while, or in fail, which frees it at once.
 */
#include "session/PermissionDecider.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "session/ClaudeDesktopAccess.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionHookLink.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/PermissionOptions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionQueries.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "shared/PermissionDedup.h"
#include "shared/SessionIds.h"
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

namespace {

// A screen captured longer ago than this says nothing about the prompt shown now.
constexpr double kCachedScreenMaxAgeSecs = 1.0;

void logPermission(const QString& message)
{
    Log::console(lcSession, "Permission", message);
}

bool isClaude(const PermissionInfo& permission)
{
    return permission.agentType == AgentType::claude;
}

/// Whether the Codex transcript says the request is over: the turn ended or was cancelled, or
/// no pending approval of the transcript is this one. A missing transcript tells nothing.
bool transcriptShowsRequestGone(const QString& transcript, const PermissionInfo& permission)
{
    if (transcript.isEmpty() || !QFileInfo::exists(transcript))
        return false;
    const ConversationReader::CodexMessageState state = ConversationReader::parseCodexMessages(transcript);
    // Asked before the candidates are, since an approval left open in a finished or cancelled turn
    // no longer waits for anyone.
    if (state.wasCancelled || state.isDone)
        return true;
    const QList<ConversationReader::CodexPermissionPending> candidates = ConversationReader::codexPendingRequests(state);
    // none_of is true for an empty list, so a transcript without any pending approval also reports
    // the request as gone. The descriptions must be equal in full.
    return std::none_of(candidates.begin(), candidates.end(), [&](const auto& pending) {
        return ConversationReader::codexPermissionDescription(pending) == permission.description;
    });
}

/// The channels a Codex decision tries before its road, in order.
struct CodexChannel {
    // Points to a member of Roads and not to a function, so that one constant table can name roads
    // which each decider fills for itself.
    std::function<bool(const PermissionInfo&, const QString&)> PermissionDecider::Roads::*road;
    const char* sentTag;
};
// The position in this table is the `channel` index that route counts up, so moving an entry
// changes the order of the tries.
const CodexChannel kCodexChannels[] = {
    {&PermissionDecider::Roads::codexResumePTY, "PERM-LOCAL-CODEX-RESUME-PTY"},
    {&PermissionDecider::Roads::codexAppServer, "PERM-LOCAL-CODEX-APP-SERVER-SENT"},
    {&PermissionDecider::Roads::codexRemoteTUI, "PERM-LOCAL-CODEX-REMOTE-TUI-SENT"},
};

/// The request a session waits on by its transcript alone, as a card: the phone's answer takes
/// the road a press on such a card would take.
PermissionInfo transcriptRequestCard(const ConversationReader::ConversationInfo& conversation, const QString& tool,
                                     const QString& description)
{
    // The transcript's own tool and description win; the caller's fill in where the record has
    // none. lastModified serves as the arrival time, and since decide builds its request key from
    // that, a record changed later counts as a new request.
    return {.tool = conversation.permissionTool.value_or(tool),
            .description = conversation.permissionDescription.value_or(description),
            .sessionId = conversation.sessionId,
            .project = conversation.projectName,
            .receivedAt = conversation.lastModified,
            .agentType = conversation.agentType,
            .options = PermissionOptions::yesNo(),
            .dedupKey = jsonlPermissionKey(conversation)};
}

}  // namespace

// One decision on its way to the agent. The steps share it through a shared_ptr, because their
// callbacks run long after decide has returned. It is filled once in decide and only read
// afterwards, which lets a pool thread and the main thread use it without a lock.
struct PermissionDecider::Attempt {
    PermissionInfo permission;
    QString optionKey;
    QString decision;
    // The first of responseSessionIds, or the card's own id if that list is empty.
    QString sid;
    /// The dedup hash of the request's text, under which the attempt is noted for `sid`.
    QString hash;
    // The card's key joined with its arrival time. It is the key in m_requestAttempts and
    // m_expiryTimers, while the session's notes go by `hash`.
    QString requestKey;
    // Tells succeed what to clear: a card for the island and phoneCard, the session's transcript
    // request for phoneTranscript. Anything but the island also marks a keystroke request as
    // coming from the phone.
    Origin origin = Origin::island;
    // Called at the end by succeed or fail. A press that decide throttles gets its answer directly
    // and never becomes an Attempt.
    std::function<void(RemoteResult)> finished;
};

PermissionDecider::Roads PermissionDecider::Roads::standard(PermissionHookLink& link, TerminalInputInjector& injector,
                                                            std::shared_ptr<Workspace> workspace,
                                                            TtyResolver ttyResolver)
{
    VB_ASSERT(ttyResolver, return {});
    Roads roads;
    roads.ttyResolver = std::move(ttyResolver);
    // Captures the link by reference, so the link must outlive these roads and the copies made of
    // them.
    roads.claudeHook = [&link](const PermissionInfo& card, const QString& decision) { return link.deliver(card, decision); };
    // A std::function must be copyable, and deliverByChannel does copy it for the pool thread. The
    // shared_ptr lets all copies use one access object.
    roads.claudeDesktopAccess = [access = std::make_shared<ClaudeDesktopAccess>(
                                     ClaudeDesktopAccess::Dependencies::system(std::move(workspace)))](
                                    const PermissionInfo& card, const QString& decision) {
        return access->answer(card.sessionId, decision, card.tool, card.description);
    };
    roads.keystrokes = std::make_shared<KeystrokeDelivery>(KeystrokeDelivery::Dependencies::system(injector));
    roads.beep = roads.keystrokes->beep();
    // The four Codex roads are still empty at this point; whoever wants them has to fill them, and
    // unfilledRoads names those that are left.
    return roads;
}

QStringList PermissionDecider::unfilledRoads() const
{
    // A road added to Roads needs an entry here too, or its absence goes unreported.
    const std::pair<const char*, bool> roads[] = {
        {"claudeHook", bool(m_roads.claudeHook)},         {"claudeDesktopAccess", bool(m_roads.claudeDesktopAccess)},
        {"codexDesktopIPC", bool(m_roads.codexDesktopIPC)}, {"codexResumePTY", bool(m_roads.codexResumePTY)},
        {"codexAppServer", bool(m_roads.codexAppServer)},   {"codexRemoteTUI", bool(m_roads.codexRemoteTUI)},
        {"keystrokes", bool(m_roads.keystrokes)},           {"ttyResolver", bool(m_roads.ttyResolver)},
        {"beep", bool(m_roads.beep)}};
    QStringList unfilled;
    for (const auto& [name, filled] : roads)
        if (!filled)
            unfilled << QStringLiteral("PermissionDecider.") + QLatin1String(name);
    return unfilled;
}

PermissionDecider::PermissionDecider(IslandViewModel& model, Roads roads, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_model(model), m_roads(std::move(roads)), m_clock(std::move(clock))
{
}

PermissionDecider::~PermissionDecider() = default;

QStringList PermissionDecider::responseSessionIds(const PermissionInfo& permission)
{
    // The full id goes in first, because decide takes the first entry as the session id of the
    // attempt. Empty ids and repeats are dropped at the end, so a session whose short form equals
    // its full id yields one entry.
    QStringList ids{permission.sessionId};
    if (permission.agentType == AgentType::codex)
        ids << SessionIds::compactSessionId(permission.sessionId);
    ids << SessionIds::shortSessionId(permission.sessionId);
    ids.removeAll(QString());
    ids.removeDuplicates();
    return ids;
}

void PermissionDecider::submit(const PermissionInfo& permission, const QString& optionKey,
                               std::function<void()> finished)
{
    // The island learns that the attempt has ended but not how, as the result is dropped here.
    // `finished` is called without a check, so it must not be empty.
    decide(permission, optionKey, PermissionOptions::decisionForOption(permission, optionKey), Origin::island,
           [finished = std::move(finished)](RemoteResult) { finished(); });
}

void PermissionDecider::submitRemote(const QString& sessionId, const QString& tool, const QString& description,
                                     const QString& decision, std::function<void(RemoteResult)> done)
{
    const QStringList keys = SessionQueries::sessionKeyCandidates(sessionId);
    const auto index = m_model.conversationIndexForSession(sessionId);
    // Points into the published list and is used only for the next two values. The callback below
    // gets copies of these, as the list may have changed by the time it runs.
    const ConversationInfo* conversation = index ? &m_model.sessionStore().published().at(*index) : nullptr;
    const QString effectiveId = conversation ? conversation->sessionId : sessionId;
    const QString rollout =
        conversation && conversation->agentType == AgentType::codex ? conversation->sessionFile : QString();
    // Wraps `done` for each way out of this method: a refresh comes first, then the Codex
    // rechecks, then the answer to the phone. It does not look at the result, so the rechecks are
    // scheduled after a failure as well.
    auto finish = [this, effectiveId, rollout, decision, done = std::move(done)](RemoteResult result) {
        m_model.refresh(false);
        // The path is empty unless the session is a known Codex one, so other agents get no
        // rechecks.
        if (CodexPermissionChecks* checks = m_model.codexChecks().get(); checks && !rollout.isEmpty())
            checks->scheduleCodexPostDecisionRechecks(effectiveId, rollout,
                                                      QStringLiteral("remote-permission-") + decision);
        done(result);
    };
    const QList<PermissionInfo>& cards = m_model.permissionBoard().cards().rows();
    // A card on the board comes first, because answering it also dismisses it.
    if (const auto target = chooseRemoteDecisionTarget(cards, keys, tool, description)) {
        decide(*target, PermissionOptions::optionForDecision(*target, decision), decision, Origin::phoneCard,
               std::move(finish));
        return;
    }
    // Reached when no card was chosen, even if the session has some. A row must both belong to the
    // session and be waiting on a permission.
    const auto waiting = std::find_if(m_model.sessionStore().published().begin(), m_model.sessionStore().published().end(), [&](const auto& c) {
        return keys.contains(c.sessionId) && c.state == ConversationReader::SessionState::permission;
    });
    if (waiting != m_model.sessionStore().published().end()) {
        const PermissionInfo request = transcriptRequestCard(*waiting, tool, description);
        decide(request, PermissionOptions::optionForDecision(request, decision), decision, Origin::phoneTranscript,
               std::move(finish));
        return;
    }
    // With a card of the session left, the request may still wait: the phone may answer again.
    const bool sessionHasCards = std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return keys.contains(card.sessionId);
    });
    logPermission(QStringLiteral("remote decision reached no request sid=%1 tool=%2 decision=%3%4")
                      .arg(sessionId, tool, decision,
                           sessionHasCards ? QStringLiteral(" (the session's cards do not single one out)")
                                           : QString()));
    finish(sessionHasCards ? RemoteResult::failed : RemoteResult::notPending);
}

void PermissionDecider::decide(const PermissionInfo& permission, const QString& optionKey, const QString& decision,
                               Origin origin, std::function<void(RemoteResult)> finished)
{
    logPermission(QStringLiteral("Sending key '%1' for tool=%2 session=%3")
                      .arg(optionKey, permission.tool, permission.sessionId));
    const QStringList ids = responseSessionIds(permission);
    const QString sid = ids.value(0, permission.sessionId);
    debugLog(QStringLiteral("PERM-LOCAL-DECISION sid=") + sid + QStringLiteral(" decision=") + decision +
             QStringLiteral(" agent=") + ConversationReader::AgentTypes::rawValue(permission.agentType));
    const QString hash = PermissionDedup::hash(permission.tool, permission.description);
    // The request, not its text: a second request of the same command is answered on its own,
    // while a second press on one card is not sent again.
    const QString requestKey = permission.permissionKey() + u'@' + QString::number(permission.receivedAt.toMSecsSinceEpoch());
    const QDateTime now = m_clock->now();
    // A second press less than attemptWindow after the first ends here with `failed`. That happens
    // before any note is written, so the first attempt's notes stay as they are.
    if (const auto last = m_requestAttempts.constFind(requestKey);
        last != m_requestAttempts.cend() && last->secsTo(now) < attemptWindow.count()) {
        logPermission(QStringLiteral("throttling duplicate local decision sid=%1 dedup=%2").arg(sid, hash));
        finished(RemoteResult::failed);
        return;
    }
    m_requestAttempts.insert(requestKey, now);
    SessionStore& store = m_model.sessionStore();
    // The attempt is noted under one id, but the decision under each form of the id, so a later
    // lookup by the short or compact form finds it too. Both go by the text's hash, so two
    // requests of the same command share an entry.
    store.update(sid, [&](SessionNotes& notes) { notes.decisions.attempts.insert(hash, now); });
    for (const QString& id : ids)
        store.update(id, [&](SessionNotes& notes) { notes.decisions.taken.insert(hash, {decision, now}); });
    auto attempt = std::make_shared<Attempt>(
        Attempt{permission, optionKey, decision, sid, hash, requestKey, origin, std::move(finished)});
    // Three answers are possible: true drops the request, false sends the decision on, and no
    // value leaves the question to the transcript.
    const std::optional<bool> stale = isStaleCodexPermissionDecision(permission);
    if (stale.value_or(false)) {
        skipStale(*attempt);
        return;
    }
    if (stale) {
        route(attempt);
        return;
    }
    // The path is taken from the store here, before the work moves to a pool thread. For an
    // unknown session it is empty, which transcriptShowsRequestGone reads as "not gone", so the
    // decision is still sent.
    const auto index = m_model.conversationIndexForSession(permission.sessionId);
    const QString transcript = index ? m_model.sessionStore().published().at(*index).sessionFile : QString();
    runOffMain([transcript, permission] { return transcriptShowsRequestGone(transcript, permission); },
               [this, attempt](bool gone) { gone ? skipStale(*attempt) : route(attempt); });
}

void PermissionDecider::skipStale(const Attempt& attempt)
{
    // Nothing is sent to the agent, yet the attempt goes through succeed, because that is where
    // the card is dismissed and the attempt's entries get their expiry timer.
    logPermission(
        QStringLiteral("skipping stale Codex permission decision sid=%1 dedup=%2").arg(attempt.sid, attempt.hash));
    // The card goes; the phone learns that its answer found nothing left to answer.
    succeed(attempt, RemoteResult::notPending);
}

PermissionDecider::Road PermissionDecider::roadFor(const PermissionInfo& permission) const
{
    // A Claude request never goes by keystrokes. Desktop access takes it only for its own tool and
    // when that road is filled; otherwise it falls to the hook.
    if (isClaude(permission))
        return permission.tool == QLatin1String(ClaudeDesktopAccess::kAccessTool) && m_roads.claudeDesktopAccess
                   ? Road::claudeDesktopAccess
                   : Road::claudeHook;
    // With the IPC road filled, a terminal session is typed into first and keeps IPC as its second
    // try, while a desktop session uses IPC alone. Without that road, Codex goes by keystrokes
    // like the remaining agents.
    if (permission.agentType == AgentType::codex && m_roads.codexDesktopIPC)
        return isCodexTerminalPermission(permission) ? Road::codexKeystrokesThenIPC : Road::codexDesktopIPC;
    return Road::keystrokes;
}

bool PermissionDecider::isCodexTerminalPermission(const PermissionInfo& permission) const
{
    if (permission.agentType != AgentType::codex)
        return false;
    const auto index = m_model.conversationIndexForSession(permission.sessionId);
    // An unknown session, or one without an originator, counts as a terminal.
    if (!index || !m_model.sessionStore().published().at(*index).originator)
        return true;
    QString originator = m_model.sessionStore().published().at(*index).originator->trimmed().toLower();
    // Brings the spellings together: "Codex Desktop", "codex_desktop" and "codex-desktop" all
    // become "codexdesktop" and so are no terminal.
    originator.remove(u' ').remove(u'_').remove(u'-');
    return originator != QLatin1String("codexdesktop") && originator != QLatin1String("codexvscode");
}

std::optional<bool> PermissionDecider::isStaleCodexPermissionDecision(const PermissionInfo& permission) const
{
    if (permission.agentType != AgentType::codex)
        return false;
    // The comparison turns "unknown" into false, as an optional without a value is not equal to
    // false. Only a screen that clearly lacks the prompt makes the request stale; an unclear one
    // lets the decision go out without a look at the transcript.
    if (isCodexApprovalTool(permission.tool, permission.description) && isCodexTerminalPermission(permission))
        return verifyCodexPromptBeforeInjection(permission) == false;
    // Bash requests that were not judged above rely on the session's screen state. Without Codex
    // checks there is no state, and the request counts as still open.
    if (permission.tool == QLatin1String("Bash")) {
        CodexPermissionChecks* checks = m_model.codexChecks().get();
        const auto state = checks ? checks->codexScreenStateForSession(
                                        permission.sessionId, normalizedPermissionCommand(permission.description))
                                  : std::nullopt;
        return state == false;
    }
    // Only Codex requests that get this far have their transcript read by decide.
    return std::nullopt;
}

// Reads only a screen captured moments ago: no capture runs on the main thread.
std::optional<bool> PermissionDecider::verifyCodexPromptBeforeInjection(const PermissionInfo& permission) const
{
    const QString& sid = permission.sessionId;
    const QString tail = QStringLiteral(" sid=") + sid + QStringLiteral(" tool=") + permission.tool;
    const auto snapshot = m_model.sessionStore().notes(sid).terminal.codexScreen;
    // The limit is in seconds and msecsTo gives milliseconds: a capture 1000 ms old is still used,
    // one of 1001 ms is not.
    if (!snapshot || snapshot->capturedAt.msecsTo(m_clock->now()) > kCachedScreenMaxAgeSecs * 1000) {
        debugLog(QStringLiteral("PERM-LOCAL-CODEX-SCREEN-DEFER-MAIN") + tail);
        return std::nullopt;
    }
    const auto index = m_model.conversationIndexForSession(sid);
    const std::optional<QString> cwd =
        index ? std::optional(m_model.sessionStore().published().at(*index).projectPath) : std::nullopt;
    const auto prompts = ConversationReader::detectCodexScreenApproval(snapshot->screenText, sid, cwd);
    // Prompts recognized on the screen settle the matter. One match means that the request still
    // waits; if all belong to other requests, this one is gone, and a key typed now would answer
    // the wrong prompt.
    if (!prompts.isEmpty()) {
        if (std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
                return ConversationReader::codexScreenApprovalMatches(prompt, permission.tool, permission.description);
            }))
            return true;
        debugLog(QStringLiteral("PERM-LOCAL-CODEX-SCREEN-MISMATCH") + tail);
        return false;
    }
    // No prompt could be read out, so the raw text decides. Text that does not look like an
    // approval prompt means the request is gone; text that does leaves the answer open, since it
    // cannot be tied to a request.
    if (!isCodexApprovalPromptText(snapshot->screenText)) {
        debugLog(QStringLiteral("PERM-LOCAL-CODEX-SCREEN-NOT-PENDING") + tail);
        return false;
    }
    debugLog(QStringLiteral("PERM-LOCAL-CODEX-SCREEN-UNKNOWN") + tail);
    return std::nullopt;
}

void PermissionDecider::route(const std::shared_ptr<Attempt>& attempt, std::size_t channel)
{
    // Each call handles one channel, and the next index carries the walk on. With only
    // codexAppServer filled, index 0 is passed over, 1 is tried, and if it fails, 2 is passed over
    // and 3 ends the table, so the road comes next. Other agents go to their road at once.
    if (attempt->permission.agentType != AgentType::codex || channel >= std::size(kCodexChannels)) {
        routeByRoad(attempt);
        return;
    }
    const CodexChannel& next = kCodexChannels[channel];
    if (!(m_roads.*next.road)) {
        route(attempt, channel + 1);
        return;
    }
    // A failed channel does not end the attempt: the callback resumes the walk one place further
    // on.
    deliverByChannel(attempt, m_roads.*next.road, next.sentTag, [this, attempt, channel] { route(attempt, channel + 1); });
}

void PermissionDecider::routeByRoad(const std::shared_ptr<Attempt>& attempt)
{
    switch (roadFor(attempt->permission)) {
    case Road::claudeDesktopAccess:
        deliverByChannel(attempt, m_roads.claudeDesktopAccess, "PERM-LOCAL-CLAUDE-DESKTOP-ACCESS-SENT");
        return;
    // The hook is called right here on the calling thread, unlike the channels, so it must not
    // block.
    case Road::claudeHook:
        // Only a hook that waits for this very card can take the answer; with none the card stays.
        if (m_roads.claudeHook && m_roads.claudeHook(attempt->permission, attempt->decision)) {
            logPermission(QStringLiteral("Claude sid=%1 -- hook handles decision, skipping keystroke").arg(attempt->sid));
            succeed(*attempt);
        } else {
            logPermission(QStringLiteral("Claude sid=%1 -- no waiting hook takes the decision").arg(attempt->sid));
            debugLog(QStringLiteral("PERM-LOCAL-NO-WAITING-HOOK sid=") + attempt->sid);
            fail(*attempt);
        }
        return;
    case Road::codexDesktopIPC:
        deliverByChannel(attempt, m_roads.codexDesktopIPC, "PERM-LOCAL-CODEX-DESKTOP-IPC-SENT");
        return;
    // Passing true keeps IPC in reserve: if typing fails, fallBackFromCodexKeystrokes takes over
    // before the attempt is given up.
    case Road::codexKeystrokesThenIPC:
        deliverByKeystrokes(attempt, true);
        return;
    case Road::keystrokes:
        deliverByKeystrokes(attempt, false);
        return;
    }
}

void PermissionDecider::deliverByChannel(const std::shared_ptr<Attempt>& attempt,
                                         const std::function<bool(const PermissionInfo&, const QString&)>& channel,
                                         const char* sentTag, std::function<void()> otherwise)
{
    // The channel runs on a pool thread with its own copy of the function, so it must not touch
    // the model or the session store.
    runOffMain([channel, attempt] { return channel(attempt->permission, attempt->decision); },
               [this, attempt, tag = QString::fromLatin1(sentTag), otherwise = std::move(otherwise)](bool sent) {
                   if (!sent) {
                       // Without an `otherwise` this was the last try, so the attempt fails and
                       // can be made again. With one, the attempt stays open and the next step
                       // takes over.
                       otherwise ? otherwise() : fail(*attempt);
                       return;
                   }
                   debugLog(tag + QStringLiteral(" sid=") + attempt->sid + QStringLiteral(" decision=") + attempt->decision);
                   succeed(*attempt);
               });
}

void PermissionDecider::deliverByKeystrokes(const std::shared_ptr<Attempt>& attempt, bool thenIPC)
{
    const PermissionInfo& permission = attempt->permission;
    const auto index = m_model.conversationIndexForSession(permission.sessionId);
    // All that the delivery needs from the store is copied into the request here, on the main
    // thread, because deliver runs on a pool thread.
    KeystrokeDelivery::Request request;
    request.permission = permission;
    request.decision = attempt->decision;
    request.keystrokes = decisionKeystrokes(permission, attempt->optionKey, attempt->decision);
    if (const auto tty = m_model.sessionStore().notes(permission.sessionId).terminal.tty)
        request.knownTTY = *tty;
    request.verifyOnScreen = permission.agentType == AgentType::codex;
    if (index)
        request.projectPath = m_model.sessionStore().published().at(*index).projectPath;
    request.expectedCommand = normalizedPermissionCommand(permission.description);
    // While IPC is still to come, a failure here is not final, so the beep is left to
    // fallBackFromCodexKeystrokes.
    request.beepOnFailure = !thenIPC;
    // True if an earlier attempt on this card typed keys but did not succeed, so the delivery
    // knows that this is not the first typing.
    request.typedBefore = m_typedCards.contains(permission.permissionKey());
    request.fromPhone = attempt->origin != Origin::island;
    request.ttyResolver = m_roads.ttyResolver;
    request.conversations = m_model.sessionStore().published();
    // runOffMain hands back a mere bool, so the rest of the result travels in this shared object.
    // The pool thread has finished writing before the follow-up that reads it is posted.
    auto outcome = std::make_shared<KeystrokeDelivery::Outcome>();
    runOffMain(
        [delivery = m_roads.keystrokes, request, outcome] {
            if (delivery)
                *outcome = delivery->deliver(request);
            return outcome->delivered;
        },
        [this, attempt, outcome, thenIPC, knownTTY = request.knownTTY](bool delivered) {
            // Applied whether or not the delivery worked, since a failed one may have typed keys
            // or captured a screen too. It has to come before succeed, which removes the typed
            // mark that this call may set.
            applyKeystrokeOutcome(*attempt, *outcome);
            if (delivered) {
                if (thenIPC)
                    debugLog(QStringLiteral("PERM-LOCAL-CODEX-DISMISS-SENT sid=") + attempt->sid +
                             QStringLiteral(" decision=") + attempt->decision);
                succeed(*attempt);
            } else if (thenIPC) {
                fallBackFromCodexKeystrokes(attempt, knownTTY);
            } else {
                fail(*attempt);
            }
        });
}

void PermissionDecider::fallBackFromCodexKeystrokes(const std::shared_ptr<Attempt>& attempt,
                                                    const std::optional<QString>& knownTTY)
{
    // The IPC road is called without a check for an empty function. That holds because roadFor
    // picks the keystrokes-then-IPC road only when it is filled.
    runOffMain([channel = m_roads.codexDesktopIPC, attempt] { return channel(attempt->permission, attempt->decision); },
               [this, attempt, knownTTY](bool sent) {
                   if (sent) {
                       debugLog(QStringLiteral("PERM-LOCAL-CODEX-DESKTOP-IPC-SENT sid=") + attempt->sid +
                                QStringLiteral(" decision=") + attempt->decision);
                       succeed(*attempt);
                       return;
                   }
                   // Neither way reported success, but the typed keys may have arrived all the
                   // same. If the requested command is already running, the prompt must have been
                   // answered, and the attempt counts as successful.
                   runOffMain(
                       [attempt, knownTTY, resolver = m_roads.ttyResolver] {
                           // The resolver is asked only when no terminal is known or its name is
                           // empty. It runs on the pool thread here.
                           QString tty = knownTTY.value_or(QString());
                           if (tty.isEmpty() && resolver)
                               tty = resolver(attempt->permission.sessionId).value_or(QString());
                           return PermissionExecution::isPermissionCommandRunning(tty, attempt->permission.description);
                       },
                       [this, attempt](bool running) {
                           if (running) {
                               debugLog(QStringLiteral("PERM-LOCAL-CODEX-DISMISS-EXECUTING sid=") + attempt->sid +
                                        QStringLiteral(" decision=") + attempt->decision);
                               succeed(*attempt);
                               return;
                           }
                           // Makes up for the beep that the keystroke request held back, now that
                           // the second try has failed as well.
                           if (m_roads.beep)
                               m_roads.beep();
                           fail(*attempt);
                       });
               });
}

void PermissionDecider::applyKeystrokeOutcome(const Attempt& attempt, const KeystrokeDelivery::Outcome& outcome)
{
    // The trace lines were gathered during the delivery on the pool thread and reach the log only
    // here.
    for (const QString& line : outcome.traceLines)
        debugLog(line);
    if (outcome.typed)
        m_typedCards.insert(attempt.permission.permissionKey());
    // A delivery that captured no screen leaves the session's last known one in place.
    if (!outcome.screen)
        return;
    const auto& [tty, snapshot] = *outcome.screen;
    m_model.terminalBindings().noteScreen(attempt.permission.sessionId, {tty, snapshot.text, snapshot.capturedAt});
}

// The phone hears of the decision only once it took: a failed one leaves the request open.
void PermissionDecider::succeed(const Attempt& attempt, RemoteResult result)
{
    // The event names the request as its "permission_request" event did, so the phone pairs them.
    const PermissionInfo& card = attempt.permission;
    m_model.startMirrorTask([sid = card.sessionId, requestId = card.requestId.isEmpty() ? card.dedupKey : card.requestId,
                             decision = attempt.decision](SessionMirror& mirror) {
        mirror.emitPermissionResolvedEvent(sid, requestId, decision);
    });
    // A request known by its transcript alone has no card to dismiss. An allow clears it for the
    // session; after any other decision the board is left as it is.
    if (attempt.origin != Origin::phoneTranscript)
        m_model.permissionBoard().dismissals().dismiss(attempt.permission, attempt.decision);
    else if (attempt.decision.toLower() == QLatin1String("allow"))
        m_model.permissionBoard().dismissals().clearAllowedTranscriptPermission(attempt.permission.sessionId);
    // The answer has taken, so a later request with the same key starts without the typed mark.
    m_typedCards.remove(attempt.permission.permissionKey());
    const QString requestKey = attempt.requestKey;
    // The entries stay after a success, so that a second press is throttled and not sent again.
    // The throttle counts from the press noted in decide, whereas this timer starts now and merely
    // clears the entries away.
    m_expiryTimers.insert(
        requestKey,
        m_clock->startTimer(attemptWindow, false, [this, requestKey, sid = attempt.sid, hash = attempt.hash] {
            m_requestAttempts.remove(requestKey);
            m_model.sessionStore().update(sid,
                                          [&](SessionNotes& notes) { notes.decisions.attempts.remove(hash); });
            // Comes last, because dropping the timer may also end this callback and the values it
            // holds.
            m_expiryTimers.remove(requestKey);
        }));
    // Called after the notes and the card are settled, so the receiver finds the new state in
    // place.
    attempt.finished(result);
}

// Takes the request off the record at once, so the next press is not throttled. The card stays,
// the mirror gets no event, and a typed mark remains for the next attempt to see.
void PermissionDecider::fail(const Attempt& attempt)
{
    m_requestAttempts.remove(attempt.requestKey);
    m_model.sessionStore().update(attempt.sid,
                                  [&](SessionNotes& notes) { notes.decisions.attempts.remove(attempt.hash); });
    attempt.finished(RemoteResult::failed);
}

// Runs `work` on the global thread pool and then `then` on the main queue with its answer. The
// guard covers `then` alone: if the decider is gone by that time, the follow-up is dropped and the
// attempt's `finished` is not called. `work` has no such guard, so it must capture what it needs
// and never use `this`.
void PermissionDecider::runOffMain(std::function<bool()> work, std::function<void(bool)> then)
{
    QThreadPool::globalInstance()->start([self = QPointer(this), work = std::move(work), then = std::move(then)] {
        const bool answer = work();
        MainQueue::post([self, then, answer] {
            if (self)
                then(answer);
        });
    });
}
