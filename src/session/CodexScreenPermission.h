#pragma once

#include <QString>

#include <optional>

/// Whether a captured terminal screen shows the approval prompt of one pending Codex permission,
/// so that a decision is typed only where the prompt really is: true, false, or none when the
/// screen cannot tell (then nothing is typed). Edit and MCP prompts are read by the structured
/// screen parser; command prompts from the permission's command. Pure: safe on any thread.
namespace CodexScreenPermission {

[[nodiscard]] std::optional<bool> codexScreenShowsPermission(const std::optional<QString>& screen,
                                                             const std::optional<QString>& sessionId,
                                                             const std::optional<QString>& cwd, const QString& tool,
                                                             const QString& description);
/// The command after the description's last "$ " marker, without option lines; empty without one.
[[nodiscard]] QString codexPermissionCommandText(const QString& description);

}  // namespace CodexScreenPermission
