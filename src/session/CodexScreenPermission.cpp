/*
 * Answers in three ways whether a captured terminal text shows the prompt of one given permission:
 * true, false, or none when the text cannot tell. MCP and edit permissions go to the structured
 * screen parser and are compared prompt by prompt. Other permissions are compared by the command
 * cut out of their description, or by a telltale line of it when it holds no command. Nothing is
 * kept between calls.
 */
#include "session/CodexScreenPermission.h"

#include "session/CodexPromptGrammar.h"
#include "session/DecisionKeystrokes.h"
#include "session/ScreenText.h"

#include "transcripts/codex/CodexApprovals.h"

#include <algorithm>

namespace CodexScreenPermission {

namespace {

bool isStructuredPermission(const QString& tool, const QString& description)
{
    return isCodexMcpPrompt(tool, description) || isCodexEditPrompt(tool, description);
}

std::optional<bool> structuredPromptShown(const QString& screen, const std::optional<QString>& sessionId,
                                          const std::optional<QString>& cwd, const QString& tool, const QString& description)
{
    const auto prompts = ConversationReader::detectCodexScreenApproval(screen, sessionId, cwd);
    // No parsed prompt gives none, not false: the parser may have failed to read the screen. False
    // needs prompts that were read and did not match.
    if (prompts.isEmpty())
        return std::nullopt;
    return std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
        return ConversationReader::codexScreenApprovalMatches(prompt, tool, description);
    });
}

/// A description without a command: its first line long enough to tell prompts apart.
std::optional<QString> telltaleLine(const QString& description)
{
    for (const QString& line : description.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed.size() >= 8 && !trimmed.startsWith(u'$'))
            return trimmed;
    }
    return std::nullopt;
}

}  // namespace

QString codexPermissionCommandText(const QString& description)
{
    const QString cleaned = sanitizeScreenText(description);
    const qsizetype marker = cleaned.lastIndexOf(QLatin1String("\n$ "));
    QString command;
    // With "Reason\n$ ls -la" the marker is at 6, so the command starts at 9, after the newline,
    // the dollar and the space.
    if (marker >= 0)
        command = cleaned.mid(marker + 3);
    else if (cleaned.startsWith(QLatin1String("$ ")))
        command = cleaned.mid(2);
    else
        return {};
    return stripPromptOptionLines(command);
}

std::optional<bool> codexScreenShowsPermission(const std::optional<QString>& screen, const std::optional<QString>& sessionId,
                                               const std::optional<QString>& cwd, const QString& tool, const QString& description)
{
    if (!screen || screen->isEmpty())
        return std::nullopt;
    if (isStructuredPermission(tool, description))
        return structuredPromptShown(*screen, sessionId, cwd, tool, description);
    const QString command = codexPermissionCommandText(description);
    QString text = *screen;
    // The pair goes first; replacing lone carriage returns first would turn "\r\n" into two
    // newlines and break the comparison of multi-line commands.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    const QString lower = text.toLower();
    static const QStringList phrases{QStringLiteral("would you like to run"), QStringLiteral("would you like to make"),
                                     QStringLiteral("permission"), QStringLiteral("action required")};
    if (std::none_of(phrases.begin(), phrases.end(), [&](const QString& phrase) { return lower.contains(phrase); }))
        return false;
    if (command.isEmpty()) {
        const auto line = telltaleLine(description);
        return line ? std::optional(text.contains(*line)) : std::nullopt;
    }
    if (lower.contains(QLatin1String("would you like to run")))
        return codexPromptMatchState(text, command);
    // Without the run question the grammar is not consulted; the command must appear verbatim, in
    // its own letter case.
    return text.contains(command);
}

}  // namespace CodexScreenPermission
