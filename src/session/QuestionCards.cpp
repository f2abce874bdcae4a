/*
 * Turns the input of a question tool into a card and keeps the list of cards in step with two
 * times in the session's notes, `askedAt` and `endedAt`. `start` checks the input, notes the time,
 * finds or publishes the session's record, shows the card and then queues the question for the
 * mirror. `remove`, `end` and `dropSession` all clear `askedAt` and take rows away, but only `end`
 * writes `endedAt`. `hasRecentEnd` reads that time and erases it once it is too old.
 */
#include "session/QuestionCards.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/HookPayloads.h"
#include "session/HookPlaceholders.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

#include <QJsonArray>

#include <algorithm>

namespace {

/// How long an answered question still holds the session's live status back.
constexpr qint64 kRecentEndMillis = 3000;

/// Options with a non-blank label, keyed by their 1-based place among all options.
QList<PermissionInfo::Option> hookQuestionOptions(const QJsonArray& options)
{
    QList<PermissionInfo::Option> result;
    for (qsizetype i = 0; i < options.size(); ++i) {
        const QString label = HookPayloads::stringValue(options.at(i).toObject(), QStringLiteral("label"));
        // The index counts skipped options too: labels "Yes", " " and "No" give the keys 1 and 3,
        // so a key still points at the agent's own option. Trimming is for this test only; the
        // label is kept as it came.
        if (!label.trimmed().isEmpty())
            result.append({QString::number(i + 1), label});
    }
    return result;
}

/// The card of a hook's question (its first, already sanitized) for the session's record.
PermissionInfo questionCard(const QString& sessionId, const QJsonObject& question,
                            const ConversationReader::ConversationInfo& conversation, const QDateTime& now)
{
    const QString text = HookPayloads::stringValue(question, QStringLiteral("question"));
    const QString shown = text.isEmpty() ? QStringLiteral("Answer question") : text;
    // The key joins session and shown text, so the same question asked again in a session gets the
    // same key, and so do two questions without text.
    return {.tool = QStringLiteral("AskUserQuestion"), .description = shown, .sessionId = sessionId,
            .project = conversation.projectName, .receivedAt = now, .agentType = conversation.agentType,
            .isWorktree = conversation.isWorktree, .worktreeName = conversation.worktreeName,
            .branchName = conversation.branchName, .question = shown,
            .options = hookQuestionOptions(question.value(QLatin1String("options")).toArray()),
            .allowsFreeText = true, .multiSelect = question.value(QLatin1String("multiSelect")).toBool(false),
            .dedupKey = QStringLiteral("question:") + sessionId + u':' + shown};
}

}  // namespace

QuestionCards::QuestionCards(std::shared_ptr<Clock> clock, SessionStore& store, HookPlaceholders& placeholders,
                             PermissionBoardHost& host, QObject* parent)
    : CardList(parent), m_clock(std::move(clock)), m_store(store), m_placeholders(placeholders), m_host(host)
{
}

bool QuestionCards::start(const QString& sessionId, const QJsonObject& toolInput, const QJsonObject& payload)
{
    const QJsonValue questions = toolInput.value(QLatin1String("questions"));
    // Decided before any note, placeholder or card is made, so a refused input changes nothing.
    if (!HookPayloads::isArrayOfObjects(questions) || questions.toArray().isEmpty())
        return false;
    // One reading of the clock, so the note's `askedAt` and the card's `receivedAt` agree.
    const QDateTime now = m_clock->now();
    noteAsked(sessionId, now);
    const QJsonArray sanitized = HookPayloads::hookQuestions(toolInput);
    const QJsonObject first = sanitized.first().toObject();
    const ConversationInfo conversation = sessionRecord(sessionId, payload);

    show(questionCard(sessionId, first, conversation, now));
    // The phone hears the agent's own words: the card's stand-in text is never pushed.
    const QString text = HookPayloads::stringValue(first, QStringLiteral("question"));
    // A header that is missing or not a string travels as `nullopt`, distinct from an empty one.
    const QJsonValue header = first.value(QLatin1String("header"));
    // The task holds copies and so needs nothing of this call when it runs. It carries all the
    // sanitized questions, while the card shows the first.
    m_host.startMirrorTask(
        [conversation, sanitized, text, header = header.isString() ? std::optional(header.toString()) : std::nullopt](
            SessionMirror& mirror) { mirror.publishQuestion(conversation, sanitized, text, header); });
    return true;
}

// A question can come before any refresh read its session; the session's row then shows at
// once, so that the card has a place on the island.
ConversationInfo QuestionCards::sessionRecord(const QString& sessionId, const QJsonObject& payload)
{
    if (auto known = m_host.hookConversation(sessionId))
        return *known;
    const ConversationInfo listed = m_placeholders.publish(
        m_placeholders.make(sessionId, HookPayloads::agentTypeFromHookPayload(payload), payload), payload,
        QStringLiteral("question-placeholder"));
    debugLog(QStringLiteral("QUESTION-PLACEHOLDER sid=") + sessionId);
    return listed;
}

void QuestionCards::noteAsked(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &QuestionNotes::askedAt, at);
}

void QuestionCards::show(const PermissionInfo& card)
{
    const auto earlier = [&](const PermissionInfo& other) { return other.sessionId == card.sessionId; };
    // The old card goes and the new one comes in a single `setRows`, so the list is never set
    // without a card for this session.
    setRows(withoutPermissions(rows(), earlier) + QList<PermissionInfo>{card});
}

void QuestionCards::remove(const PermissionInfo& question)
{
    // `endedAt` stays as it was: unlike `end`, an answer removed here does not make `hasRecentEnd`
    // true.
    m_store.reset(question.sessionId, &QuestionNotes::askedAt);
    removeWhere([&](const PermissionInfo& other) { return isSamePermissionRequest(other, question); });
}

void QuestionCards::end(const QString& sessionId)
{
    // Noted even when the session has no card. `dropSession` leaves this time alone, so it
    // outlives the rows.
    m_store.set(sessionId, &QuestionNotes::endedAt, m_clock->now());
    dropSession(sessionId);
}

void QuestionCards::dropSession(const QString& sessionId)
{
    m_store.reset(sessionId, &QuestionNotes::askedAt);
    removeSession(sessionId);
}

bool QuestionCards::hasCard(const QString& sessionId) const
{
    return std::any_of(rows().begin(), rows().end(),
                       [&](const PermissionInfo& card) { return card.sessionId == sessionId; });
}

bool QuestionCards::hasRecentEnd(const QString& sessionId)
{
    const auto ended = m_store.notes(sessionId).question.endedAt;
    if (!ended)
        return false;
    // The limit is inclusive: 3000 ms after the end is still recent, 3001 ms is not. An end later
    // than the clock's present time gives a negative span and counts as recent.
    if (ended->msecsTo(m_clock->now()) <= kRecentEndMillis)
        return true;
    m_store.reset(sessionId, &QuestionNotes::endedAt);
    return false;
}
