// A vendor's usage answer read by each of the three readers: whatever it holds, percentages
// stay within 0-100 and reset times within a year.

#include "FuzzSupport.h"
#include "shared/UsageSnapshot.h"
#include "usage/CodexUsageSource.h"
#include "usage/GeminiUsageSource.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// In seconds: 366 days make 31,622,400, which fits an int and covers a leap year.
constexpr int kYear = 366 * 86'400;

// With resetBounded false only the lower limit of the reset time is checked; the Claude windows
// are passed that way, so a year's limit holds just for Codex and Gemini.
void checkWindow(int percent, int resetIn, bool resetBounded)
{
    FUZZ_CHECK(percent >= 0 && percent <= 100);
    FUZZ_CHECK(resetIn >= 0 && (!resetBounded || resetIn <= kYear));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Broken JSON or a top-level array gives an empty object here, so the readers must also cope
    // with an answer that lacks every field.
    const QJsonObject answer = QJsonDocument::fromJson(Fuzz::bytes(data, size).toByteArray()).object();
    const QDateTime now = QDateTime::currentDateTimeUtc();

    const ClaudeUsageRateLimitSnapshot claude = ClaudeUsageRateLimitParser::parseWithWeeklyFallback(answer, now);
    checkWindow(claude.fiveHourPct, claude.fiveHourResetIn, false);
    checkWindow(claude.sevenDayPct, claude.sevenDayResetIn, false);

    const AgentUsage codex = CodexUsageSource::usageFromAnswer(answer);
    checkWindow(codex.sessionPct, codex.sessionResetIn, true);
    checkWindow(codex.weeklyPct, codex.weeklyResetIn, true);

    for (const ModelTierUsage& tier : GeminiUsageSource::modelTiers(answer.value("buckets").toArray(), now))
        checkWindow(tier.usedPct, tier.resetIn, true);
    return 0;
}
