/*
 * Decides which finished turns become done cards and keeps the per-session notes in `SessionStore`
 * that stop a turn from being shown twice. A turn passes the tests of `showHighlight`, which
 * presents it directly or hands it to `m_verification`; the signals of that object lead back to
 * `presentHighlight`, and what survives there is put on `DoneCardQueue`. Two pairs of notes guard
 * against repeats: `cardShown` with `notifiedMessage` in `showHighlight`, and
 * `recentlyPresentedMessage` with `notifiedTurn` in `presentHighlight`. Where a caller notes an
 * answer, it does so before it calls either one. The session just finished is tracked apart from
 * the cards, in `m_justDone` with its own timer.
 */
#include "session/DoneTurnGate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "services/SettingsManager.h"
#include "session/ConversationRecords.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/KeyedTimers.h"
#include "session/LifecycleSteps.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

using SessionInternal::secondsBetween;

namespace {

using Log::boolText;
using SessionInternal::kDoneStaleSecs;
using SessionInternal::trimmedText;

constexpr double kDoneCardSecs = 5.0;
// How long an answer stays noted as recently presented; when the window ends, `cardShown` is
// cleared too.
constexpr double kRecentlyPresentedSecs = 60.0;
/// A pending verification lapses once its completed session stands this long unchanged.
constexpr double kVerificationLapseSecs = 5.0;
constexpr qsizetype kLoggedAnswerChars = 30;

/// The turn shown with its tool line while its answer is still being read.
ConversationInfo placeholderCard(const ConversationInfo& reported)
{
    // The answer is removed even when the turn has one: a queued card with a blank answer is how
    // `doneTurnFingerprint` recognises a placeholder and lets the real card of the same turn
    // follow it. The request fields go because the copy may stem from a record that was still
    // waiting on one.
    ConversationInfo c = reported;
    c.lastAssistantMessage.reset();
    c.state = SessionState::completed;
    c.lastMsgType = QStringLiteral("done");
    c.lastEntryIsUser = false;
    c.permissionTool.reset();
    c.permissionDescription.reset();
    c.permissionRequestId.reset();
    c.isProgrammaticallySpawned = false;
    return c;
}

// Compares the optionals themselves, so an unset answer matches only an unset one. A queued
// placeholder therefore blocks a second placeholder of its session, but not the card that brings
// the answer "Done".
bool queuesCardWithAnswer(const QList<ConversationInfo>& queue, const QString& sessionId,
                          const std::optional<QString>& answer)
{
    return std::any_of(queue.begin(), queue.end(), [&](const ConversationInfo& c) {
        return c.sessionId == sessionId && c.lastAssistantMessage == answer;
    });
}

}  // namespace

// `m_verification` is built from the member `m_clock`, since the parameter has been moved from by
// then. That relies on `m_clock` being declared before `m_verification` in the class.
DoneTurnGate::DoneTurnGate(std::shared_ptr<Clock> clock, SessionStore& store, DoneCardQueue& cards,
                           DisplayState& display, DoneTurnHost& host, DoneTurnReads reads, QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_cards(cards),
      m_display(display),
      m_host(host),
      m_verification(m_clock, store, host, std::move(reads))
{
    connect(&m_verification, &DoneTurnVerification::verified, this, &DoneTurnGate::presentVerifiedDone);
    connect(&m_verification, &DoneTurnVerification::noNewPrompt, this, &DoneTurnGate::presentHighlight);
    // Giving up ends only the pending mark; `cardShown` and `notifiedMessage` stay as they were,
    // so they still count in the duplicate test of `showHighlight`.
    connect(&m_verification, &DoneTurnVerification::gaveUp, this,
            [this](const QString& sessionId) { m_store.reset(sessionId, &DoneCardNotes::verificationPending); });
    connect(&m_verification, &DoneTurnVerification::turnWentOn, this, &DoneTurnGate::withdrawShownCard);
}

DoneTurnGate::~DoneTurnGate() = default;

// Published Codex children and the attached sub-agents can name the same sessions, so the larger
// count is taken instead of their sum. With 1 running Claude sub-agent, 2 live children, 3 live
// attached ones and a reported count of 2, the result is max(1 + max(2, 3), 2) = 4.
qint64 DoneTurnGate::runningSubagentTotal(const ConversationInfo& conversation) const
{
    const qint64 claude = std::count_if(conversation.claudeSubAgents.begin(), conversation.claudeSubAgents.end(),
                                        [](const auto& sub) { return sub.isRunning; });
    const auto live = [](const ConversationInfo& c) { return ConversationReader::SessionStates::isLive(c.state); };
    const QList<ConversationInfo>& published = m_store.published();
    const qint64 codexChildren = std::count_if(published.begin(), published.end(), [&](const auto& c) {
        return c.sessionId != conversation.sessionId && live(c) &&
               m_host.codexParentSessionId(c) == conversation.sessionId;
    });
    const auto attached = m_host.subAgentsOf(conversation.sessionId);
    const qint64 listed = std::count_if(attached.begin(), attached.end(), live);
    return std::max(claude + std::max(codexChildren, listed), conversation.runningSubagentCount);
}

// `index` must be a valid position in the published list, as it is used without a bounds check.
// The tests run from strongest to weakest: a child's turn is cancelled, a parent with running
// sub-agents is put aside, and the rest goes on to the card.
void DoneTurnGate::gateFinishedTurn(qsizetype index, const ConversationInfo& done, const ConversationInfo& listed,
                                    const std::optional<QString>& assistantText)
{
    const QString sid = done.sessionId;
    // Captures both records by value, because the mirror task runs after this call has returned.
    const auto syncTurn = [&] {
        m_host.startMirrorTask([done, listed](SessionMirror& mirror) { mirror.syncFinishedTurn(done, listed); });
    };
    if (const auto parent = m_host.codexParentSessionId(done)) {
        debugLog(QStringLiteral("markSessionsDone: suppress child done card sid=") + sid + QStringLiteral(" parent=") +
                 *parent);
        // Clears whatever an earlier report left for this session, including a queued card; the
        // mirror still learns that the child's turn finished.
        cancelTurn(sid);
        syncTurn();
        return;
    }
    // Both the stored and the reported record are counted, and either one with running sub-agents
    // is enough to hold the turn back.
    const ConversationInfo& stored = m_store.published().at(index);
    const qint64 runningStored = m_host.codexParentSessionId(stored) ? 0 : runningSubagentTotal(stored);
    if (runningStored > 0 || runningSubagentTotal(done) > 0) {
        debugLog(QStringLiteral("markSessionsDone: defer parent done sid=") + sid +
                 QStringLiteral(" runningSubagents=") + QString::number(runningStored));
        // The whole record is kept in the note. This path returns before the mirror sync and
        // before `promptSpent`, so the turn is not treated as finished yet.
        m_store.set(sid, &DoneCardNotes::deferred, done);
        return;
    }
    // A tool line alone is enough to show something. A turn with neither text nor tool still
    // reaches the mirror and gets its notes, but no card from here.
    const bool showable = !isBlank(assistantText) || !isBlank(done.lastToolUse);
    if (showable)
        setJustDone(done, kDoneCardSecs);
    else
        debugLog(QStringLiteral("markSessionsDone: hold empty done card sid=") + sid);
    syncTurn();
    // A deferred note still present from an earlier stop ends the path here, after the mirror sync
    // but before the prompt is spent or the notes change.
    if (m_store.notes(sid).done.deferred.has_value())
        return;
    emit promptSpent(sid);
    // Once this is written, the answer matches itself in the duplicate test of `showHighlight`, so
    // only `cardShown` decides there. It has to have been cleared since the last card, by a
    // reopening or by the end of the 60 s window, for this turn to get through.
    m_store.set(sid, &DoneCardNotes::notifiedMessage, assistantText.value_or(QString()));
    m_store.set(sid, &DoneCardNotes::verificationPending, true);
    if (showable)
        showHighlight(done, false);
}

// Each test returns before `cardShown` is set, so a rejected turn is not noted as shown. Of the
// rejections only the stale one also gives up the pending verification; the others leave that mark
// as it is.
void DoneTurnGate::showHighlight(const ConversationInfo& conversation, bool immediate)
{
    const QString sid = conversation.sessionId;
    const QString answer = conversation.lastAssistantMessage.value_or(QString());
    const double age = secondsBetween(conversation.lastModified, m_clock->now());
    if (m_host.codexParentSessionId(conversation)) {
        debugLog(QStringLiteral("showHighlight: codex child session, skipping done sid=") + sid);
        return;
    }
    if (age > kDoneStaleSecs) {
        debugLog(QStringLiteral("showHighlight: stale done candidate, skipping sid=") + sid + QStringLiteral(" age=") +
                 QString::number(static_cast<qint64>(age)) + u's');
        dropPendingCard(sid);
        return;
    }
    if (m_store.notes(sid).card.shown) {
        debugLog(QStringLiteral("showHighlight: session in permission state, skipping done sid=") + sid);
        return;
    }
    if (m_display.checkProjectMuted(conversation.projectName)) {
        debugLog(QStringLiteral("showHighlight: project muted, skipping done notification sid=") + sid +
                 QStringLiteral(" project=") + conversation.projectName);
        return;
    }
    // Both halves are needed. The message alone would match at once, since callers write it just
    // before this call; `cardShown` alone would also block a session's next, different answer.
    if (m_store.notes(sid).done.cardShown && m_store.notes(sid).done.notifiedMessage == answer) {
        debugLog(QStringLiteral("showHighlight: duplicate done suppressed sid=") + sid);
        return;
    }
    const DoneVerificationRequest request{.conversation = conversation, .expectedAssistantText = answer};
    const bool hasTool = !isBlank(conversation.lastToolUse);
    // There is nothing to put on a card yet, not even a placeholder, so the turn goes to
    // verification without being noted as shown.
    if (answer.trimmed().isEmpty() && !hasTool) {
        debugLog(QStringLiteral("showHighlight: done has no assistant yet, retrying without placeholder sid=") + sid);
        m_store.set(sid, &DoneCardNotes::verificationPending, true);
        m_verification.verify(request);
        return;
    }
    // A Codex turn is presented as reported, with no placeholder and no reread, so its
    // verification mark is cleared right away.
    if (conversation.agentType == AgentType::codex) {
        debugLog(QStringLiteral("showHighlight: codex terminal JSONL done, presenting immediately sid=") + sid);
        m_store.set(sid, &DoneCardNotes::cardShown, true);
        m_store.reset(sid, &DoneCardNotes::verificationPending);
        presentHighlight(conversation);
        return;
    }
    debugLog(QStringLiteral("showHighlight sid=") + sid + QStringLiteral(" immediate=") + boolText(immediate));
    // Set before the verification has an outcome, so that a second report of the same noted answer
    // in the meantime is dropped as a duplicate. If the turn turns out to have gone on,
    // `withdrawShownCard` takes it back.
    m_store.set(sid, &DoneCardNotes::cardShown, true);
    if (immediate) {
        m_verification.checkForNewPromptSoon(conversation);
        return;
    }
    // The placeholder goes first and takes the turn's fingerprint; the verified card then passes
    // as its replacement. Without a tool line there is no placeholder, and the card waits for the
    // reread.
    if (hasTool)
        presentHighlight(placeholderCard(conversation));
    m_verification.verify(request);
}

// Chooses the route by what the record holds. Only a turn that is not Codex and has its answer
// skips `showHighlight`; it leaves `cardShown` untouched and relies on the tests in
// `presentHighlight` against repeats.
void DoneTurnGate::takeFinishedTurn(const ConversationInfo& record)
{
    const QString& sid = record.sessionId;
    if (record.agentType == ConversationReader::AgentType::codex) {
        if (m_host.codexParentSessionId(record))
            return;
        m_store.update(sid, [&](SessionNotes& notes) {
            notes.done.verificationPending = true;
            notes.done.notifiedMessage = record.lastAssistantMessage.value_or(QString());
        });
        showHighlight(record, false);
    } else if (isBlank(record.lastAssistantMessage)) {
        m_store.set(sid, &DoneCardNotes::verificationPending, true);
        showHighlight(record, false);
    } else {
        m_store.update(sid, [&](SessionNotes& notes) {
            // The record already has the answer, so nothing is left to verify, and a mark from an
            // earlier blank report must not linger.
            notes.done.verificationPending = false;
            notes.done.notifiedMessage = record.lastAssistantMessage;
        });
        presentHighlight(record);
    }
}

// Changes the notes only: a card already on the queue stays there until it is removed or its
// countdown ends.
void DoneTurnGate::withdrawShownCard(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.done.cardShown = false;
        notes.done.notifiedMessage.reset();
    });
}

// Unlike `withdrawShownCard`, this keeps `notifiedMessage` and ends the pending verification.
void DoneTurnGate::dropPendingCard(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.done.cardShown = false;
        notes.done.verificationPending = false;
    });
}

void DoneTurnGate::forgetDoneCardMarks(const QString& sessionId)
{
    withdrawShownCard(sessionId);
    m_store.reset(sessionId, &DoneCardNotes::verificationPending);
}

// The fingerprint in `notifiedTurn` is kept, so the same finished turn reported again after the
// reopening is still refused. `cancelTurn` is the one that forgets it.
void DoneTurnGate::reopenSession(const QString& sessionId, bool keepCard)
{
    forgetDoneCardMarks(sessionId);
    if (!keepCard)
        m_cards.remove(sessionId);
}

void DoneTurnGate::cancelTurn(const QString& sessionId)
{
    forgetDoneCardMarks(sessionId);
    m_store.reset(sessionId, &DoneCardNotes::notifiedTurn);
    m_cards.remove(sessionId);
}

// The queued card and a pending verification are left alone. The just-done display is cleared only
// if it belongs to this session, since another session may have taken it over.
void DoneTurnGate::reopenForPermission(const QString& sessionId)
{
    withdrawShownCard(sessionId);
    if (m_justDone && m_justDone->sessionId == sessionId)
        clearJustDone();
}

void DoneTurnGate::showNotifiedTurn(const ConversationInfo& conversation, const QString& answer)
{
    m_store.set(conversation.sessionId, &DoneCardNotes::notifiedMessage, answer);
    showHighlight(conversation, true);
}

// `released` must be a copy and not a reference to the stored note: the first update resets that
// note, and `released` is still read afterwards.
void DoneTurnGate::releaseDeferredTurn(const ConversationInfo& released, bool showsCard)
{
    const QString& sid = released.sessionId;
    m_store.update(sid, [](SessionNotes& notes) {
        notes.done.deferred.reset();
        notes.done.verificationPending = false;
    });
    if (!showsCard)
        return;
    setJustDone(released, kDoneCardSecs);
    m_store.set(sid, &DoneCardNotes::notifiedMessage, released.lastAssistantMessage.value_or(QString()));
    presentHighlight(released);
}

// The comparison is strict: a session last modified at 10:00:00 keeps its mark at 10:00:05 and
// loses it at 10:00:06. A session that is not published, or is not completed, keeps the mark
// however old it is.
void DoneTurnGate::lapseStaleVerifications(const QDateTime& now)
{
    const QList<ConversationInfo>& published = m_store.published();
    m_store.sweep([&](const QString& sid, SessionNotes& notes) {
        if (!notes.done.verificationPending)
            return;
        const auto index = firstIndexOfSession(published, sid);
        if (index && published.at(*index).state == SessionState::completed &&
            secondsBetween(published.at(*index).lastModified, now) > kVerificationLapseSecs)
            notes.done.verificationPending = false;
    });
}

// A child or stale turn returns early and leaves the session currently shown in place. Otherwise
// the new one replaces it; 5.0 seconds become 5000 ms, and any part below a millisecond is cut
// off.
void DoneTurnGate::setJustDone(const ConversationInfo& conversation, double seconds)
{
    const QString sid = conversation.sessionId;
    if (m_host.codexParentSessionId(conversation)) {
        Log::console(lcSession, "DoneNotif", QStringLiteral("skipping child justDone sid=") + sid);
        return;
    }
    const double age = secondsBetween(conversation.lastModified, m_clock->now());
    if (age > kDoneStaleSecs) {
        Log::console(lcSession, "DoneNotif",
                     QStringLiteral("skipping stale justDone sid=%1 age=%2").arg(sid, QString::number(age, 'f', 0)));
        return;
    }
    Log::console(lcSession, "DoneNotif",
                 QStringLiteral("setJustDone called for session=%1 project=%2").arg(sid, conversation.projectName));
    m_justDone = conversation;
    emit justDoneChanged();
    m_justDoneTimer = m_clock->startTimer(std::chrono::milliseconds(static_cast<qint64>(seconds * 1000)), false,
                                          [this] { clearJustDone(); });
}

void DoneTurnGate::clearJustDone()
{
    m_justDoneTimer.reset();
    // The value is emptied before the signal, so listeners already see none, and a call with
    // nothing shown emits nothing.
    if (std::exchange(m_justDone, std::nullopt))
        emit justDoneChanged();
}

// Every route to a card ends here, some of them long after the turn was reported, so mute and age
// are tested again. The first test that applies decides, and `queueHighlight` is reached only when
// none does.
void DoneTurnGate::presentHighlight(const ConversationInfo& conversation)
{
    const QString sid = conversation.sessionId;
    // An unset answer becomes an empty string, which is how a placeholder is remembered in
    // `recentlyPresentedMessage`. An unset note matches neither, so the first placeholder passes
    // and a repeat within the window does not.
    const QString answer = conversation.lastAssistantMessage.value_or(QString());
    const double age = secondsBetween(conversation.lastModified, m_clock->now());
    if (answer.trimmed().isEmpty() && trimmedText(conversation.lastToolUse).isEmpty()) {
        debugLog(QStringLiteral("presentHighlight: empty done suppressed sid=") + sid);
        m_store.update(sid, [](SessionNotes& notes) {
            notes.done.cardShown = false;
            notes.done.recentlyPresentedMessage.reset();
        });
    } else if (m_display.checkProjectMuted(conversation.projectName)) {
        debugLog(QStringLiteral("presentHighlight: project muted, skipping done notification sid=") + sid +
                 QStringLiteral(" project=") + conversation.projectName);
        dropPendingCard(sid);
    } else if (age > kDoneStaleSecs) {
        debugLog(QStringLiteral("presentHighlight: stale done candidate, skipping sid=") + sid + QStringLiteral(" age=") +
                 QString::number(static_cast<qint64>(age)) + u's');
        dropPendingCard(sid);
    } else if (queuesCardWithAnswer(m_cards.cards(), sid, conversation.lastAssistantMessage)) {
        debugLog(QStringLiteral("presentHighlight: duplicate queued done suppressed sid=") + sid);
    } else if (m_store.notes(sid).done.recentlyPresentedMessage == answer) {
        debugLog(QStringLiteral("presentHighlight: recently presented duplicate suppressed sid=") + sid);
    } else if (!doneTurnFingerprint(conversation)) {
        // The fingerprint test comes last because it also records the turn. Run before the mute or
        // age test, it would mark a turn that then gets no card and so refuse it later.
        dropPendingCard(sid);
    } else {
        queueHighlight(conversation);
    }
}

// The turn's fingerprint is recorded here, so only one card per turn passes; the one exception
// is the real card replacing the placeholder of its own turn.
bool DoneTurnGate::doneTurnFingerprint(const ConversationInfo& conversation)
{
    // A turn for which no fingerprint can be made passes and leaves no record, so only the other
    // tests can stop its repeat.
    const auto fingerprint = makeDoneTurnFingerprint(conversation);
    if (!fingerprint)
        return true;
    const QString sid = conversation.sessionId;
    // Only the latest fingerprint is held per session: turns A, B and then A again all pass, while
    // A followed directly by A does not.
    if (m_store.notes(sid).done.notifiedTurn != *fingerprint) {
        m_store.set(sid, &DoneCardNotes::notifiedTurn, *fingerprint);
        return true;
    }
    const QList<ConversationInfo>& queue = m_cards.cards();
    // The same turn passes a second time only if it now has text and a blank card of the session
    // is still queued.
    const bool replacesPlaceholder =
        !trimmedText(conversation.lastAssistantMessage).isEmpty() &&
        std::any_of(queue.begin(), queue.end(), [&](const ConversationInfo& c) {
            return c.sessionId == sid && trimmedText(c.lastAssistantMessage).isEmpty();
        });
    if (!replacesPlaceholder)
        debugLog(QStringLiteral("doneTurnFingerprint: duplicate visible turn suppressed sid=") + sid);
    return replacesPlaceholder;
}

// Reads the note without recording anything, unlike `doneTurnFingerprint`; a turn without a
// fingerprint counts as not notified.
bool DoneTurnGate::isDoneTurnAlreadyNotified(const ConversationInfo& conversation) const
{
    const auto fingerprint = makeDoneTurnFingerprint(conversation);
    return fingerprint && m_store.notes(conversation.sessionId).done.notifiedTurn == *fingerprint;
}

void DoneTurnGate::queueHighlight(const ConversationInfo& conversation)
{
    const QString sid = conversation.sessionId;
    const QString answer = conversation.lastAssistantMessage.value_or(QString());
    m_store.set(sid, &DoneCardNotes::recentlyPresentedMessage, answer);
    debugLog(QStringLiteral("presentHighlight sid=") + sid + QStringLiteral(" queueBefore=") +
             QString::number(m_cards.cards().size()) + QStringLiteral(" asst=") +
             (conversation.lastAssistantMessage
                  ? TextUtil::firstCharacters(*conversation.lastAssistantMessage, kLoggedAnswerChars)
                  : QStringLiteral("nil")));
    if (m_display.mode() == DisplayMode::expanded)
        m_display.setMode(m_display.modeBeforeExpand());

    // The duration is read from the settings for each card, so a changed setting applies from the
    // next card on.
    m_cards.put(conversation, SettingsManager::storedDoneNotificationDuration());
    // The key holds the session and the answer, so each answer has its own window: "A" queued at 0
    // s and "B" at 20 s expire at 60 s and 80 s.
    startKeyedTimer(*m_clock, m_recentlyPresentedWindows, QStringLiteral("recent:") + sid + u':' + answer,
                    kRecentlyPresentedSecs, [this, sid, answer] { expireRecentlyPresented(sid, answer); });
}

// The reread answer can differ from the reported one, so it replaces `notifiedMessage` before the
// card is presented.
void DoneTurnGate::presentVerifiedDone(const ConversationInfo& completed)
{
    const QString& sid = completed.sessionId;
    m_store.reset(sid, &DoneCardNotes::verificationPending);
    m_store.set(sid, &DoneCardNotes::notifiedMessage, completed.lastAssistantMessage.value_or(QString()));
    presentHighlight(completed);
}

void DoneTurnGate::expireRecentlyPresented(const QString& sessionId, const QString& assistantText)
{
    // This is cleared whichever answer's window ends, while the message goes only with its own
    // window. With "A" at 0 s and "B" at 20 s, the end of A's window clears `cardShown` and leaves
    // "B" noted until 80 s.
    m_store.reset(sessionId, &DoneCardNotes::cardShown);
    // A newer card's answer keeps its own window.
    if (m_store.notes(sessionId).done.recentlyPresentedMessage.value_or(QString()) == assistantText)
        m_store.reset(sessionId, &DoneCardNotes::recentlyPresentedMessage);
}
