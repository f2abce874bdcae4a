#pragma once

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include "shared/UsageSnapshot.h"

#include <optional>

/// Usage of one agent as the usage sync reports it.
struct AgentUsage {
    QString agent{};
    int sessionPct = 0;
    int sessionResetIn = 0;  ///< seconds
    int weeklyPct = 0;
    int weeklyResetIn = 0;  ///< seconds
    std::optional<int> deficitPct{};
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheTokens = 0;
    std::optional<QString> planName{};
    QList<ModelTierUsage> modelTiers{};

    bool operator==(const AgentUsage&) const = default;
};

/// Publishes token usage and rate limits per agent (agent key → usage). Main thread only.
class UsageDataProvider : public QObject {
    Q_OBJECT
public:
    explicit UsageDataProvider(QObject* parent = nullptr);

    /// Empty until the first refresh.
    [[nodiscard]] const QMap<QString, AgentUsage>& usageByAgent() const { return m_usageByAgent; }

    /// Takes the shared usage snapshot and publishes it on the main thread.
    virtual QCoro::Task<> refreshUsage();

signals:
    void usageByAgentChanged();

protected:
    void publishUsage(QMap<QString, AgentUsage> usage);

private:
    QMap<QString, AgentUsage> m_usageByAgent;
};
