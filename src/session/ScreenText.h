#pragma once

#include <QString>

struct ProcessSnapshot;

// Stateless operations on permission texts and captured screen text, and the tests whether a
// command stands in a process listing. Pure functions: safe on any thread.

/// The text without control and operating-system command sequences, without left-over colour
/// codes ("[0m"), with every "\r\n" and "\r" made "\n", trimmed.
[[nodiscard]] QString sanitizeScreenText(const QString& text);

/// The text without an approval menu's last option line ("1. Yes, proceed", "Yes, and don't ask
/// again ...", "... that start with `git` (p)"), collapsed to one trimmed line.
[[nodiscard]] QString stripPromptOptionLines(const QString& text);

/// The bare command of a permission or prompt text: cleaned, the part after the last shell
/// prompt line ("\n$ "), option lines dropped, on one line. May be empty.
[[nodiscard]] QString normalizedPermissionCommand(const QString& text);

/// Whether a Codex permission text is residue of the terminal interface (the transcript footer, a
/// collapsed-output marker) or one of this app's own process probes rather than a request.
[[nodiscard]] bool isCodexTranscriptArtifactText(const QString& text);

/// Whether a process on terminal `tty` ("/dev/pts/3" or "pts/3") has a command line containing
/// `command`, quotes dropped and blank runs collapsed on both sides. Needs at least 2 characters;
/// this app's own processes and its Codex permission hook never count.
[[nodiscard]] bool isCommandRunningOnTTY(const ProcessSnapshot& processes, const QString& command,
                                         const QString& tty);

/// The same on any terminal or none; needs at least 6 characters.
[[nodiscard]] bool isCommandRunningAnywhere(const ProcessSnapshot& processes, const QString& command);
