/*
 * Turns the state of the session feed into the strings, counts and card maps that the island's
 * view binds to, and carries the user's choices back out. Changes in the store, board, display
 * state, feed and history all lead to rebuild(), which refreshes the permission card model and
 * emits changed(); the text and count getters work from the feed anew on each read. An outgoing
 * decision or answer is marked under its card's key before it is handed over, and the completion
 * callback removes the mark. The cards read those marks to show themselves as busy.
 */
#include "ui/IslandPresenter.h"

#include "platform/Clock.h"
#include "session/DisplayState.h"
#include "session/IslandFeed.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/ProjectHistory.h"
#include "session/QuestionCards.h"
#include "session/ScreenText.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "ui/IslandActions.h"
#include "ui/PermissionCardText.h"
#include "ui/RunningSessions.h"

#include <QPointer>
#include <QVariantList>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

/// A Codex "Bash" request read off a transcript view rather than a prompt: never a card.
bool isCodexTranscriptArtifact(const PermissionInfo& request)
{
    return request.agentType == ConversationReader::AgentType::codex && request.tool == QLatin1String("Bash") &&
           isCodexTranscriptArtifactText(request.description);
}

/// What a session row shows while its permission is known by name only.
QVariantMap permissionRequestedCard(const QString& sessionId)
{
    // The card has no options, so it offers nothing to decide. The id is made a QString explicitly
    // because, with Qt's string builder turned on, the sum is a different type that does not go
    // straight into a QVariant.
    return {{QStringLiteral("id"), QString(QStringLiteral("requested:") + sessionId)},
            {QStringLiteral("kind"), QStringLiteral("permissionRequested")},
            {QStringLiteral("text"), QStringLiteral("permission requested...")}};
}

/// Labels that stand for typing an own answer; a multi-select card leaves them out.
bool isFreeTextLabel(const QString& label)
{
    // The whole label is compared after trimming and lowercasing: " Other " matches, "Other
    // reason" does not. New entries must be in lower case, or they can never match.
    static const QSet<QString> labels{QStringLiteral("type something"), QStringLiteral("other"),
                                      QStringLiteral("custom"), QStringLiteral("free text"),
                                      QStringLiteral("type your own answer")};
    return labels.contains(label.trimmed().toLower());
}

}  // namespace

IslandPresenter::IslandPresenter(IslandFeed& feed, PermissionDecisions& decisions, QuestionAnswering& answering,
                                 QObject* parent)
    : QObject(parent),
      m_feed(feed),
      m_decisions(decisions),
      m_answering(answering),
      m_permissionCards(new KeyedListModel(this))
{
    // The card model is created once, with this object as its parent, and afterwards only its rows
    // are replaced; the view may hold on to it because the property is declared constant.
    const SessionListSources sources = m_feed.listSources();
    connect(&sources.store, &SessionStore::publishedChanged, this, &IslandPresenter::rebuild);
    for (auto signal : {&PermissionBoard::pendingPermissionsChanged, &PermissionBoard::pendingQuestionsChanged})
        connect(&sources.board, signal, this, &IslandPresenter::rebuild);
    for (auto signal :
         {&DisplayState::modeChanged, &DisplayState::mutedProjectsChanged, &DisplayState::characterStyleChanged})
        connect(&sources.display, signal, this, &IslandPresenter::rebuild);
    connect(&m_feed, &IslandFeed::hasCompletedInitialScanChanged, this, &IslandPresenter::rebuild);
    connect(&sources.history, &ProjectHistory::historyChanged, this, &IslandPresenter::rebuild);
    // Nothing has been signalled yet, so this first call fills the model with what the feed
    // already holds.
    rebuild();
}

QString IslandPresenter::displayMode() const
{
    return DisplayModes::rawValue(m_feed.display().mode());
}

int IslandPresenter::activeCount() const
{
    return RunningSessions::count(m_feed.listSources());
}

int IslandPresenter::totalCount() const
{
    const SessionListSources sources = m_feed.listSources();
    const auto& conversations = sources.store.published();
    // Uses the same isCounted test as hasCompacting(), so a session left out of the total cannot
    // set the compacting mood either.
    return int(std::count_if(conversations.begin(), conversations.end(),
                             [&](const ConversationInfo& c) { return RunningSessions::isCounted(sources, c); }));
}

bool IslandPresenter::hasCompacting() const
{
    const SessionListSources sources = m_feed.listSources();
    const SessionStore& store = sources.store;
    // Compaction is known from two places, the conversation's own state and the store's record for
    // the session id; either is enough.
    return std::any_of(store.published().begin(), store.published().end(), [&](const ConversationInfo& c) {
        return RunningSessions::isCounted(sources, c) &&
               (c.state == SessionState::compacting || store.isCompacting(c.sessionId));
    });
}

bool IslandPresenter::needsAttention() const
{
    const PermissionBoard& board = m_feed.listSources().board;
    return !board.cards().rows().isEmpty() || !board.questions().rows().isEmpty();
}

QString IslandPresenter::mood() const
{
    // The order is the priority: a waiting card hides compaction, and compaction hides running
    // sessions.
    if (needsAttention())
        return QStringLiteral("permission");
    if (hasCompacting())
        return QStringLiteral("compacting");
    return activeCount() > 0 ? QStringLiteral("working") : QStringLiteral("ready");
}

QString IslandPresenter::statusText() const
{
    // Permissions come before questions, and the two are not added up: two permissions and three
    // questions read "2 permission". A count of zero falls through to the next test.
    if (const qsizetype permissions = m_feed.listSources().board.cards().rows().size())
        return tr("%1 permission").arg(permissions);
    if (const qsizetype questions = m_feed.listSources().board.questions().rows().size())
        return tr("%1 question").arg(questions);
    const int active = activeCount();
    return active < 1 ? tr("idle") : tr("%1 running").arg(active);
}

QString IslandPresenter::statusTone() const
{
    // Tests in the same order as statusText(), so that tone and text describe the same situation;
    // change them together.
    if (needsAttention())
        return QStringLiteral("alert");
    return activeCount() < 1 ? QStringLiteral("idle") : QStringLiteral("running");
}

QString IslandPresenter::sessionsText() const
{
    const int total = totalCount();
    return total < 1 ? tr("sessions") : tr("%1 sessions").arg(total);
}

QString IslandPresenter::character() const
{
    // Built on mood(), so the mascot changes with the same signal as the mood.
    return CharacterStyles::rawValue(m_feed.display().characterStyle()) + u'/' + mood();
}

QVariantMap IslandPresenter::permissionCard(const PermissionInfo& request, bool codexMultiPrompt) const
{
    const QString key = request.permissionKey();
    // A mark under this key makes the whole card busy, while just the option whose key was stored
    // is shown as submitting. If "2" was chosen among "1", "2" and "3", `busy` is true for the
    // card and `mine` for "2" alone.
    const auto submitting = m_submittingDecisions.constFind(key);
    const bool busy = submitting != m_submittingDecisions.cend();
    QVariantList options;
    for (const PermissionInfo::Option& option : request.options) {
        const bool mine = busy && *submitting == option.key;
        options << QVariantMap{{QStringLiteral("key"), option.key},
                               {QStringLiteral("text"), PermissionCardText::optionLabel(option.label, codexMultiPrompt, mine)},
                               {QStringLiteral("tint"), PermissionCardText::optionTint(option.label)},
                               {QStringLiteral("submitting"), mine}};
    }
    // The description goes out twice: cleaned for display and raw as the request carried it. The
    // id must remain the permission key, because decide() finds the request again by it.
    return {{QStringLiteral("id"), key},
            {QStringLiteral("kind"), QStringLiteral("permission")},
            {QStringLiteral("tool"), request.tool},
            {QStringLiteral("description"), PermissionCardText::cleanPermissionCardText(request.description)},
            {QStringLiteral("rawDescription"), request.description},
            {QStringLiteral("options"), options},
            {QStringLiteral("busy"), busy}};
}

QVariantMap IslandPresenter::questionCard(const PermissionInfo& question) const
{
    QVariantList options;
    // Single-choice questions keep their free-text labels as ordinary options. A multi-select card
    // loses them and has `freeText` false below as well, so it offers listed choices alone.
    for (const PermissionInfo::Option& option : question.options)
        if (!question.multiSelect || !isFreeTextLabel(option.label))
            options << QVariantMap{{QStringLiteral("key"), option.key}, {QStringLiteral("label"), option.label}};
    return {{QStringLiteral("id"), question.permissionKey()},
            {QStringLiteral("kind"), QStringLiteral("question")},
            {QStringLiteral("question"), question.question},
            {QStringLiteral("options"), options},
            {QStringLiteral("multiSelect"), question.multiSelect},
            {QStringLiteral("freeText"), question.allowsFreeText && !question.multiSelect},
            {QStringLiteral("busy"), m_submittingQuestions.contains(question.permissionKey())},
            {QStringLiteral("failure"), m_undeliveredQuestions.contains(question.permissionKey())
                                            ? tr("The answer did not reach the session's terminal. Try again, or answer there.")
                                            : QString()}};
}

QList<QVariantMap> IslandPresenter::sessionCards(const ConversationInfo& conversation, CardKinds kinds) const
{
    QList<QVariantMap> cards;
    // Questions go in first, so they stand above the permissions when both kinds are asked for.
    if (kinds.testFlag(CardKind::question))
        for (const PermissionInfo& question : m_feed.listSources().board.questions().rows())
            if (question.sessionId == conversation.sessionId)
                cards << questionCard(question);
    if (kinds.testFlag(CardKind::permission))
        cards << sessionPermissionCards(conversation);
    return cards;
}

QList<QVariantMap> IslandPresenter::sessionPermissionCards(const ConversationInfo& conversation) const
{
    const QList<PermissionInfo> entries =
        filterPermissionsBySession(m_feed.listSources().board.cards().rows(), conversation.sessionId);
    const QList<PermissionInfo> visible =
        withoutPermissions(entries, [](const PermissionInfo& request) { return isCodexTranscriptArtifact(request); });
    // With nothing left to show there are three outcomes. If the session had entries and all were
    // artifacts, or the conversation itself is one, there is no card; otherwise a card is built
    // from the conversation's record; if that yields nothing, the plain "permission requested..."
    // card stands in.
    if (visible.isEmpty()) {
        if (!entries.isEmpty() || PermissionCardText::isCodexBashPermissionArtifact(conversation))
            return {};
        const auto fallback = PermissionCardText::conversationPermissionFallback(conversation, m_feed.clock()->now());
        if (!fallback)
            return {permissionRequestedCard(conversation.sessionId)};
        QVariantMap card = permissionCard(*fallback, false);
        card.insert(QStringLiteral("fallback"), true);  // drawn without the padding of a pending request's card
        return {card};
    }
    const QList<PermissionInfo> requests = PermissionCardText::dedupePermissionCards(visible);
    // Counted after duplicates are removed: two requests that collapse into one card are not a
    // multi-prompt.
    const bool codexMultiPrompt =
        conversation.agentType == ConversationReader::AgentType::codex && requests.size() > 1;
    QList<QVariantMap> cards;
    for (const PermissionInfo& request : requests)
        cards << permissionCard(request, codexMultiPrompt);
    return cards;
}

void IslandPresenter::rebuild()
{
    // A question answered elsewhere takes its failure note with it.
    for (auto key = m_undeliveredQuestions.begin(); key != m_undeliveredQuestions.end();)
        key = questionByKey(*key) ? std::next(key) : m_undeliveredQuestions.erase(key);
    QList<QVariantMap> cards;
    for (const PermissionInfo& request : m_feed.listSources().board.cards().rows())
        cards << permissionCard(request, false);
    // The rows are replaced before changed() goes out, so a listener that reads the model from its
    // handler sees the new cards.
    m_permissionCards->setRows(cards);
    emit changed();
}

void IslandPresenter::rebuildBusyCards()
{
    // Both signals are needed: changed() covers this object's own properties, and
    // cardsBusyChanged() tells other views that cards from sessionCards() have to be fetched
    // again.
    rebuild();
    emit cardsBusyChanged();
}

QString IslandPresenter::selectAnswer(const QString& key)
{
    return QStringLiteral("select:") + key;
}

QString IslandPresenter::selectManyAnswer(QStringList keys)
{
    // The list is taken by value, so sorting leaves the caller's copy alone. The order of clicks
    // does not matter: "3" then "1" gives "select_many:1,3". Keys sort as strings, so "10" comes
    // before "2".
    keys.sort();
    return QStringLiteral("select_many:") + keys.join(u',');
}

QString IslandPresenter::textAnswer(const QString& text)
{
    return QStringLiteral("text:") + text;
}

void IslandPresenter::showMinimal()
{
    m_feed.setDisplayMode(DisplayMode::minimal);
}

void IslandPresenter::showCompact()
{
    m_feed.setDisplayMode(DisplayMode::compact);
}

void IslandPresenter::showExpanded()
{
    m_feed.setDisplayMode(DisplayMode::expanded);
}

void IslandPresenter::collapse()
{
    // The feed call is a toggle, so the mode is checked first; a collapse that arrives when the
    // island is no longer expanded does nothing.
    if (m_feed.display().mode() == DisplayMode::expanded)
        m_feed.toggleExpanded();
}

void IslandPresenter::close()
{
    m_feed.display().hide();
}

void IslandPresenter::openSettings()
{
    // Calling an empty std::function throws, so without a handler the request is dropped.
    if (onOpenSettings)
        onOpenSettings();
}

std::optional<PermissionInfo> IslandPresenter::permissionByKey(const QString& key) const
{
    for (const PermissionInfo& request : m_feed.listSources().board.cards().rows())
        if (request.permissionKey() == key)
            return request;
    // A fallback card has no entry on the board, so its request is built again from the
    // conversation and compared by key. This relies on the key coming out the same although the
    // time passed in is later than when the card was drawn. The result is returned by value
    // because such a request is stored nowhere.
    for (const ConversationInfo& conversation : m_feed.listSources().store.published())
        if (conversation.state == SessionState::permission && conversation.permissionTool)
            if (auto fallback = PermissionCardText::conversationPermissionFallback(conversation, m_feed.clock()->now());
                fallback && fallback->permissionKey() == key)
                return fallback;
    return std::nullopt;
}

const PermissionInfo* IslandPresenter::questionByKey(const QString& key) const
{
    // The pointer refers to a row on the board, so use it at once and do not keep it past a change
    // of the board's questions.
    for (const PermissionInfo& question : m_feed.listSources().board.questions().rows())
        if (question.permissionKey() == key)
            return &question;
    return nullptr;
}

void IslandPresenter::decide(const QString& cardId, const QString& optionKey)
{
    const std::optional<PermissionInfo> request = permissionByKey(cardId);
    if (!request || m_submittingDecisions.contains(cardId))
        return;
    // The mark is set before the rebuild and before submit(), so a second click is refused and a
    // callback that ran at once would still find a mark to remove. The stored option key tells the
    // card which button to show as submitting.
    m_submittingDecisions.insert(cardId, optionKey);
    rebuildBusyCards();
    // The decision may finish after this presenter is gone; the QPointer is null by then and the
    // callback does nothing. The card id is captured by value for the same reason.
    m_decisions.submit(*request, optionKey, [self = QPointer(this), cardId] {
        if (self) {
            self->m_submittingDecisions.remove(cardId);
            self->rebuildBusyCards();
        }
    });
}

void IslandPresenter::sendAnswer(const QString& questionId, const QString& answer, bool finishes)
{
    const PermissionInfo* question = questionByKey(questionId);
    if (!question || m_submittingQuestions.contains(questionId))
        return;
    // A question has one answer on its way at a time. Starting a new try also removes the old
    // failure note, so the card shows busy without the earlier error.
    m_submittingQuestions.insert(questionId);
    m_undeliveredQuestions.remove(questionId);
    rebuildBusyCards();
    m_answering.answer(*question, answer, finishes, [self = QPointer(this), questionId](bool delivered) {
        if (!self)
            return;
        self->m_submittingQuestions.remove(questionId);
        // The note is stored before the rebuild, so the card shows it at once. If the question has
        // left the board in the meantime, that same rebuild drops the note again.
        if (!delivered)
            self->m_undeliveredQuestions.insert(questionId);
        self->rebuildBusyCards();
    });
}

void IslandPresenter::selectOption(const QString& questionId, const QString& key)
{
    const PermissionInfo* question = questionByKey(questionId);
    // One pick completes a single-choice question. For a multi-select question it is sent as
    // unfinished, and submitSelection() sends the finishing answer.
    if (question)
        sendAnswer(questionId, selectAnswer(key), !question->multiSelect);
}

void IslandPresenter::submitSelection(const QString& questionId, const QStringList& keys)
{
    // An empty selection is ignored, so the question stays open and is not marked busy.
    if (!keys.isEmpty())
        sendAnswer(questionId, selectManyAnswer(keys), true);
}

void IslandPresenter::submitText(const QString& questionId, const QString& text)
{
    // Text of nothing but spaces is ignored; otherwise the outer white space is cut off, and "
    // yes " is sent as "text:yes".
    if (!text.trimmed().isEmpty())
        sendAnswer(questionId, textAnswer(text.trimmed()), true);
}
