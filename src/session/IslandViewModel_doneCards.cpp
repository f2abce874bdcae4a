#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "services/SettingsManager.h"
#include "session/ConversationRecords.h"
#include "session/DoneTurns.h"
#include "session/MergePredicates.h"
#include "session/SessionInternal.h"
#include "session/SessionListModels.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;
using MergePredicates::secondsBetween;

namespace {

using SessionInternal::kDoneStaleSecs;
using SessionInternal::trimmedText;

constexpr double kRecentlyPresentedSecs = 60.0;
constexpr std::chrono::seconds kHighlightTick{1};
constexpr qsizetype kLoggedAnswerChars = 30;

bool queuesCardWithAnswer(const QList<ConversationInfo>& queue, const QString& sessionId,
                          const std::optional<QString>& answer)
{
    return std::any_of(queue.begin(), queue.end(), [&](const ConversationInfo& c) {
        return c.sessionId == sessionId && c.lastAssistantMessage == answer;
    });
}

}  // namespace

void IslandViewModel::presentHighlight(const ConversationInfo& conversation)
{
    const QString sid = conversation.sessionId;
    const QString answer = conversation.lastAssistantMessage.value_or(QString());
    const auto dropPending = [&] {
        m_store->update(sid, [](SessionNotes& notes) {
            notes.doneCardShown = false;
            notes.doneVerificationPending = false;
        });
    };
    const double age = secondsBetween(conversation.lastModified, m_clock->now());
    if (answer.trimmed().isEmpty() && trimmedText(conversation.lastToolUse).isEmpty()) {
        debugLog(QStringLiteral("presentHighlight: empty done suppressed sid=") + sid);
        m_store->update(sid, [](SessionNotes& notes) {
            notes.doneCardShown = false;
            notes.recentlyPresentedDoneMessage.reset();
        });
    } else if (checkProjectMuted(conversation.projectName)) {
        debugLog(QStringLiteral("presentHighlight: project muted, skipping done notification sid=") + sid +
                 QStringLiteral(" project=") + conversation.projectName);
        dropPending();
    } else if (age > kDoneStaleSecs) {
        debugLog(QStringLiteral("presentHighlight: stale done candidate, skipping sid=") + sid + QStringLiteral(" age=") +
                 QString::number(static_cast<qint64>(age)) + u's');
        dropPending();
    } else if (queuesCardWithAnswer(highlightQueue(), sid, conversation.lastAssistantMessage)) {
        debugLog(QStringLiteral("presentHighlight: duplicate queued done suppressed sid=") + sid);
    } else if (m_store->notes(sid).recentlyPresentedDoneMessage == answer) {
        debugLog(QStringLiteral("presentHighlight: recently presented duplicate suppressed sid=") + sid);
    } else if (!doneTurnFingerprint(conversation)) {
        dropPending();
    } else {
        queueHighlight(conversation);
    }
}

// The turn's fingerprint is recorded here, so only one card per turn passes; the one exception
// is the real card replacing the placeholder of its own turn.
bool IslandViewModel::doneTurnFingerprint(const ConversationInfo& conversation)
{
    const auto fingerprint = makeDoneTurnFingerprint(conversation);
    if (!fingerprint)
        return true;
    const QString sid = conversation.sessionId;
    if (m_store->notes(sid).notifiedDoneTurn != *fingerprint) {
        m_store->set(sid, &SessionNotes::notifiedDoneTurn, *fingerprint);
        return true;
    }
    const bool replacesPlaceholder =
        !trimmedText(conversation.lastAssistantMessage).isEmpty() &&
        std::any_of(highlightQueue().begin(), highlightQueue().end(), [&](const ConversationInfo& c) {
            return c.sessionId == sid && trimmedText(c.lastAssistantMessage).isEmpty();
        });
    if (!replacesPlaceholder)
        debugLog(QStringLiteral("doneTurnFingerprint: duplicate visible turn suppressed sid=") + sid);
    return replacesPlaceholder;
}

bool IslandViewModel::isDoneTurnAlreadyNotified(const ConversationInfo& conversation) const
{
    const auto fingerprint = makeDoneTurnFingerprint(conversation);
    return fingerprint && m_store->notes(conversation.sessionId).notifiedDoneTurn == *fingerprint;
}

void IslandViewModel::queueHighlight(const ConversationInfo& conversation)
{
    const QString sid = conversation.sessionId;
    const QString answer = conversation.lastAssistantMessage.value_or(QString());
    m_store->set(sid, &SessionNotes::recentlyPresentedDoneMessage, answer);
    debugLog(QStringLiteral("presentHighlight sid=") + sid + QStringLiteral(" queueBefore=") +
             QString::number(highlightQueue().size()) + QStringLiteral(" asst=") +
             (conversation.lastAssistantMessage
                  ? TextUtil::firstCharacters(*conversation.lastAssistantMessage, kLoggedAnswerChars)
                  : QStringLiteral("nil")));
    if (m_displayMode == DisplayMode::expanded)
        setDisplayMode(m_modeBeforeExpand);

    const double duration = SettingsManager::storedDoneNotificationDuration();
    QList<ConversationInfo> queue = highlightQueue();
    // A replaced card keeps its place and its pin, and counts down afresh.
    const bool pinned = m_highlightStates.value(sid).pinned;
    if (const auto index = firstIndexOfSession(queue, sid))
        queue[*index] = conversation;
    else
        queue << conversation;
    m_highlightStates.insert(sid, {.remaining = duration, .pinned = pinned, .paused = pinned});
    setHighlightQueue(queue);
    emit highlightStatesChanged();
    startHighlightTimer();
    startKeyedTimer(m_doneStepTimers, QStringLiteral("recent:") + sid + u':' + answer, kRecentlyPresentedSecs,
                    [this, sid, answer] { expireRecentlyPresented(sid, answer); });
}

void IslandViewModel::expireRecentlyPresented(const QString& sessionId, const QString& assistantText)
{
    m_store->reset(sessionId, &SessionNotes::doneCardShown);
    // A newer card's answer keeps its own window.
    if (m_store->notes(sessionId).recentlyPresentedDoneMessage.value_or(QString()) == assistantText)
        m_store->reset(sessionId, &SessionNotes::recentlyPresentedDoneMessage);
}

void IslandViewModel::startHighlightTimer()
{
    if (!m_highlightTimer)
        m_highlightTimer = m_clock->startTimer(kHighlightTick, true, [this] { tickHighlights(); });
}

// The countdown counts ticks, not elapsed time: a paused or pinned card simply misses them.
void IslandViewModel::tickHighlights()
{
    QStringList expired;
    for (auto it = m_highlightStates.begin(); it != m_highlightStates.end(); ++it) {
        if (it->pinned || it->paused)
            continue;
        it->remaining -= double(kHighlightTick.count());
        if (it->remaining <= 0)
            expired << it.key();
    }
    emit highlightStatesChanged();
    for (const QString& sessionId : expired)
        removeHighlight(sessionId);
    stopHighlightTimerIfIdle();
}

void IslandViewModel::stopHighlightTimerIfIdle()
{
    if (highlightQueue().isEmpty())
        m_highlightTimer.reset();
}

void IslandViewModel::removeHighlight(const QString& sessionId)
{
    QList<ConversationInfo> queue = highlightQueue();
    queue.removeIf([&](const ConversationInfo& c) { return c.sessionId == sessionId; });
    setHighlightQueue(queue);
}

void IslandViewModel::dismissHighlight(const std::optional<QString>& sessionId)
{
    if (sessionId)
        removeHighlight(*sessionId);
    else if (!highlightQueue().isEmpty())
        removeHighlight(highlightQueue().first().sessionId);
}

void IslandViewModel::toggleHighlightPin(const QString& sessionId)
{
    const auto state = m_highlightStates.find(sessionId);
    if (state == m_highlightStates.end())
        return;
    state->pinned = !state->pinned;
    state->paused = state->pinned;
    emit highlightStatesChanged();
}

void IslandViewModel::setHighlightPaused(const QString& sessionId, bool paused)
{
    const auto state = m_highlightStates.find(sessionId);
    if (state == m_highlightStates.end() || state->paused == paused)
        return;
    state->paused = paused;
    emit highlightStatesChanged();
}

void IslandViewModel::setHighlightQueue(const QList<ConversationInfo>& queue)
{
    if (!m_highlightQueue->setRows(queue))
        return;
    QSet<QString> queued;
    for (const ConversationInfo& c : queue)
        queued.insert(c.sessionId);
    if (m_highlightStates.removeIf([&](const auto& entry) { return !queued.contains(entry.key()); }) > 0)
        emit highlightStatesChanged();
    stopHighlightTimerIfIdle();
    emit highlightQueueChanged();
}
