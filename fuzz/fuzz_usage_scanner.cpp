// The day's token counts read from a Claude transcript and a Codex rollout holding the input,
// through the usage counters' line scanner.

#include "FuzzSupport.h"
#include "transcripts/Caches.h"
#include "transcripts/UsageStats.h"

#include <QDateTime>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fuzz::PrivateHome home;
    static const QDateTime now = QDateTime::currentDateTime();
    ConversationReader::resetCachesForTesting();
    const QByteArrayView input = Fuzz::bytes(data, size);
    home.write(QStringLiteral(".claude/projects/-home-dev-project/s.jsonl"), input);
    home.write(now.date().toString(QStringLiteral("'.codex/sessions/'yyyy/MM/dd'/rollout-s.jsonl'")), input);
    for (const ConversationReader::UsageStats& stats :
         {ConversationReader::claudeDailyUsageStats(now), ConversationReader::codexUsageStats(now)}) {
        FUZZ_CHECK(stats.inputTokens >= 0 && stats.outputTokens >= 0);
        FUZZ_CHECK(stats.cacheReadTokens >= 0 && stats.cacheWriteTokens >= 0);
    }
    return 0;
}
