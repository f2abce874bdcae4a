#pragma once

#include <QSet>
#include <QString>

#include <optional>

/// `text` trimmed, without accents and folded for case (current locale), in composed form:
/// the one form in which names typed, stored and read from disk (which may come decomposed)
/// are compared. Other scripts keep their letters and marks (Hangul, voiced kana, Devanagari).
[[nodiscard]] QString foldForMatching(const QString& text);

/// The forms under which a project name or path matches a muted or pinned entry: the trimmed
/// text, its last path component, and the last component once dashes are read as slashes (so a
/// Claude project folder "-home-me-proj" gives "proj"); each folded for case and diacritics.
/// Blank text has none.
[[nodiscard]] QSet<QString> projectMuteKeys(const QString& text);

/// Whether `project` shares a match key with some non-empty entry of `muted`.
[[nodiscard]] bool isProjectMuted(const QSet<QString>& muted, const QString& project);

/// Whether a session was started by the Codex desktop app, its editor extension or this app,
/// whose permission prompts never reach a terminal.
[[nodiscard]] bool isDesktopPermissionSource(const std::optional<QString>& originator);
/// The same without this app: the Codex editor extension or desktop app.
[[nodiscard]] bool isCodexIDEOrDesktopOriginator(const std::optional<QString>& originator);

/// The shortest decimal form that reads back as `value`, always with a fraction ("1.0", "0.35").
[[nodiscard]] QString decimalText(double value);

/// Short name of a model id for a session row: "claude-sonnet-4-5-20250929" → "Sonnet 4.5",
/// "claude-3-5-haiku-20241022" → "Haiku 3.5"; other families show their first 12 characters.
[[nodiscard]] QString modelDisplayName(const QString& model);

/// Whether captured terminal text shows a Codex approval prompt.
[[nodiscard]] bool isCodexApprovalPromptText(const QString& text);
