// The Codex CLI's token usage over the local day, from the rollouts' token-count events.
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonScan.h"
#include "transcripts/UsageLedger.h"
#include "transcripts/UsageStats.h"

#include "platform/Paths.h"

#include <QDir>

#include <mutex>

namespace ConversationReader {

namespace {

using detail::JsonScan;
using detail::UsageEntry;

// Five minutes: a result computed at 10:00 is served until 10:05.
constexpr qint64 kFreshForMs = 300 * 1000;

// present tells an object that was read from one that is absent or null, which zero counters alone
// could not.
struct TokenUsage {
    bool present = false;
    qint64 input = 0;
    qint64 output = 0;
    qint64 cached = 0;
};

// A value that is no object is skipped and leaves present false. It must still be consumed, or the
// scan would lose its place in the line.
bool readTokenUsage(JsonScan& scan, TokenUsage& usage)
{
    if (scan.peek() != '{')
        return scan.skip();
    usage.present = true;
    return scan.object([&usage](QByteArrayView key, JsonScan& value) {
        qint64* counter = key == "input_tokens"          ? &usage.input
                          : key == "output_tokens"       ? &usage.output
                          : key == "cached_input_tokens" ? &usage.cached
                                                         : nullptr;
        if (!counter)
            return value.skip();
        *counter = value.integer().value_or(0);
        return value.ok();
    });
}

struct TokenCountInfo {
    bool isObject = false;
    bool empty = true;
    TokenUsage last;
    TokenUsage total;
    std::optional<QString> model;
};

bool readInfo(JsonScan& scan, TokenCountInfo& info)
{
    if (scan.peek() != '{')
        return scan.skip();
    info.isObject = true;
    return scan.object([&info](QByteArrayView key, JsonScan& value) {
        info.empty = false;
        if (key == "last_token_usage")
            return readTokenUsage(value, info.last);
        if (key == "total_token_usage")
            return readTokenUsage(value, info.total);
        if (key == "model")
            info.model = value.decodedString();
        else
            return value.skip();
        return value.ok();
    });
}

struct TokenCountLine {
    bool isEventMessage = false;
    bool isTokenCount = false;
    std::optional<QByteArrayView> timestamp;
    TokenCountInfo info;
};

// Only collects: keys may come in any order, so whether the line counts is settled once the scan
// has ended.
bool readPayload(JsonScan& scan, TokenCountLine& line)
{
    if (scan.peek() != '{')
        return scan.skip();
    return scan.object([&line](QByteArrayView key, JsonScan& value) {
        if (key == "type")
            line.isTokenCount = value.string() == QByteArrayView("token_count");
        else if (key == "info")
            return readInfo(value, line.info);
        else
            return value.skip();
        return value.ok();
    });
}

// Gives an entry only for a complete JSON object with type event_msg whose payload is a
// token_count with a non-empty info. Anything else, text after the closing brace included, yields
// nullopt.
std::optional<UsageEntry> parseCodexTokenCountLine(QByteArrayView bytes)
{
    TokenCountLine line;
    JsonScan scan(bytes);
    const bool parsed = scan.object([&line](QByteArrayView key, JsonScan& value) {
        if (key == "type")
            line.isEventMessage = value.string() == QByteArrayView("event_msg");
        else if (key == "timestamp")
            line.timestamp = value.string();
        else if (key == "payload")
            return readPayload(value, line);
        else
            return value.skip();
        return value.ok();
    });
    const TokenCountInfo& info = line.info;
    if (!parsed || !scan.finished() || !line.isEventMessage || !line.isTokenCount || !info.isObject || info.empty)
        return std::nullopt;
    // last_token_usage wins whenever it is an object. With last at input 120 and total at input
    // 900, the entry counts 120; total is used only when last is missing or no object.
    const TokenUsage& usage = info.last.present ? info.last : info.total;
    if (!usage.present)
        return std::nullopt;
    UsageEntry entry;
    // A stamp that cannot be read still counts the event, without a time.
    if (line.timestamp)
        entry.atMs = detail::internetDateMs(*line.timestamp).value_or(UsageEntry::kNoTime);
    entry.input = usage.input;
    entry.output = usage.output;
    entry.cacheRead = usage.cached;
    if (info.model && !info.model->isEmpty())
        entry.model = info.model;
    return entry;
}

detail::UsageLedger& codexLedger()
{
    static detail::UsageLedger ledger({QByteArrayLiteral("\"token_count\"")}, &parseCodexTokenCountLine);
    return ledger;
}

// Holds one answer only, so a result for another day replaces it. computedAtMs is the reference
// time the caller passed, not a fresh reading of the clock.
struct CodexDayCacheEntry {
    qint64 dayStartMs = 0;
    qint64 computedAtMs = 0;
    UsageStats stats;
};

std::mutex& codexDailyUsageCacheLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<CodexDayCacheEntry>& codexDailyUsageCache()
{
    static std::optional<CodexDayCacheEntry> slot;
    return slot;
}

detail::UsageWindowMemo& codexDayMemo()
{
    static detail::UsageWindowMemo memo;
    return memo;
}

// Month and day are padded to two digits, so 7 March gives a path ending in 03/07.
QString codexDayFolderPath(const QDate& date, const QString& sessions)
{
    return QString::asprintf("%s/%04d/%02d/%02d", qUtf8Printable(sessions), date.year(), date.month(), date.day());
}

// The rollouts of the day, in the folders of that day and the two before it.
UsageStats scanCodexDay(const detail::LocalDay& day, const QString& sessions, qint64 referenceMs)
{
    // For 1 March these are 1 March and the last two days of February. A session filed under an
    // earlier day may have gone on into this one, so its file can still matter.
    QSet<QString> folders;
    for (const int offset : {-2, -1, 0})
        folders.insert(codexDayFolderPath(day.date.addDays(offset), sessions));
    detail::UsageFiles files;
    for (const QString& folder : folders) {
        for (auto& file : detail::jsonlFilesIn(folder)) {
            // A file last modified before the day began can hold no event of that day, so it is
            // left out.
            if (file.second.modifiedMs >= day.startMs)
                files.append(std::move(file));
        }
    }
    const auto sum = [&day](const detail::UsageFiles& window) {
        detail::UsageTally tally;
        for (const auto& [path, stat] : window) {
            for (const UsageEntry& entry : *codexLedger().entries(path, stat)) {
                // A file that runs over midnight also holds events from before; these are left
                // out, while an event without a time is counted.
                if (entry.atMs == UsageEntry::kNoTime || entry.atMs >= day.startMs)
                    tally.add(entry);
            }
        }
        return tally;
    };
    const UsageStats stats = codexDayMemo().stats(day.startMs, std::move(files), referenceMs, sum);
    // The cutoff lies 24 hours before the day's start, so the files just summed, all modified
    // since that start, are not affected.
    codexLedger().forgetFilesModifiedBefore(day.startMs - 86'400'000);
    return stats;
}

}  // namespace

UsageStats codexUsageStats(const QDateTime& date)
{
    const detail::LocalDay day = detail::localDayOf(date);
    const qint64 referenceMs = date.toMSecsSinceEpoch();
    {
        // The lock guards only the slot and is released before the scan, so a slow scan holds up
        // no other caller's lookup. Two callers that both miss will both scan, and the one that
        // finishes last stays in the slot.
        const std::lock_guard lock(codexDailyUsageCacheLock());
        const auto& slot = codexDailyUsageCache();
        if (slot && slot->dayStartMs == day.startMs && referenceMs - slot->computedAtMs <= kFreshForMs)
            return slot->stats;
    }
    const qint64 resetIn = std::max<qint64>(0, detail::wholeSecondsBetween(referenceMs, day.endMs));
    const QString sessions = Paths::home(QStringLiteral(".codex/sessions"));
    // This result is not cached, so a sessions folder created later is noticed on the next call.
    if (!QDir(sessions).exists()) {
        UsageStats empty;
        empty.resetInSeconds = resetIn;
        return empty;
    }
    UsageStats stats = scanCodexDay(day, sessions, referenceMs);
    stats.resetInSeconds = resetIn;
    const std::lock_guard lock(codexDailyUsageCacheLock());
    codexDailyUsageCache() = CodexDayCacheEntry{day.startMs, referenceMs, stats};
    return stats;
}

namespace detail {

// All three layers must go: a leftover day result, memo or ledger entry could otherwise answer the
// next call with old figures.
void resetCodexUsageCaches()
{
    codexLedger().clear();
    codexDayMemo().clear();
    const std::lock_guard lock(codexDailyUsageCacheLock());
    codexDailyUsageCache().reset();
}

}  // namespace detail

}  // namespace ConversationReader
