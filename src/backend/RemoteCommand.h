#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

/// One `remote_commands` row as the computer reads it: what the phone asks for and in which way.
struct RemotePromptCommand {
    QString commandId{};
    QString sessionId{};
    QString prompt{};
    QStringList attachmentUrls{};
    std::optional<QString> model{};
    std::optional<QString> effort{};
    std::optional<QString> projectPath{};
    std::optional<QString> agentType{};
    QString executionMode = QStringLiteral("inject");
    std::optional<QDateTime> createdAt{};

    bool operator==(const RemotePromptCommand&) const = default;

    /// A polled row still "pending" with a non-empty id and session id; none otherwise.
    [[nodiscard]] static std::optional<RemotePromptCommand> fromRow(const QJsonObject& row);
    /// A realtime record: as `fromRow`, except that empty ids are taken.
    [[nodiscard]] static std::optional<RemotePromptCommand> fromRecord(const QJsonObject& record);

    /// The prompt or an attachment is there to deliver.
    [[nodiscard]] bool hasPayload() const { return !prompt.isEmpty() || !attachmentUrls.isEmpty(); }
    /// The failure text of a prompt-like command that waited more than 120 s; none for others.
    [[nodiscard]] std::optional<QString> expiryError(const QDateTime& now) const;
};

/// The paging of a "load_project_sessions" command; every field absent when the prompt is no
/// such object, a field has another type, or the action names another mode.
struct ProjectSessionLoadOptions {
    std::optional<QString> action{};
    std::optional<int> limit{};
    std::optional<int> offset{};
    std::optional<QStringList> loadedSessionIds{};
    bool operator==(const ProjectSessionLoadOptions&) const = default;

    [[nodiscard]] static ProjectSessionLoadOptions parse(const QString& json);
    /// 5 when absent, else within 1..20.
    [[nodiscard]] int effectiveLimit() const;
    /// 0 when absent or negative.
    [[nodiscard]] int effectiveOffset() const;
};

/// The rules around a command row that the router and the delivery routes share. Pure functions.
namespace RemoteCommands {

inline const QString expiredMessage =
    QStringLiteral("Remote command expired before the computer could process it. Please send it again.");
inline const QString noTerminalMessage = QStringLiteral("No terminal found for session");

/// Trimmed and lower-cased; "inject" when nothing is left.
[[nodiscard]] QString normalizeExecutionMode(const std::optional<QString>& mode);
/// An internet date-time with or without fractional seconds; none for anything else.
[[nodiscard]] std::optional<QDateTime> parseRemoteCommandDate(const std::optional<QString>& text);
/// Whether the terminal's input line (trimmed, as is `prompt`) still holds the prompt unsent.
[[nodiscard]] bool promptLineShowsPendingInput(const QString& line, const QString& prompt);
/// The short text a dispatched prompt is announced and matched by; none for nothing to show.
[[nodiscard]] std::optional<QString> promptDisplayText(const QString& prompt, const QStringList& attachmentUrls);
/// "/model" or "/effort", alone or with an argument.
[[nodiscard]] bool isModelOrEffortCommand(const QString& prompt);
/// An attachment the computer may fetch: https, on the backend's host, under its file storage.
[[nodiscard]] bool isBackendStorageUrl(const QString& url, const QString& backendBase);
/// The JSON result of a terminal delivery: {"kind": "terminal_ui", "message", "tui_state"}, keys sorted.
[[nodiscard]] QString terminalUIStateMessage(const QString& message, const std::optional<QJsonObject>& tuiState);

}  // namespace RemoteCommands
