#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ConversationReader {

class ProjectIdentityMemo;

// ── Codex user messages: the text the user typed, without injected text ───────────────────

/// Display text of a "user_message" event payload, cut to `maxLength` characters when given.
[[nodiscard]] std::optional<QString> codexUserMessageEventText(const QJsonObject& payload,
                                                               std::optional<qsizetype> maxLength);
/// The same for a payload whose message is the string `message` and that lists no text elements
/// and no pictures; a message handed over whole is cleaned in place.
[[nodiscard]] std::optional<QString> codexUserMessageEventText(QString message, std::optional<qsizetype> maxLength);
/// Display text of a user "message" response item.
[[nodiscard]] std::optional<QString> codexResponseItemUserText(const QJsonObject& payload,
                                                               std::optional<qsizetype> maxLength);
/// A tool output that records the user cancelling the call.
[[nodiscard]] bool isCodexCancelledToolOutput(const QString& output);
[[nodiscard]] std::optional<QString> codexContentText(const QJsonValue& content, std::optional<qsizetype> maxLength);
[[nodiscard]] std::optional<QString> codexContentItemsText(const QList<QJsonObject>& items,
                                                           std::optional<qsizetype> maxLength);
[[nodiscard]] std::optional<QString> codexContentItemText(const QJsonObject& item);
[[nodiscard]] bool isCodexUserShellCommand(const QJsonValue& content);
/// Instruction files and bare date-and-zone lines that Codex injects as user text.
[[nodiscard]] bool isCodexBoilerplateUserText(const QString& cleanedText);
[[nodiscard]] qsizetype codexImageItemCount(const QJsonValue& content);
[[nodiscard]] bool isCodexImageItem(const QJsonObject& item);

// ── Codex rollouts: session metadata (read from the head, cached per file) ─────────────────

/// What the first record of a rollout says about its session. All absent when nothing is known.
struct CodexSessionMeta {
    std::optional<QString> fullThreadId{};
    std::optional<QString> cwd{};
    std::optional<QString> originator{};  ///< "codex-tui" for the interactive terminal interface
    std::optional<QString> parentSessionId{};  ///< set for a sub-agent: the thread that spawned it
    std::optional<QString> agentNickname{};
    std::optional<QString> agentRole{};
    std::optional<QDateTime> startedAt{};

    bool operator==(const CodexSessionMeta&) const = default;
};

/// The session metadata of the rollout at `path`; reused while its date and size stay unchanged.
[[nodiscard]] CodexSessionMeta parseCodexSessionMeta(const QString& path);

// ── Codex rollouts: message state (whole file, or head and tail windows; cached per file) ──

/// One escalation request (a command to run outside the sandbox) still waiting for the user.
struct CodexPermissionPending {
    QString callId{};  ///< "__legacy__" when the call had none
    QString command{};
    std::optional<QString> justification{};

    bool operator==(const CodexPermissionPending&) const = default;
};

/// The request's justification, "\n$ " and its command; the command alone without one: the
/// description its card shows.
[[nodiscard]] QString codexPermissionDescription(const CodexPermissionPending& request);

/// Work a rollout read spent on its open requests (lets tests hold it to linear growth).
struct CodexPendingWork {
    qint64 steps = 0;
};

/// What a rollout says about its last turn.
struct CodexMessageState {
    std::optional<QString> user{};  ///< last prompt, at most 200 characters
    std::optional<QString> assistant{};  ///< last answer of the current turn, at most 300 characters
    std::optional<QString> cwd{};
    bool isDone = false;
    std::optional<QString> originator{};
    bool wasCancelled = false;
    std::optional<CodexPermissionPending> pendingPermission{};  ///< the newest of pendingPermissions
    QList<CodexPermissionPending> pendingPermissions{};         ///< oldest first
    std::optional<QDateTime> lastUserMessageTime{};
    qint64 inputTokens = 0;  ///< less the cached ones
    qint64 outputTokens = 0;
    qint64 cachedInputTokens = 0;
    std::optional<QString> modelName{};
    qint64 contextWindowSize = 0;  ///< 0 when none is known

    bool operator==(const CodexMessageState&) const = default;
};

/// The name the session-model side knows the parse result by.
using CodexTranscriptState = CodexMessageState;

/// The state of the rollout at `path`. An unreadable file gives isDone and nothing else. An
/// unchanged file is answered from the cache; so is one that grew, within 2 s of its parse, by
/// records that cannot change the state.
[[nodiscard]] CodexMessageState parseCodexMessages(const QString& path,
                                                   const QDateTime& now = QDateTime::currentDateTimeUtc(),
                                                   CodexPendingWork* work = nullptr);

/// The unanswered escalation requests of a parse: its list, else its single request.
[[nodiscard]] QList<CodexPermissionPending> codexPendingRequests(const CodexMessageState& parsed);

// ── Codex sessions: discovery and state ────────────────────────────────────────────────────

/// ~/.codex/sessions, with one folder per year, month and day.
[[nodiscard]] QString codexSessionsDirectory();

/// Decides whether a rollout is wanted, given its path, modification date and metadata.
using CodexRolloutFilter = std::function<bool(const QString& path, const QDateTime& modified,
                                              const CodexSessionMeta& meta)>;

/// One record per Codex session whose rollout changed after `since` (or, with
/// `includeOpenFiles`, is held open by a running Codex and changed within the hour), one per
/// pending escalation request when there are several. An invalid `since`, or one not after
/// 1970, looks through every day folder. `identities` lets a caller share project lookups with
/// its other readers of the same pass. The day folders read are those a rollout changed after
/// `dayFoldersFrom` (no later than `since`; `since` itself when absent) can lie in: from the day
/// before its date, since a session writes on into the folder of the day it began. A read
/// narrowed within a look-back so still finds the rollouts written lately in the folder of an
/// earlier day.
[[nodiscard]] QList<ConversationInfo> readCodexConversations(const QDateTime& since, bool includeOpenFiles,
                                                             const CodexRolloutFilter& filter = {},
                                                             const QDateTime& now = QDateTime::currentDateTimeUtc(),
                                                             ProjectIdentityMemo* identities = nullptr,
                                                             const std::optional<QDateTime>& dayFoldersFrom = std::nullopt);
/// The dates of the rollouts changed strictly after `since`, in the day folders such a rollout
/// can lie in up to `now` (those readCodexConversations reads from `since`),
/// from their listings alone (which readCodexConversations then answers from memory).
[[nodiscard]] QList<QDateTime> recentCodexRolloutDates(const QDateTime& since, const QDateTime& now);
/// Paths of the files held open by the processes whose command name begins with `name`
/// (answers reused for up to 5 s).
[[nodiscard]] QSet<QString> openFilesOfProcess(const QString& name,
                                               const QDateTime& now = QDateTime::currentDateTimeUtc());
/// The rollouts a Codex process holds open that changed within the last hour.
[[nodiscard]] QSet<QString> openRecentCodexRollouts(const QDateTime& now);
/// The day folders from the day of `from` to the day of `to` (at most 14, local calendar) and
/// the folders of `openFiles`, sorted. Not checked for existence.
[[nodiscard]] QStringList codexDayDirectories(const QDateTime& from, const QDateTime& to,
                                              const QSet<QString>& openFiles);
/// Every year/month/day entry below the sessions folder, as listed.
[[nodiscard]] QStringList allCodexDayDirectories();
/// Display name of a Codex session's project: the name every agent's session in that folder gets.
[[nodiscard]] QString codexProjectName(const std::optional<QString>& cwd);
/// The same, looked up once per folder in a pass over many rollouts.
[[nodiscard]] QString codexProjectName(const std::optional<QString>& cwd, ProjectIdentityMemo& identities);
/// The UUID at the end of a rollout's file name (the five "-" pieces after the date and time of
/// its name without extension); else the first 8 characters of the name.
[[nodiscard]] QString codexSessionIdFromFileName(const QString& fileName);

}  // namespace ConversationReader
