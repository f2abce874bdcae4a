/*
 * Turns the queue of finished turns into the rows of the done panel. Both queue signals lead to
 * publish(), which reads the duration, the cards and their countdown states afresh and hands the
 * model a complete set of rows. Hover, pin and close calls from the view go straight to the queue
 * and alter nothing here; the rows follow when the queue signals.
 */
#include "ui/DonePanelPresenter.h"

#include "session/DoneCardQueue.h"

#include <cmath>

using ConversationReader::ConversationInfo;

namespace {

constexpr qsizetype branchLimit = 20;

// A worktree without a name shows "WT"; a session outside any worktree shows "main", whatever its
// branch.
QString worktreeTag(const ConversationInfo& conversation)
{
    if (!conversation.isWorktree)
        return QStringLiteral("main");
    return conversation.worktreeName.value_or(QStringLiteral("WT"));
}

QString branchText(const std::optional<QString>& branch)
{
    if (!branch || *branch == QLatin1String("main") || *branch == QLatin1String("master"))
        return {};
    // The limit does not count the dots: 20 characters stay whole, while 21 become 20 plus "...",
    // 23 in all.
    return branch->size() > branchLimit ? branch->left(branchLimit) + QStringLiteral("...") : *branch;
}

// The answer wins over the tool. Both are trimmed first, so an answer of blanks alone counts as
// none and the last tool is named instead.
QString summary(const ConversationInfo& conversation)
{
    const QString answer = conversation.lastAssistantMessage.value_or(QString()).trimmed();
    if (!answer.isEmpty())
        return answer;
    const QString tool = conversation.lastToolUse.value_or(QString()).trimmed();
    return tool.isEmpty() ? QString() : QStringLiteral("Finished: ") + tool;
}

QString promptMarker(const ConversationInfo& conversation)
{
    // A message that is both from peers and a skill call is marked "peers".
    if (conversation.isPeersMessage)
        return QStringLiteral("peers");
    return conversation.isAgentInvokedSkill ? QStringLiteral("skill") : QString();
}

}  // namespace

DonePanelPresenter::DonePanelPresenter(DoneCardQueue& queue, std::function<double()> duration, QObject* parent)
    : QObject(parent), m_queue(queue), m_duration(std::move(duration)), m_cards(new KeyedListModel(this))
{
    connect(&m_queue, &DoneCardQueue::cardsChanged, this, &DonePanelPresenter::publish);
    connect(&m_queue, &DoneCardQueue::statesChanged, this, &DonePanelPresenter::publish);
    // Picks up cards that were queued before this presenter was connected.
    publish();
}

DonePanelPresenter::~DonePanelPresenter() = default;

QVariantMap DonePanelPresenter::card(const ConversationInfo& conversation)
{
    return {{QStringLiteral("id"), conversation.sessionId},
            {QStringLiteral("project"), conversation.projectName},
            {QStringLiteral("worktree"), worktreeTag(conversation)},
            {QStringLiteral("isWorktree"), conversation.isWorktree},
            {QStringLiteral("branch"), branchText(conversation.branchName)},
            {QStringLiteral("agent"), ConversationReader::AgentTypes::rawValue(conversation.agentType)},
            {QStringLiteral("prompt"), conversation.lastUserMessage ? QStringLiteral("> ") + *conversation.lastUserMessage
                                                                     : QString()},
            {QStringLiteral("marker"), promptMarker(conversation)},
            {QStringLiteral("summary"), summary(conversation)}};
}

double DonePanelPresenter::fraction(const HighlightState* state, double duration)
{
    // Written as !(duration > 0) so that a NaN duration also ends here, which duration <= 0 would
    // let through.
    if (!state || !(duration > 0))
        return 0;
    const double share = state->remaining / duration;
    // std::clamp would pass a NaN on, hence the test before it. With 3 of 12 seconds left the
    // share is 0.25; with 12 left after the setting drops to 8, 1.5 is cut to 1.
    return std::isnan(share) ? 0 : std::clamp(share, 0.0, 1.0);
}

void DonePanelPresenter::publish()
{
    // Read once per pass, so all cards are measured against the same duration and a changed
    // setting counts from the next publish.
    const double duration = m_duration();
    QList<QVariantMap> rows;
    const QHash<QString, HighlightState>& states = m_queue.states();
    for (const ConversationInfo& conversation : m_queue.cards()) {
        QVariantMap row = card(conversation);
        const auto state = states.constFind(conversation.sessionId);
        // A card without a countdown state still gets its row, with fraction 0 and unpinned.
        const HighlightState* known = state == states.cend() ? nullptr : &*state;
        row.insert(QStringLiteral("fraction"), fraction(known, duration));
        row.insert(QStringLiteral("pinned"), known && known->pinned);
        rows << row;
    }
    m_cards->setRows(rows);
}

void DonePanelPresenter::setHovered(const QString& sessionId, bool hovered)
{
    m_queue.setPaused(sessionId, hovered);
}

void DonePanelPresenter::togglePin(const QString& sessionId)
{
    m_queue.togglePin(sessionId);
}

void DonePanelPresenter::close(const QString& sessionId)
{
    m_queue.dismiss(sessionId);
}
