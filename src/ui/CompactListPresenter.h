#pragma once

#include "ui/SessionRows.h"

#include "ui/KeyedListModel.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class Clock;
class ClockTimer;
class IslandPresenter;
class IslandFeed;

/// The compact island's list: the live sessions that work or wait, grouped by project under a
/// header, those waiting for an answer first, with the footer that opens the expanded panel. One keyed list holds the headers
/// ("header" rows) and the sessions ("session" rows), so a change redraws only its own row.
/// Main thread only.
class CompactListPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(KeyedListModel* items READ items CONSTANT)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString footerText READ footerText NOTIFY changed)
    Q_PROPERTY(QString character READ character NOTIFY changed)
    Q_PROPERTY(QObject* island READ island CONSTANT)

public:
    /// Seconds without change after which an idle session leaves the list.
    static constexpr qint64 liveIntervalSecs = 600;

    CompactListPresenter(IslandFeed& feed, IslandPresenter& island, std::shared_ptr<Clock> clock,
                         QObject* parent = nullptr);
    ~CompactListPresenter() override;

    [[nodiscard]] KeyedListModel* items() const { return m_rebuilds.current(m_items); }
    [[nodiscard]] bool isEmpty() const { return m_rebuilds.current(m_isEmpty); }
    /// The first session scan has not finished.
    [[nodiscard]] bool scanning() const;
    [[nodiscard]] QString emptyText() const;
    [[nodiscard]] QString footerText() const { return m_rebuilds.current(m_footerText); }
    /// The empty state's mascot.
    [[nodiscard]] QString character() const;
    /// The card actions go to the island presenter.
    [[nodiscard]] QObject* island() const;

    /// Brings the session's terminal to the front; set by whoever owns the terminals.
    std::function<void(const ConversationReader::ConversationInfo&)> onFocusSession;

    Q_INVOKABLE void focusSession(const QString& sessionId);
    /// The footer: switches to the expanded panel.
    Q_INVOKABLE void openExpanded();

public slots:
    void rebuild();

signals:
    void changed();

private:
    /// Brings the rows and figures up to date, without telling the views.
    void build();

    struct Entry {
        const ConversationReader::ConversationInfo* session;
        /// The card it shows, if any ("question" or "permission").
        QString cardKind;
    };
    struct Group {
        QString key;
        QList<Entry> sessions;
    };
    [[nodiscard]] QList<Group> groupsUrgentFirst(const SessionListRules& rules) const;

    IslandFeed& m_feed;
    IslandPresenter& m_island;
    std::shared_ptr<Clock> m_clock;
    KeyedListModel* m_items;
    SessionCardModels m_cards;
    SessionRows::RebuildGate m_rebuilds;
    std::unique_ptr<ClockTimer> m_ageTick;
    bool m_isEmpty = true;
    QString m_footerText;
};
