#pragma once

#include "session/SessionTypes.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

struct SessionSources;

/// The expanded list's history: each project's recent sessions and counts, and the project
/// folders of this computer. Passes read off the main thread; what they publish lands on it.
/// Main thread only.
class ProjectHistory : public QObject {
    Q_OBJECT

public:
    /// Least time between two passes once a history is shown.
    static constexpr std::chrono::seconds interval{300};

    /// Reads through `sources`, which outlive the history (the model's, replaced in tests).
    explicit ProjectHistory(const SessionSources& sources, QObject* parent = nullptr);

    [[nodiscard]] const QList<ConversationReader::ConversationInfo>& conversations() const { return m_conversations; }
    [[nodiscard]] const QMap<QString, int>& sessionCounts() const { return m_sessionCounts; }
    [[nodiscard]] const QList<LocalDeviceProjectInfo>& deviceProjects() const { return m_deviceProjects; }
    /// Replaces the history and its per-project counts, as a pass does.
    void set(const QList<ConversationReader::ConversationInfo>& conversations, const QMap<QString, int>& counts);
    /// Starts a pass: at once for an empty history, else at most once per `interval`, never two at a time.
    void refreshIfNeeded(const QDateTime& now);
    /// Start of the last pass; absent before the first.
    [[nodiscard]] const std::optional<QDateTime>& lastRefresh() const { return m_lastRefresh; }
    [[nodiscard]] bool isRefreshing() const { return m_isRefreshing; }
    /// Adds the two days before `now` to the history, once per account; `published` gives the
    /// model's sessions when the folders are listed again.
    void backfillRecent(const QDateTime& now, std::function<QList<ConversationReader::ConversationInfo>()> published);
    /// An account was adopted: the next backfill hands its sessions to the mirror again.
    void backfillAgainForAccount() { m_didBackfill = false; }
    /// Hears the sessions a backfill found, before the history takes them; never an empty list.
    std::function<void(const QList<ConversationReader::ConversationInfo>&)> onBackfilled;

signals:
    void historyChanged();
    void deviceProjectsChanged();

private:
    void setDeviceProjects(const QList<LocalDeviceProjectInfo>& projects);
    void relistDeviceProjects(const QList<ConversationReader::ConversationInfo>& published);

    const SessionSources& m_sources;
    QList<ConversationReader::ConversationInfo> m_conversations;
    QMap<QString, int> m_sessionCounts;
    QList<LocalDeviceProjectInfo> m_deviceProjects;
    /// Counts the device-project lists passes published; a list older than the last is dropped.
    quint64 m_deviceProjectsGeneration = 0;
    std::optional<QDateTime> m_lastRefresh;
    bool m_isRefreshing = false;
    bool m_didBackfill = false;
};
