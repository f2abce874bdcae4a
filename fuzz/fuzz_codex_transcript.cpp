// A Codex rollout holding the input, read as the app reads one: its turns from the bytes, its
// messages, pending requests and session facts from the file.

#include "FuzzSupport.h"
#include "transcripts/Caches.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/codex/CodexTurns.h"

using namespace ConversationReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fuzz::PrivateHome home;
    resetCachesForTesting();
    const QByteArrayView input = Fuzz::bytes(data, size);
    const CodexTurnsResult turns = buildCodexTurns(input, 10);
    FUZZ_CHECK(turns.turns.size() <= 10);
    const QString path = home.write(QStringLiteral(".codex/sessions/2026/12/13/rollout-s.jsonl"), input);
    const CodexMessageState state = parseCodexMessages(path);
    (void)codexPendingRequests(state);
    (void)parseCodexSessionMeta(path);
    return 0;
}
