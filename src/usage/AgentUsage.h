#pragma once

#include "shared/UsageSnapshot.h"

#include <QList>
#include <QString>

#include <optional>

/// One agent's usage in a snapshot, filed under `agent` ("claude", "codex" or "gemini").
struct AgentUsage {
    QString agent{};
    int sessionPct = 0;      ///< the agent's short window (five hours for Claude); 0 when not reported
    int sessionResetIn = 0;  ///< seconds
    int weeklyPct = 0;
    int weeklyResetIn = 0;  ///< seconds
    std::optional<int> deficitPct{};
    qint64 inputTokens = 0;  ///< of the local calendar day
    qint64 outputTokens = 0;
    qint64 cacheTokens = 0;
    std::optional<double> estimatedCostToday{};  ///< US dollars
    std::optional<double> estimatedCost30d{};
    std::optional<qint64> creditsRemaining{};
    std::optional<QString> planName{};
    QList<ModelTierUsage> modelTiers{};

    bool operator==(const AgentUsage&) const = default;
};
