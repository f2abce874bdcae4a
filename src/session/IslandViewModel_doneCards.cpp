#include "session/IslandViewModelPrivate.h"

#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"

using ConversationReader::ConversationInfo;

void IslandViewModel::showHighlight(const ConversationInfo& conversation, bool immediate)
{
    d->m_doneTurnGate->showHighlight(conversation, immediate);
}

void IslandViewModel::presentHighlight(const ConversationInfo& conversation)
{
    d->m_doneTurnGate->presentHighlight(conversation);
}

bool IslandViewModel::isDoneTurnAlreadyNotified(const ConversationInfo& conversation) const
{
    return d->m_doneTurnGate->isDoneTurnAlreadyNotified(conversation);
}

const std::optional<ConversationInfo>& IslandViewModel::justDoneConv() const
{
    return d->m_doneTurnGate->justDone();
}

void IslandViewModel::setJustDone(const ConversationInfo& conversation, double seconds)
{
    d->m_doneTurnGate->setJustDone(conversation, seconds);
}

void IslandViewModel::clearJustDone()
{
    d->m_doneTurnGate->clearJustDone();
}

const QHash<QString, HighlightState>& IslandViewModel::highlightStates() const
{
    return d->m_doneCards->states();
}

bool IslandViewModel::isHighlightTimerRunning() const
{
    return d->m_doneCards->isTimerRunning();
}

void IslandViewModel::removeHighlight(const QString& sessionId)
{
    d->m_doneCards->remove(sessionId);
}

void IslandViewModel::dismissHighlight(const std::optional<QString>& sessionId)
{
    d->m_doneCards->dismiss(sessionId);
}

void IslandViewModel::toggleHighlightPin(const QString& sessionId)
{
    d->m_doneCards->togglePin(sessionId);
}

void IslandViewModel::setHighlightPaused(const QString& sessionId, bool paused)
{
    d->m_doneCards->setPaused(sessionId, paused);
}

void IslandViewModel::setHighlightQueue(const QList<ConversationInfo>& queue)
{
    d->m_doneCards->setCards(queue);
}
