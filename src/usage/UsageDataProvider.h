#pragma once

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

/// Usage of one agent as the usage sync reports it.
struct AgentUsage {
    int sessionPct = 0;
    int weeklyPct = 0;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;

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
