#pragma once

#include "session/SessionTypes.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class ClockTimer;

/// The done cards on show, first shown first, each with its countdown; a pinned or paused card
/// misses the ticks, and a card leaves when its countdown runs out or it is dismissed. Which
/// turns earn a card is the model's gate. Main thread only.
class DoneCardQueue : public QObject {
    Q_OBJECT

public:
    explicit DoneCardQueue(std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~DoneCardQueue() override;

    [[nodiscard]] const QList<ConversationReader::ConversationInfo>& cards() const;
    /// Replaces the cards; those no longer queued lose their countdown.
    void setCards(const QList<ConversationReader::ConversationInfo>& cards);
    /// Shows the card for `seconds`; a newer card of the session keeps the old one's place and
    /// pin and counts down afresh.
    void put(const ConversationReader::ConversationInfo& card, double seconds);
    void remove(const QString& sessionId);
    /// The cards of the session and of every session its transcript `sessionFile` holds.
    void removeTranscript(const QString& sessionId, const QString& sessionFile);
    /// The session's cards, or without a session the first card.
    void dismiss(const std::optional<QString>& sessionId);
    /// A pinned card stays until dismissed.
    void togglePin(const QString& sessionId);
    /// Holds the card's countdown while the pointer rests on it.
    void setPaused(const QString& sessionId, bool paused);
    [[nodiscard]] const QHash<QString, HighlightState>& states() const { return m_states; }
    [[nodiscard]] bool isTimerRunning() const { return m_timer != nullptr; }

signals:
    void cardsChanged();
    /// A card's countdown moved, paused or was pinned.
    void statesChanged();

private:
    void startTimer();
    void tick();
    void stopTimerIfIdle();

    std::shared_ptr<Clock> m_clock;
    QList<ConversationReader::ConversationInfo> m_cards;
    QHash<QString, HighlightState> m_states;
    std::unique_ptr<ClockTimer> m_timer;
};
