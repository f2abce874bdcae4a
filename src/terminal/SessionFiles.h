#pragma once

#include <QString>

#include <functional>
#include <optional>

/// The agents' own files of a session, found from a session id that may be shortened (as the
/// phone and the hooks send it): a Codex rollout and its working directory, a Claude transcript
/// and its last working directory, and where the session is hosted. Ids from outside match only
/// when they are long enough and name exactly one session; nothing here raises.
namespace SessionFiles {

using LogLine = std::function<void(const QString&)>;

struct CodexSessionResolution {
    QString sessionId;  ///< the full id found, or the input
    std::optional<QString> rolloutPath{};
    std::optional<QString> cwd{};
    bool operator==(const CodexSessionResolution&) const = default;
};

/// The newest rollout under ~/.codex/sessions of the session whose full id, or the second group
/// of whose UUID, equals the id.
[[nodiscard]] CodexSessionResolution resolveCodexSession(const QString& sessionId, const LogLine& log);
/// The full id of the one Claude transcript whose name starts with the id; the input otherwise.
[[nodiscard]] QString resolveClaudeSessionId(const QString& sessionId, const LogLine& log);
/// The newest Claude transcript named after the id or starting with it.
[[nodiscard]] std::optional<QString> claudeTranscriptPath(const QString& sessionId);
/// The last "cwd" in the transcript's tail that still exists on disk.
[[nodiscard]] std::optional<QString> lastExistingCwdInTranscript(const QString& path);
[[nodiscard]] std::optional<QString> claudeTranscriptCwd(const QString& sessionId);
/// The trimmed, standardised path; none for a blank one, a Claude transcript folder given as a
/// Claude project, or (when asked) one that does not exist.
[[nodiscard]] std::optional<QString> sanitizedSessionProjectPath(const std::optional<QString>& path,
                                                                 const std::optional<QString>& agent, bool requireExists);

// Where a session is hosted: outside a terminal, typed keys cannot reach it.
/// "claude-desktop", "claude-vscode" or "claude-code-ide" when the Claude transcript says so.
[[nodiscard]] std::optional<QString> claudeNativeEntrypoint(const QString& sessionId, const std::optional<QString>& agent);
/// A Codex session of the editor extension or the desktop app.
[[nodiscard]] bool isCodexVSCodeNativeSession(const QString& sessionId, const std::optional<QString>& agent, const LogLine& log);
/// Lower case without blanks, underscores and hyphens ("Codex VS Code" gives "codexvscode").
[[nodiscard]] std::optional<QString> normalizedOriginator(const std::optional<QString>& text);

}  // namespace SessionFiles
