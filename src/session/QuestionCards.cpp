#include "session/QuestionCards.h"

#include "platform/Clock.h"
#include "session/HookPayloads.h"
#include "session/PendingPermissions.h"
#include "session/SessionStore.h"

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
        if (!label.trimmed().isEmpty())
            result.append({QString::number(i + 1), label});
    }
    return result;
}

}  // namespace

QuestionCards::QuestionCards(std::shared_ptr<Clock> clock, SessionStore& store, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store)
{
}

PermissionInfo QuestionCards::cardFor(const QString& sessionId, const QJsonObject& question,
                                      const ConversationReader::ConversationInfo& conversation, const QDateTime& now)
{
    PermissionInfo card;
    card.tool = QStringLiteral("AskUserQuestion");
    const QString text = HookPayloads::stringValue(question, QStringLiteral("question"));
    card.question = text.isEmpty() ? QStringLiteral("Answer question") : text;
    card.description = card.question;
    card.sessionId = sessionId;
    card.receivedAt = now;
    card.project = conversation.projectName;
    card.agentType = conversation.agentType;
    card.isWorktree = conversation.isWorktree;
    card.worktreeName = conversation.worktreeName;
    card.branchName = conversation.branchName;
    card.options = hookQuestionOptions(question.value(QLatin1String("options")).toArray());
    card.allowsFreeText = true;
    card.multiSelect = question.value(QLatin1String("multiSelect")).toBool(false);
    card.dedupKey = QStringLiteral("question:") + sessionId + u':' + card.question;
    return card;
}

void QuestionCards::setRows(const QList<PermissionInfo>& cards)
{
    if (m_rows == cards)
        return;
    m_rows = cards;
    emit changed();
}

void QuestionCards::noteAsked(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &QuestionNotes::askedAt, at);
}

void QuestionCards::show(const PermissionInfo& card)
{
    QList<PermissionInfo> cards;
    std::copy_if(m_rows.begin(), m_rows.end(), std::back_inserter(cards),
                 [&](const PermissionInfo& other) { return other.sessionId != card.sessionId; });
    cards.append(card);
    setRows(cards);
}

void QuestionCards::remove(const PermissionInfo& question)
{
    m_store.reset(question.sessionId, &QuestionNotes::askedAt);
    QList<PermissionInfo> cards;
    std::copy_if(m_rows.begin(), m_rows.end(), std::back_inserter(cards),
                 [&](const PermissionInfo& other) { return !isSamePermissionRequest(other, question); });
    setRows(cards);
}

void QuestionCards::end(const QString& sessionId)
{
    m_store.set(sessionId, &QuestionNotes::endedAt, m_clock->now());
    dropSession(sessionId);
}

void QuestionCards::dropSession(const QString& sessionId)
{
    m_store.reset(sessionId, &QuestionNotes::askedAt);
    QList<PermissionInfo> cards = m_rows;
    if (cards.removeIf([&](const PermissionInfo& card) { return card.sessionId == sessionId; }) > 0)
        setRows(cards);
}

bool QuestionCards::hasCard(const QString& sessionId) const
{
    return std::any_of(m_rows.begin(), m_rows.end(),
                       [&](const PermissionInfo& card) { return card.sessionId == sessionId; });
}

bool QuestionCards::hasRecentEnd(const QString& sessionId)
{
    const auto ended = m_store.notes(sessionId).question.endedAt;
    if (!ended)
        return false;
    if (ended->msecsTo(m_clock->now()) <= kRecentEndMillis)
        return true;
    m_store.reset(sessionId, &QuestionNotes::endedAt);
    return false;
}
