#pragma once

#include "usage/AgentUsage.h"

#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>

#include <optional>

class UsageSnapshotCoordinator;

/// Publishes token usage and rate limits per agent (agent key → usage), as the usage snapshot
/// it refreshes from tells them. The published state changes on the main thread only.
class UsageDataProvider : public QObject {
    Q_OBJECT
public:
    /// Refreshes from `snapshots`.
    explicit UsageDataProvider(UsageSnapshotCoordinator& snapshots, QObject* parent = nullptr);
    ~UsageDataProvider() override;

    /// Empty until the first refresh.
    [[nodiscard]] const QMap<QString, AgentUsage>& usageByAgent() const { return m_usageByAgent; }
    [[nodiscard]] std::optional<QDateTime> lastRefresh() const { return m_lastRefresh; }

    /// Takes the shared usage snapshot (Gemini included) and publishes it.
    virtual QCoro::Task<> refreshUsage();

signals:
    void usageByAgentChanged();

protected:
    void publishUsage(QMap<QString, AgentUsage> usage);

private:
    UsageSnapshotCoordinator& m_snapshots;
    QMap<QString, AgentUsage> m_usageByAgent;
    std::optional<QDateTime> m_lastRefresh;
};
