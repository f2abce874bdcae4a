/*
 * Turns an agent's question tool call into a card on the board and takes the card away once the
 * question is answered or the tool ends. A starting tool builds the card, puts it in place of the
 * session's earlier one and hands the question to the mirror. The changes made here to m_questions
 * go through setPendingQuestions, so listeners hear of them from one place. Beside the cards, the
 * session's notes hold when the question was asked and when it ended; the end time outlives the
 * card for a short while.
 */
#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/HookPayloads.h"
#include "session/PendingPermissions.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

#include <QJsonArray>

using ConversationReader::ConversationInfo;

namespace {

/// How long an answered question still holds the session's live status back.
constexpr qint64 kRecentQuestionEndMillis = 3000;

/// Options with a non-blank label, keyed by their 1-based place among all options.
QList<PermissionInfo::Option> hookQuestionOptions(const QJsonArray& options)
{
    QList<PermissionInfo::Option> result;
    for (qsizetype i = 0; i < options.size(); ++i) {
        const QString label = HookPayloads::stringValue(options.at(i).toObject(), QStringLiteral("label"));
        // Skipped options still use up a number: the labels "Yes", " " and "No" give the keys 1
        // and 3, so a key keeps pointing at the option's place in the agent's own list.
        if (!label.trimmed().isEmpty())
            result.append({QString::number(i + 1), label});
    }
    return result;
}

}  // namespace

void PermissionBoard::setPendingQuestions(const QList<PermissionInfo>& cards)
{
    // Setting an equal list again emits nothing, so callers need not check for a change first.
    if (m_questions == cards)
        return;
    m_questions = cards;
    emit pendingQuestionsChanged();
}

bool PermissionBoard::handleQuestionToolStart(const QString& sessionId, const QJsonObject& toolInput,
                                              const QJsonObject& payload)
{
    const QJsonValue questions = toolInput.value(QLatin1String("questions"));
    // Refusal comes before any note or card is touched: input without a non-empty array of objects
    // leaves the session as it was.
    if (!HookPayloads::isArrayOfObjects(questions) || questions.toArray().isEmpty())
        return false;
    const QDateTime now = m_clock->now();
    m_store.set(sessionId, &SessionNotes::questionSetAt, now);
    const QJsonArray sanitized = HookPayloads::hookQuestions(toolInput);
    // The card shows the first question alone, while the mirror below gets the whole list.
    const QJsonObject first = sanitized.first().toObject();
    const ConversationInfo conversation = questionSessionRecord(sessionId, payload);

    PermissionInfo card;
    card.tool = QStringLiteral("AskUserQuestion");
    const QString text = HookPayloads::stringValue(first, QStringLiteral("question"));
    card.question = text.isEmpty() ? QStringLiteral("Answer question") : text;
    card.description = card.question;
    card.sessionId = sessionId;
    card.receivedAt = now;
    card.project = conversation.projectName;
    card.agentType = conversation.agentType;
    card.isWorktree = conversation.isWorktree;
    card.worktreeName = conversation.worktreeName;
    card.branchName = conversation.branchName;
    card.options = hookQuestionOptions(first.value(QLatin1String("options")).toArray());
    card.allowsFreeText = true;
    card.multiSelect = first.value(QLatin1String("multiSelect")).toBool(false);
    // The key joins session and text, so "Proceed?" in session s1 gives "question:s1:Proceed?" and
    // asking it again gives the same key.
    card.dedupKey = QStringLiteral("question:") + sessionId + u':' + card.question;

    // A session has at most one question card after this: its older one is left out of the copy,
    // and the new card goes to the end.
    QList<PermissionInfo> cards;
    std::copy_if(m_questions.begin(), m_questions.end(), std::back_inserter(cards),
                 [&](const PermissionInfo& other) { return other.sessionId != sessionId; });
    cards.append(card);
    setPendingQuestions(cards);
    // The phone hears the agent's own words: the card's stand-in text is never pushed.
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
    // The row is appended without a look for one like it, which is why the dedupe pass has to
    // follow.
    m_store.setPublished(m_store.published() + QList<ConversationInfo>{placeholder});
    m_store.dedupePublished(QStringLiteral("question-placeholder"));
    fillHookPlaceholderDetails(placeholder, payload);
    debugLog(QStringLiteral("QUESTION-PLACEHOLDER sid=") + sessionId);
    // Looked up again, because the steps above may have merged or filled the row; the bare
    // placeholder serves if the lookup finds none.
    return m_host.hookConversation(sessionId).value_or(placeholder);
}

void PermissionBoard::removeAnsweredQuestion(const PermissionInfo& question)
{
    m_store.reset(question.sessionId, &SessionNotes::questionSetAt);
    QList<PermissionInfo> cards;
    std::copy_if(m_questions.begin(), m_questions.end(), std::back_inserter(cards),
                 [&](const PermissionInfo& other) { return !isSamePermissionRequest(other, question); });
    setPendingQuestions(cards);
}

void PermissionBoard::dropSessionQuestions(const QString& sessionId)
{
    QList<PermissionInfo> cards = m_questions;
    // Works on a copy, so that setPendingQuestions can still compare the old list with the new
    // one.
    if (cards.removeIf([&](const PermissionInfo& card) { return card.sessionId == sessionId; }) > 0)
        setPendingQuestions(cards);
}

bool PermissionBoard::hasQuestionCard(const QString& sessionId) const
{
    return std::any_of(m_questions.begin(), m_questions.end(),
                       [&](const PermissionInfo& card) { return card.sessionId == sessionId; });
}

void PermissionBoard::handleQuestionToolEnd(const QString& sessionId)
{
    // The end is noted even for a session without a card, so the holding-back also works after
    // removeAnsweredQuestion took the card first.
    m_store.update(sessionId, [&](SessionNotes& notes) {
        notes.questionEndedAt = m_clock->now();
        notes.questionSetAt.reset();
    });
    dropSessionQuestions(sessionId);
}

// True up to and including 3000 ms after the end. At 3001 ms the answer is false and the stored
// time is cleared, so asking can change the notes.
bool PermissionBoard::hasRecentAskUserQuestionEnd(const QString& sessionId)
{
    const auto ended = m_store.notes(sessionId).questionEndedAt;
    if (!ended)
        return false;
    if (ended->msecsTo(m_clock->now()) <= kRecentQuestionEndMillis)
        return true;
    m_store.reset(sessionId, &SessionNotes::questionEndedAt);
    return false;
}
