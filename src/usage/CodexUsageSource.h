#pragma once

#include "usage/AgentUsage.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <optional>

struct UsageGathering;

/// The Codex entry of a gathering: the vendor's usage endpoint with the Codex CLI's tokens
/// (refreshed once when refused), and the day's tokens from the rollouts. Keeps nothing from
/// one gathering to the next. Main thread only; the file reads run in the background.
class CodexUsageSource {
public:
    /// Absent, with an error under "codex", without a token in ~/.codex/auth.json. The caller
    /// keeps this source and `gathering` until the fetch ends.
    QCoro::Task<std::optional<AgentUsage>> fetch(UsageGathering& gathering);

    /// config.toml's "chatgpt_base_url" ending in "/backend-api", else the configured default.
    [[nodiscard]] static QString backendBaseURL();
    [[nodiscard]] static QString planName(const std::optional<QString>& planType);
    /// The figures of a usage endpoint's answer, taken at the current time.
    [[nodiscard]] static AgentUsage usageFromAnswer(const QJsonObject& body);
};
