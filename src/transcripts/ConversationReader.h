#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class QFileDevice;

/// Reads the agents' files on disk into session records. It holds no state of its own: every
/// operation is a function of this namespace, callable from any thread, and never throws (a bad
/// file gives an empty or absent result). The few caches are process-wide, each under its own
/// mutex; none is held while a child process runs or a file is read, and none two at a time.
namespace ConversationReader {

// ── Session record and its enumerations ────────────────────────────────────────────────────

/// The agent of a session. Raw values are also the display names, in this fixed order.
enum class AgentType { claude, codex, gemini, opencode, copilot, kiro, droid };

namespace AgentTypes {
inline constexpr std::array allCases{AgentType::claude, AgentType::codex,   AgentType::gemini, AgentType::opencode,
                                     AgentType::copilot, AgentType::kiro, AgentType::droid};
/// "Claude", "Codex", "Gemini", "OpenCode", "Copilot", "Kiro", "Droid".
[[nodiscard]] QString rawValue(AgentType type);
/// Exact, case-sensitive match of a raw value ("claude" is not one).
[[nodiscard]] std::optional<AgentType> fromRawValue(const QString& raw);
}  // namespace AgentTypes

/// What a session is doing. Active, compacting and permission count as live.
enum class SessionState { active, idle, completed, compacting, permission };

namespace SessionStates {
inline constexpr std::array allCases{SessionState::active, SessionState::idle, SessionState::completed,
                                     SessionState::compacting, SessionState::permission};
/// The case name, as log lines print it ("permission").
[[nodiscard]] QString name(SessionState state);
/// Live sessions are never cut by the session-list limits.
[[nodiscard]] bool isLive(SessionState state);
}  // namespace SessionStates

/// One Claude sub-agent of a session.
struct SubAgentInfo {
    QString agentType{};  ///< "unknown" when its metadata names none
    QString description{};
    bool isRunning = false;
    QDateTime createdAt{};
    std::optional<QDateTime> finishedAt{};  ///< absent while running
    qint64 contextTokens = 0;

    bool operator==(const SubAgentInfo&) const = default;
};

/// One agent session as read from disk: a plain value, copied between threads freely.
/// Fields are in the order the memberwise form lists them; build it with designated initialisers.
struct ConversationInfo {
    QString projectName{};  ///< "Unknown" when nothing better is found
    QString projectPath{};
    std::optional<QString> lastUserMessage{};
    std::optional<QString> lastAssistantMessage{};
    QString sessionFile{};
    QString sessionId{};  ///< identifies the session everywhere (limits, merges, look-ups)
    QDateTime lastModified{};
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    std::optional<QString> branchName{};
    SessionState state = SessionState::idle;
    AgentType agentType = AgentType::claude;
    std::optional<QString> lastToolUse{};
    qint64 subagentCount = 0;
    qint64 runningSubagentCount = 0;  ///< readers set 0; the session model raises it
    QString lastMsgType{};            ///< "working", "done", or "cancelled" (an aborted Codex turn)
    std::optional<QDateTime> lastUserMessageTime{};
    bool lastEntryIsUser = false;
    std::optional<QString> originator{};
    std::optional<QString> codexParentSessionId{};
    bool isPeersMessage = false;
    bool isAgentInvokedSkill = false;
    QList<SubAgentInfo> claudeSubAgents{};
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    std::optional<QString> modelName{};
    qint64 contextWindowSize = 0;  ///< 0 when the reader knows none; see contextWindowSize()
    std::optional<QString> thinkingEffort{};
    std::optional<QString> permissionTool{};  ///< set and cleared with the two below
    std::optional<QString> permissionDescription{};
    std::optional<QString> permissionRequestId{};
    std::optional<QDateTime> completedAt{};  ///< set by the session logic, never by a reader
    bool isProgrammaticallySpawned = false;

    bool operator==(const ConversationInfo&) const = default;
};

/// What the tail of a Claude Code (or Factory Droid) transcript says. The default value is the
/// empty parse: a parser starts from it and returns it unchanged when nothing can be read.
struct ParsedMessages {
    std::optional<QString> user{};
    std::optional<QString> assistant{};
    QString lastMsgType = QStringLiteral("working");
    std::optional<QString> lastToolUse{};
    qint64 subagentCount = 0;
    std::optional<QDateTime> lastUserMessageTime{};
    std::optional<QDateTime> lastActivityTimestamp{};
    bool lastEntryIsUser = false;
    bool isPeersMessage = false;
    bool isAgentInvokedSkill = false;
    bool lastAssistantHadToolUse = false;
    bool sawCompactedMarker = false;
    bool claudeStopHookConfirmed = false;
    std::optional<QString> cwd{};
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    std::optional<QString> modelName{};
    std::optional<QString> thinkingEffort{};
    std::optional<QString> permissionTool{};  ///< present while a permission request is unanswered
    std::optional<QString> permissionDescription{};
    std::optional<QString> permissionRequestId{};

    bool operator==(const ParsedMessages&) const = default;
};

// ── Where the agents keep their transcripts ────────────────────────────────────────────────

/// ~/.claude/projects: one folder per encoded project path, one ".jsonl" per session.
[[nodiscard]] QString claudeProjectsDirectory();

// ── Shared parse helpers ───────────────────────────────────────────────────────────────────

/// Closes a transcript handle at the end of a read; a failing close changes nothing.
void closeFileHandleIgnoringError(QFileDevice& file);

// ── Liveness probes (attributes cached 10 s, open files and processes 5 s) ─────────────────

struct FileAttributes {
    QDateTime modificationDate{};
    qint64 size = 0;

    bool operator==(const FileAttributes&) const = default;
};

/// Modification date and size as they are now; absent when unreadable.
[[nodiscard]] std::optional<FileAttributes> currentFileAttributes(const QString& path);
/// Modification date and size, reused for 10 s; absent (and not cached) when unreadable.
[[nodiscard]] std::optional<FileAttributes> cachedFileAttributes(
    const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Seconds of quiet: from the earlier of the last activity and the modification date.
[[nodiscard]] double transcriptActivityAge(const QDateTime& now, const QDateTime& modificationDate,
                                           const std::optional<QDateTime>& lastActivity);
/// Some process holds the file open (process table, answers reused for up to 5 s).
[[nodiscard]] bool isFileOpenByProcess(const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());
/// A process whose command name is exactly `name` runs (answers reused for up to 5 s).
[[nodiscard]] bool isAgentProcessRunning(const QString& name, const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Such a process runs, or was seen running no more than `window` seconds ago.
[[nodiscard]] bool isAgentProcessRecentlyRunning(const QString& name, double window,
                                                 const QDateTime& now = QDateTime::currentDateTimeUtc());
/// A Codex rollout (".jsonl" under "/.codex/sessions/") changed strictly after `cutoff`.
[[nodiscard]] bool isRecentCodexRollout(const QString& path, const QDateTime& cutoff);

// ── Project identity: encoded folders, names, worktrees, branches ──────────────────────────

/// Worktree flag, worktree name and branch of a checkout, as the session record carries them.
struct GitInfo {
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    std::optional<QString> branchName{};

    bool operator==(const GitInfo&) const = default;
};

struct WorktreeGuess {
    bool isWorktree = false;
    std::optional<QString> name{};

    bool operator==(const WorktreeGuess&) const = default;
};

struct ProjectPathAndName {
    QString path{};
    QString name{};

    bool operator==(const ProjectPathAndName&) const = default;
};

/// How much of the disk one decode looked at (lets tests and benchmarks hold the search to a bound).
struct EncodedPathSearchCost {
    int existenceChecks = 0;
    int directoryListings = 0;
};

/// "~" expanded, "." and ".." resolved, repeated and trailing "/" removed.
[[nodiscard]] QString standardizedPath(const QString& path);
/// The folder name an agent keeps a project's transcripts in: "/." becomes "--", "/" becomes "-".
[[nodiscard]] QString encodeProjectPath(const QString& path);
/// Decoding without the disk: every "-" read as "/" ("--" as "/.").
[[nodiscard]] QString plainDecodedProjectPath(const QString& encodedName);
/// Decoding confirmed on disk: the first existing path whose separators, underscores and dashes
/// encode to the name. Pruned by directory listings, so long names cost a few dozen checks.
[[nodiscard]] std::optional<QString> resolveEncodedPathOnDisk(const QString& encodedName,
                                                              EncodedPathSearchCost* cost = nullptr);
/// The project behind a path inside "/.claude/projects/".
[[nodiscard]] std::optional<QString> decodeClaudeProjectPath(const QString& path);

/// Name shown for a path or encoded folder name; never empty ("Unknown").
[[nodiscard]] QString projectDisplayName(const std::optional<QString>& path);
/// Name of a transcript folder's project: git, editors' projects, manifests, then the path.
[[nodiscard]] QString resolveProjectName(const QString& encodedName, const std::optional<QString>& projectPath);
/// Path and name for a hook payload's working directory or transcript path.
[[nodiscard]] ProjectPathAndName resolveProjectPathAndName(const std::optional<QString>& workingDirectory,
                                                           const std::optional<QString>& transcriptPath);
/// Name from a stored name (`first`) and a path (`second`).
[[nodiscard]] QString preferredProjectDisplayName(const std::optional<QString>& first,
                                                  const std::optional<QString>& second);

/// Repository name of the nearest enclosing checkout (its first remote, else its folder).
[[nodiscard]] std::optional<QString> gitRepositoryName(const QString& path);
/// Main repository of a linked worktree whose ".git" file points into "/.git/worktrees/".
[[nodiscard]] std::optional<QString> detectGitWorktree(const QString& checkoutPath);
/// Name from the first "url = " line of ".git/config".
[[nodiscard]] std::optional<QString> gitRemoteRepositoryName(const QString& repositoryPath);
/// Name from package.json, .git/config, Cargo.toml, go.mod or pyproject.toml, first hit wins.
[[nodiscard]] std::optional<QString> packageManifestName(const QString& directory);
/// Current branch, or the first 8 digits of a detached commit.
[[nodiscard]] std::optional<QString> gitBranchName(const QString& checkoutPath);
/// Worktree flag, worktree name and branch of a known path.
[[nodiscard]] GitInfo gitBranchInfo(const QString& path);

/// Existing directories that encode to the name: the decoding on disk, then the usual project roots.
[[nodiscard]] QStringList candidateProjectPaths(const QString& encodedName);
[[nodiscard]] WorktreeGuess guessWorktreeForEncodedFolder(const QString& encodedName);
/// Git information without a known path.
[[nodiscard]] GitInfo gitInfoForEncodedFolder(const QString& encodedName);

// ── Editors' recent projects ───────────────────────────────────────────────────────────────

/// Project path → project name.
using KnownProjects = QMap<QString, QString>;

/// Where the editors keep their stores: under ~/Library on macOS, the XDG folders elsewhere.
enum class IdeStoreLayout { macOS, xdg };

/// The projects opened in the editors, read once per process; the first call blocks for the
/// sqlite3 runs. On the main thread a missing map is built in the background and the answer is
/// empty until it is done.
[[nodiscard]] KnownProjects knownIdeProjects();
/// Reads every store of `layout` now, uncached; a later store overrides an earlier one's name.
[[nodiscard]] KnownProjects readKnownIdeProjects(IdeStoreLayout layout);
/// Rows "name|path" that `query` prints through sqlite3 (read-only, time-limited).
void readSqliteNamePathRows(const QString& databasePath, const QString& query, KnownProjects& projects);
/// VS Code and Cursor storage.json: "openedPathsList" "workspaces3", else "entries".
void readEditorStorageJson(const QString& path, KnownProjects& projects);
/// Zed's workspace databases in its "db" folder.
void readZedWorktrees(const QString& folder, KnownProjects& projects);
/// JetBrains recentProjects.xml entries stored under $USER_HOME$.
void readJetBrainsRecentProjects(const QString& path, KnownProjects& projects);
/// Xcode DerivedData entries: the folder of each info.plist's "WorkspacePath".
void readXcodeDerivedData(const QString& folder, KnownProjects& projects);

// ── Model context-window sizes ─────────────────────────────────────────────────────────────

/// A reported size when positive, else the size the model's name implies.
[[nodiscard]] qint64 contextWindowSize(const std::optional<QString>& modelName, qint64 reportedSize);
/// A size written in a lower-cased name ("-32k", "1.5m").
[[nodiscard]] std::optional<qint64> contextSizeFromModelName(const QString& lowerCasedName);
[[nodiscard]] bool isMillionTokenClaudeModel(const QString& lowerCasedName);

// ── Display text ───────────────────────────────────────────────────────────────────────────

/// One trimmed line without tags, image placeholders, bold markers or line breaks; absent when
/// nothing visible is left. Never shortens: callers cut with TextUtil::firstCharacters.
[[nodiscard]] std::optional<QString> cleanText(const std::optional<QString>& text);

// ── Codex user messages: the text the user typed, without injected text ───────────────────

/// Display text of a "user_message" event payload, cut to `maxLength` characters when given.
[[nodiscard]] std::optional<QString> codexUserMessageEventText(const QJsonObject& payload,
                                                               std::optional<qsizetype> maxLength);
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
                                                   const QDateTime& now = QDateTime::currentDateTimeUtc());

// ── Codex sessions: discovery and state ────────────────────────────────────────────────────

/// ~/.codex/sessions, with one folder per year, month and day.
[[nodiscard]] QString codexSessionsDirectory();
/// ~/.gemini/tmp.
[[nodiscard]] QString geminiTmpDirectory();

/// Decides whether a rollout is wanted, given its path, modification date and metadata.
using CodexRolloutFilter = std::function<bool(const QString& path, const QDateTime& modified,
                                              const CodexSessionMeta& meta)>;

/// One record per Codex session whose rollout changed after `since` (or, with
/// `includeOpenFiles`, is held open by a running Codex and changed within the hour), one per
/// pending escalation request when there are several. An invalid `since`, or one not after
/// 1970, looks through every day folder.
[[nodiscard]] QList<ConversationInfo> readCodexConversations(const QDateTime& since, bool includeOpenFiles,
                                                             const CodexRolloutFilter& filter = {},
                                                             const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Paths of the files held open by the processes whose command name begins with `name`
/// (answers reused for up to 5 s).
[[nodiscard]] QSet<QString> openFilesOfProcess(const QString& name,
                                               const QDateTime& now = QDateTime::currentDateTimeUtc());
/// The day folders from the day of `from` to the day of `to` (at most 14, local calendar) and
/// the folders of `openFiles`, sorted. Not checked for existence.
[[nodiscard]] QStringList codexDayDirectories(const QDateTime& from, const QDateTime& to,
                                              const QSet<QString>& openFiles);
/// Every year/month/day entry below the sessions folder, as listed.
[[nodiscard]] QStringList allCodexDayDirectories();
/// Display name of a Codex session's project: git, the editors' projects, then the folder.
[[nodiscard]] QString codexProjectName(const std::optional<QString>& cwd);
/// The UUID at the end of a rollout name, from the "-" pieces of its name without extension;
/// else the first 8 characters of the name.
[[nodiscard]] QString codexSessionIdFromFileName(const QStringList& parts, const QString& fileName);

// ── Claude transcripts: entry filters and probes ──────────────────────────────────────────

/// Entry types that are never conversation: "permission-mode", "file-history-snapshot",
/// "attachment", "last-prompt", "summary", "system", "queue-operation", "ai-title".
[[nodiscard]] const QSet<QString>& claudeSkippedEntryTypes();
/// The raw line holds one of the markers (lets readers drop lines before parsing JSON).
[[nodiscard]] bool lineContainsAnyMarker(const QList<QByteArray>& markers, QByteArrayView line);
/// String content, else the "text" elements joined by line feeds; absent when neither.
[[nodiscard]] std::optional<QString> claudeMessageText(const QJsonObject& message);
/// "isMeta", the automatic "Continue from where you left off." and the synthetic "No response requested.".
[[nodiscard]] bool isSyntheticOrMetaEntry(const QJsonObject& entry);
/// Shown only in the transcript view, or a compaction summary.
[[nodiscard]] bool isTranscriptOnlyEntry(const QJsonObject& entry);
/// "tool_use_id" of every "tool_result" element.
[[nodiscard]] QSet<QString> toolResultIds(const QJsonArray& content);
/// Blank, or starting with one of the prefixes the agent injects (notifications, reminders, commands ...).
[[nodiscard]] bool isSystemPromptText(const QString& text);
/// The text the user typed: string content or the first real text element, untrimmed.
[[nodiscard]] std::optional<QString> claudePromptText(const QJsonObject& message);
[[nodiscard]] QStringList computerUseAccessApps(const QJsonObject& input);
/// The apps asked for (or "Application access"), then the reason on its own line.
[[nodiscard]] QString computerUseAccessSummary(const QJsonObject& input);
/// An assistant text entry that ended its turn although its stop reason was never written.
[[nodiscard]] bool endsTurnWithoutStopReason(const QJsonObject& entry, const QJsonObject& message, bool sawText,
                                             bool sawToolUse);
/// Input plus cache tokens of the last assistant entry in the last 100,000 bytes; 0 when unknown.
[[nodiscard]] qint64 lastAssistantContextTokens(const QString& path);

// ── Claude transcripts: message parser (cached per file date and size) ────────────────────

/// What the last 500,000 bytes of a Claude Code or Factory Droid transcript say. The date and
/// size are trusted only when a date is given and `readAttributes` is false.
[[nodiscard]] ParsedMessages parseClaudeMessages(const QString& path,
                                                 const std::optional<QDateTime>& knownModificationDate = std::nullopt,
                                                 qint64 knownFileSize = 0, bool readAttributes = true);

// ── Claude transcripts: tail probes ───────────────────────────────────────────────────────

/// The last real turn ended with the user interrupting the assistant (not a tool use).
[[nodiscard]] bool claudeTranscriptEndsInterrupted(const QString& path);
/// The last real entry is a user prompt the assistant has not answered yet.
[[nodiscard]] bool claudeTranscriptEndsWithUserPrompt(const QString& path);
/// The last 50,000 bytes show the assistant thinking.
[[nodiscard]] bool transcriptTailHasThinking(const QString& path);

// ── Claude sub-agents ─────────────────────────────────────────────────────────────────────

/// The sub-agents of a session started at or after `since` and active in the last 300 s, in
/// listing order. Empty for a session id that is not a safe path component.
[[nodiscard]] QList<SubAgentInfo> readClaudeSubAgents(const QString& projectDirectory, const QString& sessionId,
                                                      const std::optional<QDateTime>& since,
                                                      const std::shared_ptr<Clock>& clock = nullptr);

// ── Claude sessions: discovery and state ──────────────────────────────────────────────────

/// A top-level Claude transcript found by the cheap listing step.
struct ClaudeSessionCandidate {
    QString dir{};      ///< encoded project folder name
    QString fullDir{};  ///< its full path
    QString jsonl{};    ///< "<session id>.jsonl"
    QString path{};
    QDateTime modDate{};
    std::optional<QString> cwd{};
    QString projectPath{};
    QString projectName{};

    bool operator==(const ClaudeSessionCandidate&) const = default;
};

/// Top-level transcripts changed strictly after `since` (all when absent), observer sessions
/// left out, in listing order.
[[nodiscard]] QList<ClaudeSessionCandidate> collectClaudeSessionCandidates(const std::optional<QDateTime>& since);
/// The record of one candidate, its state decided without process probes but one.
[[nodiscard]] ConversationInfo buildClaudeConversation(const ClaudeSessionCandidate& candidate,
                                                       const std::shared_ptr<Clock>& clock = nullptr);
/// Sessions of memory plug-ins that watch other sessions; never shown.
[[nodiscard]] bool isObserverSession(const std::optional<QString>& cwd, const QString& transcriptPath);
/// The last 8192 bytes record a stop-hook summary or a turn duration.
[[nodiscard]] bool claudeTailHasStopConfirmation(const QString& path);
/// The first top-level string `key` in the first 262,144 bytes of a JSON Lines file.
[[nodiscard]] std::optional<QString> readJSONLHeadStringField(const QString& key, const QString& path);
/// The newest transcript named after the id or starting with it (sub-agents' included).
[[nodiscard]] std::optional<QString> findClaudeTranscriptPath(const QString& sessionId);

/// The Claude sessions changed strictly after `cutoff`, with the stale-working and
/// interrupted-tail decisions. Absent when the projects folder cannot be listed; empty when
/// Claude is switched off in the settings.
[[nodiscard]] std::optional<QList<ConversationInfo>> readRecentClaudeConversations(
    const QDateTime& cutoff, const std::shared_ptr<Clock>& clock = nullptr);

// ── Conversation turns: one record per prompt (filled by every agent's turn parser) ───────

/// One user turn: the prompt, the answer in short, the tools, the tokens and the display blocks.
struct ConversationTurnData {
    struct SubAgent {
        QString name{};
        QString duration{};
        bool isRunning = false;

        bool operator==(const SubAgent&) const = default;
    };

    qint64 turnNumber = 0;
    std::optional<QDateTime> timestamp{};  ///< of the entry that set the prompt
    QString userMessage{};                 ///< at most 2000 characters; empty for a continuation
    std::optional<QString> assistantPreview{};  ///< at most 20000 characters; absent without text
    QStringList tools{};                   ///< one label per tool use, in order
    QList<SubAgent> subAgents{};
    qint64 ctxTokens = 0;  ///< context size at the turn's last assistant entry with usage
    qint64 outTokens = 0;
    bool isActive = false;  ///< only the newest turn, while the agent still works on it
    std::optional<QString> turnId{};
    QList<QJsonObject> blocks{};  ///< "user", "tool_result", "thinking", "text", "question", "tool_use"

    bool operator==(const ConversationTurnData&) const = default;
};

// ── Claude transcripts: turns (the last 2,000,000 bytes, numbered from the whole file) ────

/// The newest `maxTurns` turns of a Claude Code transcript, newest first; empty when unreadable.
[[nodiscard]] QList<ConversationTurnData> parseClaudeTurns(const QString& path, int maxTurns);
/// String content, else the "text" elements of a list of objects joined by line feeds (empty
/// when there are none); absent for anything else.
[[nodiscard]] std::optional<QString> claudeMessageContentText(const QJsonObject& message);
/// A "todos" row of a tool summary: "content" (first 300), "status", "priority".
[[nodiscard]] QJsonObject summarizeTodoItem(const QJsonObject& item);
/// An "edits" row of a tool summary: "old_string", "new_string" (first 1000 each), "replace_all".
[[nodiscard]] QJsonObject summarizeEditItem(const QJsonObject& item);
/// Question options as {"label": first 200, "description": first 300}, keys kept when strings.
[[nodiscard]] QList<QJsonObject> summarizeQuestionOptions(const QList<QJsonObject>& options);

// ── Claude transcripts: queued prompts, prompt count and turn finishing ──────────────────

/// The prompt a user queued while the agent worked ("attachment" of kind "queued_command",
/// mode "prompt"), as written; absent for other entries and for machine-written text.
[[nodiscard]] std::optional<QString> queuedCommandPromptText(const QJsonObject& entry);
/// One raw line (without its line feed) is a prompt the user typed or queued.
[[nodiscard]] bool isClaudePromptLine(QByteArrayView line);
/// Prompt lines in the whole file. Remembers how far it read, so a growing transcript is read
/// once: later calls read only the appended bytes. 0 when the file cannot be read.
[[nodiscard]] qint64 countClaudePrompts(const QString& path);
/// Folds turns without a prompt into the turn before them (transcript order in and out).
[[nodiscard]] QList<ConversationTurnData> mergeContinuationTurns(const QList<ConversationTurnData>& turns);
/// Merged, newest first, at most `maxTurns`, numbered down from `promptCount` when it covers them.
[[nodiscard]] QList<ConversationTurnData> finishClaudeTurns(const QList<ConversationTurnData>& turns,
                                                            qint64 promptCount, int maxTurns);

// ── Tests ──────────────────────────────────────────────────────────────────────────────────

/// Empties every process-wide cache, as at the start of a process.
void resetCachesForTesting();

}  // namespace ConversationReader
