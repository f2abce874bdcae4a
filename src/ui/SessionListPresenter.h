#pragma once

#include "ui/SessionRows.h"

#include "ui/KeyedListModel.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

class BackendMirror;
class Clock;
class ClockTimer;
class IslandPresenter;
class IslandFeed;
struct ProjectSessionGroup;
class SessionListRules;

/// The expanded panel's session list: the state filter chips with their counts, the sessions
/// of the last 48 hours in one section per project ("section" rows, with pin and mute) and
/// their rows ("session" rows), the notice and the older-sessions link. Which main area the
/// panel shows is decided here too. Main thread only.
class SessionListPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(KeyedListModel* items READ items CONSTANT)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
    Q_PROPERTY(bool showsChips READ showsChips NOTIFY changed)
    Q_PROPERTY(bool showsOlderLink READ showsOlderLink NOTIFY changed)
    Q_PROPERTY(QString mainArea READ mainArea NOTIFY changed)
    Q_PROPERTY(int minimumListHeight READ minimumListHeight NOTIFY changed)
    Q_PROPERTY(double heightLimit READ heightLimit NOTIFY changed)
    Q_PROPERTY(QObject* island READ island CONSTANT)

public:
    static constexpr int maximumListHeight = 400;
    static constexpr int sectionRowLimit = 5;

    /// The pins and mutes the user toggles go to `mirror`, which shares them with the phone.
    SessionListPresenter(IslandFeed& feed, IslandPresenter& island, BackendMirror& mirror,
                         std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~SessionListPresenter() override;

    [[nodiscard]] KeyedListModel* items() const { return m_rebuilds.current(m_items); }
    /// "running", "done" and "idle": label, symbol, colour, on, count.
    [[nodiscard]] QVariantList chips() const { return m_rebuilds.current(m_chips); }
    [[nodiscard]] bool showsChips() const;
    [[nodiscard]] bool showsOlderLink() const { return m_rebuilds.current(m_showsOlderLink); }
    /// "skeleton", "noMatch", "list" or "empty".
    [[nodiscard]] QString mainArea() const { return m_rebuilds.current(m_mainArea); }
    [[nodiscard]] int minimumListHeight() const { return m_rebuilds.current(m_hasGroups) ? 200 : 0; }
    [[nodiscard]] QObject* island() const;
    [[nodiscard]] const QSet<QString>& activeStateFilters() const { return m_activeStateFilters; }

    /// How high the list may grow on the primary screen.
    [[nodiscard]] double heightLimit() const;

    std::function<void(const ConversationReader::ConversationInfo&)> onFocusSession;
    /// Opens the window of every project's older sessions.
    std::function<void()> onOpenOlderSessions;

    Q_INVOKABLE void toggleStateFilter(const QString& key);
    Q_INVOKABLE void resetFilters();
    Q_INVOKABLE void toggleProjectExpansion(const QString& projectId);
    /// Flips the project's pin or mute through the uploader, which keeps it on this computer
    /// and shares it with the paired account; nothing before the uploader exists.
    Q_INVOKABLE void togglePin(const QString& projectId);
    Q_INVOKABLE void toggleMute(const QString& projectId);
    Q_INVOKABLE void openOlderSessions();
    Q_INVOKABLE void focusSession(const QString& sessionId);

public slots:
    void rebuild();

signals:
    void changed();

private:
    /// Brings the rows and figures up to date, without telling the views.
    void build();
    [[nodiscard]] QVariantMap sectionRow(const SessionListRules& rules, const ProjectSessionGroup& group, bool last) const;
    void addSessionRows(const SessionListRules& rules, const ProjectSessionGroup& group, bool lastSection,
                        QList<QVariantMap>& rows);
    void buildChips(const SessionListRules& rules);
    [[nodiscard]] QString pickMainArea(bool anyRecent, bool moreHistory) const;
    [[nodiscard]] std::optional<QString> groupName(const QString& projectId) const;
    void toggleProjectFlag(const QString& projectId, bool pin);

    IslandFeed& m_feed;
    IslandPresenter& m_island;
    BackendMirror& m_mirror;
    std::shared_ptr<Clock> m_clock;
    KeyedListModel* m_items;
    SessionCardModels m_cards;
    SessionRows::RebuildGate m_rebuilds;
    std::unique_ptr<ClockTimer> m_ageTick;
    QSet<QString> m_activeStateFilters;
    QSet<QString> m_expandedProjects;
    QSet<QString> m_collapsedProjects;
    /// Project key to display name and whether its section is open, as last shown.
    QHash<QString, std::pair<QString, bool>> m_sections;
    QVariantList m_chips;
    bool m_showsOlderLink = false;
    bool m_hasGroups = false;
    QString m_mainArea;
};
