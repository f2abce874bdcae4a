#include "session/IslandViewModel.h"

#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"

using ConversationReader::ConversationInfo;

struct IslandViewModel::DoneTurnHostAdapter final : DoneTurnHost {
    explicit DoneTurnHostAdapter(IslandViewModel& model) : model(model) {}
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { model.startMirrorTask(std::move(call)); }
    std::optional<QString> codexParentSessionId(const ConversationInfo& conversation) const override
    {
        return model.codexParentSessionId(conversation);
    }
    QList<ConversationInfo> subAgentsOf(const QString& sessionId) const override
    {
        return model.m_subAgentsByParent.value(sessionId);
    }
    void forgetDoneCardMarks(const QString& sessionId) override { model.forgetDoneCardMarks(sessionId); }

    IslandViewModel& model;
};

void IslandViewModel::createDoneTurnGate()
{
    m_doneTurnHost = std::make_shared<DoneTurnHostAdapter>(*this);
    m_doneTurnGate = new DoneTurnGate(m_clock, *m_store, *m_doneCards, *m_display, *m_doneTurnHost, this);
    connect(m_doneTurnGate, &DoneTurnGate::justDoneChanged, this, &IslandViewModel::changed);
}

void IslandViewModel::runDoneCardGate(qsizetype index, const ConversationInfo& done, const ConversationInfo& listed,
                                      const std::optional<QString>& assistantText)
{
    m_doneTurnGate->gateFinishedTurn(index, done, listed, assistantText);
}

void IslandViewModel::showHighlight(const ConversationInfo& conversation, bool immediate)
{
    m_doneTurnGate->showHighlight(conversation, immediate);
}

void IslandViewModel::presentHighlight(const ConversationInfo& conversation)
{
    m_doneTurnGate->presentHighlight(conversation);
}

bool IslandViewModel::isDoneTurnAlreadyNotified(const ConversationInfo& conversation) const
{
    return m_doneTurnGate->isDoneTurnAlreadyNotified(conversation);
}

const std::optional<ConversationInfo>& IslandViewModel::justDoneConv() const
{
    return m_doneTurnGate->justDone();
}

void IslandViewModel::setJustDone(const ConversationInfo& conversation, double seconds)
{
    m_doneTurnGate->setJustDone(conversation, seconds);
}

void IslandViewModel::clearJustDone()
{
    m_doneTurnGate->clearJustDone();
}

const QHash<QString, HighlightState>& IslandViewModel::highlightStates() const
{
    return m_doneCards->states();
}

bool IslandViewModel::isHighlightTimerRunning() const
{
    return m_doneCards->isTimerRunning();
}

void IslandViewModel::removeHighlight(const QString& sessionId)
{
    m_doneCards->remove(sessionId);
}

void IslandViewModel::dismissHighlight(const std::optional<QString>& sessionId)
{
    m_doneCards->dismiss(sessionId);
}

void IslandViewModel::toggleHighlightPin(const QString& sessionId)
{
    m_doneCards->togglePin(sessionId);
}

void IslandViewModel::setHighlightPaused(const QString& sessionId, bool paused)
{
    m_doneCards->setPaused(sessionId, paused);
}

void IslandViewModel::setHighlightQueue(const QList<ConversationInfo>& queue)
{
    m_doneCards->setCards(queue);
}
