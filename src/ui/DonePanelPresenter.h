#pragma once

#include "session/SessionTypes.h"
#include "ui/KeyedListModel.h"

#include <QObject>

#include <functional>

class DoneCardQueue;

/// The done cards beside the island: one per queued finished turn, with its texts and what is
/// left of the queue's countdown that removes it. Hovering pauses a card's countdown, pinning
/// keeps the card. Main thread only.
class DonePanelPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(KeyedListModel* cards READ cards CONSTANT)

public:
    /// `duration` is the user's setting: how long a card stays, in seconds.
    DonePanelPresenter(DoneCardQueue& queue, std::function<double()> duration, QObject* parent = nullptr);
    ~DonePanelPresenter() override;

    [[nodiscard]] KeyedListModel* cards() const { return m_cards; }

    /// The card's texts for the view.
    [[nodiscard]] static QVariantMap card(const ConversationReader::ConversationInfo& conversation);
    /// The share of the countdown left, within [0, 1]; 0 without a countdown or a duration.
    [[nodiscard]] static double fraction(const HighlightState* state, double duration);

    Q_INVOKABLE void setHovered(const QString& sessionId, bool hovered);
    Q_INVOKABLE void togglePin(const QString& sessionId);
    Q_INVOKABLE void close(const QString& sessionId);

private:
    void publish();

    DoneCardQueue& m_queue;
    std::function<double()> m_duration;
    KeyedListModel* m_cards;
};
