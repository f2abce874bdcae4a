#pragma once

#include <QString>

/// What a freshly opened Claude Code terminal shows, read from its captured text: the
/// folder-trust prompt, the workspace-access prompt, a login request, or the input box. Escape
/// sequences, carriage returns, no-break spaces and letter case never change an answer. Pure
/// functions, safe on any thread.
namespace ClaudeScreens {

[[nodiscard]] bool isClaudeTrustPrompt(const QString& screen);
[[nodiscard]] bool isClaudeWorkspaceAccessPrompt(const QString& screen);
/// Either of the two prompts above.
[[nodiscard]] bool isAnyClaudeTrustPrompt(const QString& screen);
[[nodiscard]] bool isClaudeLoggedOutScreen(const QString& screen);
/// The input box waits for a prompt: no prompt, menu or question is in the way, Claude's status
/// line is shown and a prompt marker sits in the bottom 16 lines.
[[nodiscard]] bool isClaudeInputReadyScreen(const QString& screen);
/// Text on screen that asks the user to choose or confirm something first.
[[nodiscard]] bool asksForConfirmation(const QString& screen);

}  // namespace ClaudeScreens
