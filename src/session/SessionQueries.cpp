/*
 * Answers questions about what a session is waiting for, by combining the cards and questions on
 * the board, the notes and published records in the store, and the terminal bindings. Several
 * lookups first widen the session id to its candidate keys, because a card may be filed under
 * another form of it. Recent decisions and just-ended questions are judged against the clock, so
 * the same call can give another result seconds later. Showing a question and resolving its answer
 * both start from pendingQuestion, so the keys shown are the keys accepted.
 */
#include "session/PendingPermissionCards.h"
#include "session/QuestionCards.h"
#include "session/SessionQueries.h"

#include "platform/Clock.h"
#include "session/PermissionBoard.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "shared/PermissionDedup.h"
#include "shared/SessionIds.h"

#include <QDateTime>
#include <QVariantList>

namespace SessionQueries {

namespace {

// Exclusive limit: a decision sent exactly 10 s ago no longer hides the prompt.
constexpr qint64 kDecisionAttemptMillis = 10'000;
// Inclusive limit: a question that ended at 12:00:00 still counts as pending at 12:00:03.000, but
// not a millisecond later.
constexpr qint64 kQuestionEndGraceMillis = 3'000;

// Gives the first match in row order, or null. The pointer refers to the board's own row, so it
// must be used before the questions change.
const PermissionInfo* pendingQuestion(const Sources& owners, const QString& sessionId)
{
    const QStringList keys = sessionKeyCandidates(sessionId);
    for (const PermissionInfo& question : owners.board.questions().rows())
        if (keys.contains(question.sessionId))
            return &question;
    return nullptr;
}

// The whole label must match once trimmed and lowercased: " Other " does, "Other file" does not.
// New entries in the list must therefore be lowercase.
bool isFreeTextLabel(const QString& label)
{
    static const QStringList labels{QStringLiteral("type something"), QStringLiteral("other"), QStringLiteral("custom"),
                                    QStringLiteral("free text"), QStringLiteral("type your own answer")};
    return labels.contains(label.trimmed().toLower());
}

// Every option starts unfocused and unselected; the "freeText" key is present only when it is
// true.
QVariantMap optionState(const QString& key, const QString& label)
{
    QVariantMap option{{QStringLiteral("key"), key},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("focused"), false},
                       {QStringLiteral("selected"), false}};
    if (isFreeTextLabel(label))
        option.insert(QStringLiteral("freeText"), true);
    return option;
}

/// One more than the largest key that reads as an integer, else one more than the option count.
QString nextOptionKey(const QList<PermissionInfo::Option>& options)
{
    std::optional<qint64> largest;
    for (const PermissionInfo::Option& option : options) {
        bool ok = false;
        const qint64 value = option.key.toLongLong(&ok);
        if (ok)
            largest = std::max(largest.value_or(value), value);
    }
    // Keys "1", "2" and "4" give "5", which avoids a clash with the gap at 3. Keys "a" and "b"
    // hold no integer, so their count gives "3".
    return QString::number(largest ? *largest + 1 : options.size() + 1);
}

}  // namespace

QStringList sessionKeyCandidates(const QString& sessionId)
{
    // The id as given comes first, so lookups that walk the keys in order try it before its
    // shorter forms.
    QStringList keys{sessionId, SessionIds::compactSessionId(sessionId), SessionIds::shortSessionId(sessionId)};
    keys.removeAll(QString());
    keys.removeDuplicates();
    return keys;
}

bool hasPendingPermissionPrompt(const Sources& owners, const QString& sessionId, const QString& tool,
                                const std::optional<QString>& description)
{
    const QString text = description.value_or(QString());
    // Decision attempts are stored by this hash of tool and text, so an absent description has to
    // be hashed as empty text.
    const QString hash = PermissionDedup::hash(tool, text);
    const QStringList keys = sessionKeyCandidates(sessionId);
    const QDateTime now = owners.clock.now();
    std::optional<QDateTime> decidedAt;  // a decision for it went out a moment ago
    // The decision may be noted under any form of the id; the latest recent one is kept. If it was
    // sent at 12:00:00, a card received at 11:59:58 is treated as answered and one received at
    // 12:00:02 as still waiting.
    for (const QString& key : keys) {
        const auto& attempts = owners.store.notes(key).decisions.attempts;
        if (const auto at = attempts.constFind(hash);
            at != attempts.cend() && at->msecsTo(now) < kDecisionAttemptMillis)
            decidedAt = std::max(decidedAt.value_or(*at), *at);
    }
    // A card that came after that decision is a new request of the same text.
    for (const PermissionInfo& card : owners.board.cards().rows())
        if (keys.contains(card.sessionId) && card.tool == tool && card.description == text &&
            (!decidedAt || card.receivedAt > *decidedAt))
            return true;
    // The published record may still show the permission just decided, and the test below has no
    // arrival time to tell it from a new request, so the record is not consulted.
    if (decidedAt)
        return false;
    return std::any_of(owners.store.published().begin(), owners.store.published().end(), [&](const auto& c) {
        return keys.contains(c.sessionId) && c.state == ConversationReader::SessionState::permission &&
               c.permissionTool == tool && c.permissionDescription.value_or(QString()) == text;
    });
}

std::optional<int> findTerminalProcessGroupForPermission(const Sources& owners, const QString& sessionId,
                                                         const QString& tool, const QString& description)
{
    const QStringList keys = sessionKeyCandidates(sessionId);
    for (const PermissionInfo& card : owners.board.cards().rows())
        if (keys.contains(card.sessionId) && card.tool == tool && card.description == description) {
            // Only the first matching card is considered; if it has no group, the search goes on
            // to the session's bindings.
            if (card.terminalProcessGroup)
                return int(*card.terminalProcessGroup);
            break;
        }
    // The first key with a valid binding that has a process group wins; a binding without one does
    // not end the search.
    for (const QString& key : keys)
        if (const auto terminal = owners.bindings.valid(key); terminal && terminal->processGroup)
            return int(*terminal->processGroup);
    return std::nullopt;
}

bool isSessionQuestionPending(const Sources& owners, const QString& sessionId)
{
    // The three checks here use the id exactly as given, not its candidate keys.
    const SessionStore& store = owners.store;
    if (store.isAskingQuestion(sessionId))
        return true;
    if (std::any_of(owners.board.questions().rows().begin(), owners.board.questions().rows().end(),
                    [&](const PermissionInfo& q) { return q.sessionId == sessionId; }))
        return true;
    // The short grace keeps the answer from flipping to false the moment a question ends.
    const auto ended = store.notes(sessionId).question.endedAt;
    return ended && ended->msecsTo(owners.clock.now()) <= kQuestionEndGraceMillis;
}

bool holdsSessionInRowState(const Sources& owners, const QString& sessionId, const QString& rowState)
{
    if (rowState == QLatin1String("question"))
        return isSessionQuestionPending(owners, sessionId);
    if (rowState != QLatin1String("compacting"))
        return false;
    // Either the store's compacting note or the record's state is enough, so the session is held
    // while one of them still says so.
    const QList<ConversationReader::ConversationInfo>& conversations = owners.store.published();
    return owners.store.isCompacting(sessionId) ||
           std::any_of(conversations.begin(), conversations.end(), [&](const auto& c) {
               return c.sessionId == sessionId && c.state == ConversationReader::SessionState::compacting;
           });
}

std::optional<QVariantMap> resolvePendingQuestionTuiState(const Sources& owners, const QString& sessionId)
{
    const PermissionInfo* question = pendingQuestion(owners, sessionId);
    if (!question)
        return std::nullopt;
    QVariantList options;
    bool hasFreeText = false;
    for (const PermissionInfo::Option& option : question->options) {
        options << optionState(option.key, option.label);
        // Remembers whether the agent already offers a free-text choice, so that a second one is
        // not added below.
        hasFreeText = hasFreeText || isFreeTextLabel(option.label);
    }
    if (question->allowsFreeText && !hasFreeText)
        options << optionState(nextOptionKey(question->options), QStringLiteral("Type something"));
    if (!options.isEmpty()) {
        // toMap returns a copy, so the changed map has to be written back into the list. An empty
        // list has no first option to focus.
        QVariantMap first = options.first().toMap();
        first.insert(QStringLiteral("focused"), true);
        options.first() = first;
    }
    QVariantMap state{{QStringLiteral("kind"), QStringLiteral("question")},
                      {QStringLiteral("command"), QStringLiteral("ask_user_question")},
                      {QStringLiteral("agentType"), ConversationReader::AgentTypes::rawValue(question->agentType)},
                      {QStringLiteral("title"), question->tool},
                      {QStringLiteral("subtitle"), question->question},
                      {QStringLiteral("rawText"), question->description},
                      {QStringLiteral("options"), options},
                      {QStringLiteral("updatedAt"), owners.clock.now().toUTC().toString(Qt::ISODate)}};
    if (question->allowsFreeText)
        state.insert(QStringLiteral("allowsFreeText"), true);
    return state;
}

// Returns option keys, not labels, for the select forms. No question, an unknown prefix or an
// empty value gives none.
std::optional<QString> resolveQuestionAnswerText(const Sources& owners, const QString& sessionId,
                                                 const QString& answer)
{
    const PermissionInfo* question = pendingQuestion(owners, sessionId);
    if (!question)
        return std::nullopt;
    const auto isOption = [&](const QString& key) {
        return std::any_of(question->options.begin(), question->options.end(),
                           [&](const PermissionInfo::Option& o) { return o.key == key; });
    };
    const QString trimmed = answer.trimmed();
    // Lowercased only to compare prefixes; the value is cut from the trimmed original, so
    // "SELECT:B" gives the key "B" with its case kept.
    const QString lowered = trimmed.toLower();
    if (lowered.startsWith(QLatin1String("select_many:"))) {
        // 12 is the length of "select_many:". The answer "select_many:1, 3," becomes "1, 3": parts
        // are trimmed and the empty one after the last comma is dropped.
        QStringList keys = trimmed.mid(12).split(u',');
        for (QString& key : keys)
            key = key.trimmed();
        keys.removeAll(QString());
        // all_of is true for an empty list, so that case needs its own test. One unknown key
        // rejects the whole answer rather than sending part of it.
        if (keys.isEmpty() || !std::all_of(keys.begin(), keys.end(), isOption))
            return std::nullopt;
        return keys.join(QStringLiteral(", "));
    }
    if (lowered.startsWith(QLatin1String("select:"))) {
        const QString key = trimmed.mid(7).trimmed();
        return !key.isEmpty() && isOption(key) ? std::optional(key) : std::nullopt;
    }
    // When the question takes no free text, a "text:" answer falls through to none.
    if (lowered.startsWith(QLatin1String("text:")) && question->allowsFreeText) {
        const QString text = trimmed.mid(5).trimmed();
        return text.isEmpty() ? std::nullopt : std::optional(text);
    }
    return std::nullopt;
}

}  // namespace SessionQueries
