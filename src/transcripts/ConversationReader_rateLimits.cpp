// The rate-limit windows that Claude Code hands its status line, as cache files keep them.
#include "transcripts/RateLimits.h"

#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "shared/UsageSnapshot.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace ConversationReader {

namespace {

// The order is the precedence: firstRateLimitObject stops at the first file that holds a JSON
// object, so a path placed earlier hides those after it.
QStringList rateLimitCacheFiles()
{
    QStringList files;
    if (const auto own = Paths::runtimeFile(QStringLiteral("vestibrook-rl.json")))
        files << *own;
    files << Paths::home(QStringLiteral(".tern-lagoon/cache/rl.json"))
          << Paths::temp() + QStringLiteral("/tern-lagoon-rl.json");
    return files;
}

// Files are neither merged nor compared by age. One that can't be read, or holds something other
// than an object, gives way to the next path.
std::optional<QJsonObject> firstRateLimitObject()
{
    for (const QString& path : rateLimitCacheFiles()) {
        const std::optional<QByteArray> content = OwnedFile::read(path);
        if (!content)
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(*content);
        // Malformed text parses to a null document, which fails this test too; an empty object
        // passes it and ends the search.
        if (document.isObject())
            return document.object();
    }
    return std::nullopt;
}

// A window that has already reset reports nothing used, whatever the cache still says.
int percentUnlessReset(int percent, const QJsonValue& window, double nowSeconds)
{
    const double resetsAt = ClaudeUsageRateLimitParser::resetEpochSeconds(window.toObject());
    // A reset time of zero or less leaves the percentage as it is. With a reset at 1000, 40
    // percent stays 40 at 1000.0 and becomes 0 at 1000.5.
    return resetsAt > 0 && resetsAt < nowSeconds ? 0 : percent;
}

}  // namespace

std::optional<RateLimitInfo> readRateLimits(const QDateTime& now)
{
    const std::optional<QJsonObject> windows = firstRateLimitObject();
    if (!windows)
        return std::nullopt;
    // Dividing as a double keeps the fraction: 1500 ms becomes 1.5, already past a reset at 1.
    const double nowSeconds = double(now.toMSecsSinceEpoch()) / 1000.0;
    const ClaudeUsageRateLimitSnapshot snapshot = ClaudeUsageRateLimitParser::parseWithWeeklyFallback(*windows, now);
    RateLimitInfo info;
    info.fiveHourPct = percentUnlessReset(snapshot.fiveHourPct, windows->value(QLatin1String("five_hour")), nowSeconds);
    info.sevenDayPct = percentUnlessReset(snapshot.sevenDayPct, windows->value(QLatin1String("seven_day")), nowSeconds);
    info.fiveHourResetIn = snapshot.fiveHourResetIn;
    info.sevenDayResetIn = snapshot.sevenDayResetIn;
    return info;
}

}  // namespace ConversationReader
