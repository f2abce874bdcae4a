#pragma once

#include "usage/AgentUsage.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <optional>

class SecretVault;
struct UsageGathering;

/// The Claude entry of a gathering: the day's tokens and cost, the rate-limit windows from the
/// rate-limit file or the vendor's usage endpoint, and the plan from Claude Code's credentials.
/// Keeps what outlives one gathering: the endpoint's last answer and its back-off. Main thread
/// only; the file reads run in the background.
class ClaudeUsageSource {
public:
    /// The rate-limit windows and plan the usage endpoint answered.
    struct OAuthRateLimits {
        int fiveHourPct = 0;
        int fiveHourResetIn = 0;
        int sevenDayPct = 0;
        int sevenDayResetIn = 0;
        std::optional<QString> planName;
    };

    /// Claude Code's credentials are looked up in its file, then in `secrets`.
    explicit ClaudeUsageSource(const SecretVault& secrets);
    Q_DISABLE_COPY_MOVE(ClaudeUsageSource)

    /// Absent, with an error under "claude", when there is no ~/.claude. The caller keeps this
    /// source and `gathering` until the fetch ends.
    QCoro::Task<std::optional<AgentUsage>> fetch(UsageGathering& gathering);

    /// The display name of the plan tier Claude Code's credentials name (its file, then the
    /// item of `secrets`); empty when none names a tier, so no plan badge is shown. Reads a
    /// file; any thread.
    [[nodiscard]] static QString planName(const SecretVault& secrets);
    [[nodiscard]] static QString planDisplayName(const std::optional<QString>& tier);

private:
    QCoro::Task<std::optional<OAuthRateLimits>> fetchOAuthRateLimits(UsageGathering& gathering);

    const SecretVault& m_secrets;
    /// The endpoint's last good answer (at first, the disk cache's) and the time before which
    /// it is not asked again.
    std::optional<OAuthRateLimits> m_lastAnswer;
    std::optional<QDateTime> m_backoffUntil;
};
