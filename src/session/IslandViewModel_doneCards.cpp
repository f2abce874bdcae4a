/*
 * Forwards the handling of done cards to the gate object, which holds the finished conversation on
 * display and decides whether a turn was already announced.
 */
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

// Handed out by reference, so a caller that needs the value beyond a later setJustDone or
// clearJustDone should take a copy.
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
