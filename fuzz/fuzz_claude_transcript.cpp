// A Claude transcript holding the input, read as the app reads one: its turns, its messages,
// its context size and the backward walk over its tail.

#include "FuzzSupport.h"
#include "transcripts/Caches.h"
#include "transcripts/claude/ClaudeInternal.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/claude/ClaudeTurns.h"

using namespace ConversationReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fuzz::PrivateHome home;
    resetCachesForTesting();
    const QByteArrayView input = Fuzz::bytes(data, size);
    const QString path = home.write(QStringLiteral(".claude/projects/-home-dev-project/s.jsonl"), input);
    (void)parseClaudeTurns(path, 10);
    (void)parseClaudeMessages(path);
    FUZZ_CHECK(lastAssistantContextTokens(path) >= 0);
    (void)claudeTranscriptEndsInterrupted(path);
    (void)claudeTranscriptEndsWithUserPrompt(path);
    (void)transcriptTailHasThinking(path);
    (void)countClaudePrompts(path);
    (void)detail::walkClaudeTailBackwards(input);
    return 0;
}
