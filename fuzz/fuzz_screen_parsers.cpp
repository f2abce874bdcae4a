// A captured terminal screen read by the screen parsers: the agents' menus, prompts and
// approval blocks.

#include "FuzzSupport.h"
#include "session/CodexPromptGrammar.h"
#include "terminal/ClaudeScreens.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiScreenText.h"

// The parsers' results are thrown away, so no value is checked here: an input fails only when a
// parser crashes, hangs or trips a check of its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Invalid UTF-8 becomes replacement characters instead of an error, so the parsers run on
    // every input, an empty one included.
    const QString screen = QString::fromUtf8(Fuzz::bytes(data, size));
    // A fixed time instead of the clock keeps a run repeatable: the same input gives the parsers
    // the same arguments.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    (void)TuiScreenText::screenLines(TuiScreenText::normalisedScreenText(screen));
    for (const QString& agent : {QStringLiteral("Claude"), QStringLiteral("Codex")})
        (void)TuiScreenParser::parseInteractiveTuiScreen(screen, agent, now);
    (void)TuiScreenParser::isTranscriptPagerScreen(screen);
    (void)TuiScreenParser::findModelEffortConfirmationLine(screen, QStringLiteral("/model"));
    (void)ClaudeScreens::isAnyClaudeTrustPrompt(screen);
    (void)ClaudeScreens::isClaudeLoggedOutScreen(screen);
    (void)ClaudeScreens::isClaudeInputReadyScreen(screen);
    (void)ClaudeScreens::asksForConfirmation(screen);
    (void)parseCodexPromptScreen(screen);
    (void)codexPromptMatchState(screen, QStringLiteral("ls -la"));
    return 0;
}
