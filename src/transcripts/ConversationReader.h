#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QHash>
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

/// The nearest enclosing checkout (a ".git" repository, or a ".git" file holding "gitdir:"), or
/// the main repository of a linked worktree. The search never climbs into the home folder (nor
/// into Paths' ceiling); absent when it finds none.
[[nodiscard]] std::optional<QString> gitRepositoryRoot(const QString& path);
/// Repository name of gitRepositoryRoot (its first remote, else its folder).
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

// ── Codex MCP requests: the pending record and the texts that describe it ────────────────

/// One Codex MCP approval waiting for the user, read from a rollout or from the terminal screen.
struct CodexMcpPermissionPending {
    QString requestId{};
    std::optional<QString> sessionId{};
    std::optional<QString> cwd{};
    QString serverName{};  ///< never empty
    std::optional<QString> toolName{};
    QString question{};
    QString description{};  ///< lines joined by "\n"

    bool operator==(const CodexMcpPermissionPending&) const = default;
};

/// The unanswered requests of one rollout scan, owned by the caller for the length of the scan.
struct CodexElicitationScanState {
    QHash<QString, CodexMcpPermissionPending> pending{};  ///< key: server, "|", request id
    QStringList order{};                                   ///< keys in first-seen order, each once
    std::optional<QString> sessionId{};                    ///< the thread id seen last
    std::optional<QString> cwd{};                          ///< set by the scan, read by the records
};

/// What an elicitation request names, each absent when not found.
struct CodexElicitationFields {
    std::optional<QString> server{};
    std::optional<QString> tool{};
    std::optional<QString> message{};
    std::optional<QString> requestId{};

    bool operator==(const CodexElicitationFields&) const = default;
};

/// A non-empty string as it is, a number as its text (true and false as 1 and 0); else absent.
[[nodiscard]] std::optional<QString> codexJSONScalarString(const QJsonValue& value);
/// The first key of `keys` with a scalar string at this level, else the same search depth first
/// in nested objects and arrays of objects.
[[nodiscard]] std::optional<QString> findCodexJSONString(const QJsonObject& object, const QStringList& keys);
/// Objects and arrays as sorted compact JSON (at most 800 characters, then "..."), scalars whole.
[[nodiscard]] std::optional<QString> codexArgumentsText(const QJsonValue& value);
/// The thread id of `searchFirst`, else the "uuid: ..." in the line's "variant" text.
[[nodiscard]] std::optional<QString> codexElicitationThreadId(const QJsonObject& line,
                                                              const std::optional<QJsonObject>& searchFirst);
/// Server and tool fall back to what the message asks ("Allow the x MCP server ... tool "y"").
[[nodiscard]] CodexElicitationFields codexElicitationFields(const QJsonObject& request);
/// "Allow server.tool?", or "Allow server MCP request?" without a tool.
[[nodiscard]] QString codexElicitationDefaultQuestion(const CodexElicitationFields& fields, const QString& server);
/// Adds or replaces the request's record; a request without a server is ignored.
void recordCodexElicitationRequest(const QJsonObject& request, const QJsonObject& line,
                                   const std::optional<QJsonObject>& threadIdSource, CodexElicitationScanState& state);
/// Adds or replaces the record of a call to an "mcp__" tool.
void recordCodexMcpToolCall(const QJsonObject& payload, const QJsonObject& line, CodexElicitationScanState& state);
/// Removes what a resolution answers: one request, every request of its server, or all.
void resolveCodexElicitation(const QJsonObject& resolution, CodexElicitationScanState& state);
/// Keeps in `order` only the keys `pending` still holds, in their order.
void pruneCodexElicitationOrder(QStringList& order, const QHash<QString, CodexMcpPermissionPending>& pending);

// ── Codex MCP requests: the rollout scan (last 8,000,000 bytes, cached per file) ──────────

/// The MCP elicitations and MCP tool calls of a rollout still unanswered at its end, oldest first.
[[nodiscard]] QList<CodexMcpPermissionPending> scanCodexMcpElicitations(const QString& path);

// ── Codex approval prompts on the terminal screen ─────────────────────────────────────────

/// The live edit, MCP tool or tool-call prompt on a Codex screen (at most one); empty when the
/// screen shows none, or only a prompt whose option menu is gone.
[[nodiscard]] QList<CodexMcpPermissionPending> detectCodexScreenApproval(const QString& screenText,
                                                                         const std::optional<QString>& sessionId,
                                                                         const std::optional<QString>& cwd);
/// "server.tool", or "MCP: server" without a tool.
[[nodiscard]] QString codexApprovalToolLabel(const CodexMcpPermissionPending& record);
/// The record describes the approval known by this label and description (blank matches any).
[[nodiscard]] bool codexScreenApprovalMatches(const CodexMcpPermissionPending& record, const QString& toolLabel,
                                              const QString& description);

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

// ── Codex turns: tool summaries ───────────────────────────────────────────────────────────

/// A Codex tool call as a turn shows it: a one-line label and, when worth showing, a small input.
struct CodexToolInputSummary {
    QString label{};
    std::optional<QJsonObject> input{};  ///< string values only; absent when there is nothing to show

    bool operator==(const CodexToolInputSummary&) const = default;
};

/// "exec_command" and "write_stdin" → "Bash", "view_image" → "ViewImage", "apply_patch" → "Edit",
/// "request_user_input" → "AskUserQuestion"; any other name unchanged.
[[nodiscard]] QString codexToolDisplayName(const QString& rawName);
/// An object as it is, a string holding a JSON object decoded; empty for anything else.
[[nodiscard]] QJsonObject parseToolArguments(const QJsonValue& value);
/// A "write_stdin" call that types nothing only polls the running command.
[[nodiscard]] bool isEmptyStdinPoll(const QJsonObject& arguments);
/// The free "input" of a custom tool call as arguments (a patch stays text under "patch").
[[nodiscard]] QJsonObject customToolInputDictionary(const QString& rawName, const QJsonValue& input);
/// The first file named by an "Update", "Add" or "Delete" header of a patch.
[[nodiscard]] std::optional<QString> firstPatchFilePath(const QString& patch);
[[nodiscard]] CodexToolInputSummary summarizeCodexToolInput(const QString& displayName, const QJsonObject& arguments);
/// Strings as they are, objects and lists as compact JSON, numbers as written; absent for null.
[[nodiscard]] std::optional<QString> stringifyToolValue(const QJsonValue& value);
/// The "tool_result" block of a "function_call_output" payload; absent when it carries no text.
[[nodiscard]] std::optional<QJsonObject> toolResultBlock(const QJsonObject& payload, const QString& toolName,
                                                         const QString& callId);
/// Position of the first (last) "tool_use" block with this "call_id".
[[nodiscard]] std::optional<qsizetype> toolUseIndex(const QList<QJsonObject>& blocks, const QString& callId);
[[nodiscard]] std::optional<qsizetype> lastToolUseIndex(const QList<QJsonObject>& blocks, const QString& callId);

// ── Codex turns: cutting a rollout text into user turns ──────────────────────────────────

struct CodexTurnsResult {
    QList<ConversationTurnData> turns{};  ///< oldest first, numbered from 1 in the text
    bool cutAtStart = false;  ///< the text held activity of a turn whose prompt it does not contain

    bool operator==(const CodexTurnsResult&) const = default;
};

/// The last `maxTurns` user turns of rollout lines (UTF-8, split at line feeds).
[[nodiscard]] CodexTurnsResult buildCodexTurns(QByteArrayView utf8Lines, int maxTurns);
/// A record's "timestamp": an internet date-time with or without fractional seconds.
[[nodiscard]] std::optional<QDateTime> parseCodexTimestamp(const std::optional<QString>& text);

// ── Codex turns: matching and merging two descriptions of one turn ───────────────────────

/// Same turn id; without ids, the same number and the same (or a contained) prompt.
[[nodiscard]] bool isSameTurn(const ConversationTurnData& a, const ConversationTurnData& b);
/// A freshly parsed window turn describes this already known turn.
[[nodiscard]] bool windowTurnMatchesSeed(const ConversationTurnData& windowTurn, const ConversationTurnData& seedTurn);
[[nodiscard]] ConversationTurnData mergeTurnPair(const ConversationTurnData& primary, const ConversationTurnData& other);
/// The primary turns, each merged with its first counterpart in `other`; de-duplicated by number.
[[nodiscard]] QList<ConversationTurnData> mergeCodexTurnLists(const QList<ConversationTurnData>& primary,
                                                              const QList<ConversationTurnData>& other);
/// One turn per number, in order of first appearance: the same turn merged, else the richer one.
[[nodiscard]] QList<ConversationTurnData> dedupeTurnsByNumber(const QList<ConversationTurnData>& turns);
/// Every number raised by `offset`; unchanged for an offset below 1.
[[nodiscard]] QList<ConversationTurnData> offsetTurnNumbers(QList<ConversationTurnData> turns, qint64 offset);
[[nodiscard]] std::optional<QString> mergeAssistantPreview(const std::optional<QString>& primary,
                                                           const std::optional<QString>& other);
/// `other` then `primary`, each string once.
[[nodiscard]] QStringList mergeUniqueStrings(const QStringList& primary, const QStringList& other);
/// Two prompt texts are one prompt: equal once white space is normalised, or one (of at least 12
/// characters) inside the other.
[[nodiscard]] bool promptTextsMatch(const QString& a, const QString& b);
/// Every white space character a blank, then trimmed.
[[nodiscard]] QString normalizePromptWhitespace(const QString& text);
/// Identity of a block: its "type", "name", "call_id", "source" and "text".
[[nodiscard]] QString turnBlockKey(const QJsonObject& block);
/// How much a description of a turn holds; finished turns count more.
[[nodiscard]] qint64 turnRichnessScore(const ConversationTurnData& turn);

// ── Codex turns: the recent turns of a large rollout, without compacted records ──────────

struct CodexRecentTurnsStart {
    quint64 offset = 0;     ///< where the oldest kept turn begins
    qint64 turnsBefore = 0;  ///< user turns before it

    bool operator==(const CodexRecentTurnsStart&) const = default;
};

/// Streams the file for where its last `turns` user turns begin (a turn owns the task start
/// before it). Absent for an empty or unreadable file, or one without user turns.
[[nodiscard]] std::optional<CodexRecentTurnsStart> findCodexRecentTurnsStart(const QString& path, quint64 size,
                                                                             int turns);
/// The file from `offset` on without its "compacted" records; absent when nothing is left.
[[nodiscard]] std::optional<QString> readCodexRolloutSkippingCompacted(const QString& path, quint64 offset);
[[nodiscard]] bool isCodexTaskStartedLine(QByteArrayView line);
[[nodiscard]] bool isCodexUserTurnLine(QByteArrayView line);
[[nodiscard]] bool isCodexCompactedLine(QByteArrayView line);

// ── Codex turns: the turn list of a session (tail windows, seed, cache) ──────────────────

/// The latest turns of the rollout at `path`, oldest first, at most `maxTurns`, numbered in
/// line with `seed` (the turns the caller already holds, most recent first). `fullScan` lets
/// it stream the whole file when the tail cannot settle the numbering. Empty when unreadable.
[[nodiscard]] QList<ConversationTurnData> parseCodexTurns(const QString& path, int maxTurns, bool fullScan,
                                                          const std::optional<QList<ConversationTurnData>>& seed);

// ── Gemini CLI sessions (~/.gemini/tmp/<project>/chats/*.json) ───────────────────────────

/// One record per chat document changed strictly after `cutoff` that has a user or assistant
/// text, in listing order.
[[nodiscard]] QList<ConversationInfo> readGeminiConversations(const QDateTime& cutoff,
                                                              const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Display name of a project folder under the Gemini temporary folder ("Gemini" for an empty name).
[[nodiscard]] QString geminiProjectName(const QString& folderName);

struct GeminiLastMessages {
    std::optional<QString> user{};
    std::optional<QString> assistant{};  ///< "Cancelled" when the chat ends in a cancellation

    bool operator==(const GeminiLastMessages&) const = default;
};

/// The last user and assistant texts of one chat document; none for both when unreadable.
[[nodiscard]] GeminiLastMessages readGeminiLastMessages(const QString& path);

// ── Copilot CLI sessions (~/.copilot/session-state: <id>/events.jsonl or <id>.jsonl) ──────

/// ~/.copilot/session-state.
[[nodiscard]] QString copilotSessionStateDirectory();

/// What the head and the last 500,000 bytes of a Copilot CLI event log say.
struct CopilotParseResult {
    std::optional<QString> user{};
    std::optional<QString> assistant{};
    std::optional<QString> cwd{};  ///< from the first 4,096 bytes
    bool isDone = true;            ///< the last assistant reply asked for no tool
    std::optional<QDateTime> lastUserMessageTime{};
    qint64 inputTokens = 0;  ///< running maxima over the window, not sums
    qint64 outputTokens = 0;
    qint64 cachedInputTokens = 0;
    std::optional<QString> modelName{};
    bool lastHadToolUse = false;

    bool operator==(const CopilotParseResult&) const = default;
};

/// One record per log changed strictly after `cutoff` with a user or assistant text, in listing order.
[[nodiscard]] QList<ConversationInfo> readCopilotConversations(const QDateTime& cutoff,
                                                               const QDateTime& now = QDateTime::currentDateTimeUtc());
[[nodiscard]] CopilotParseResult parseCopilotEvents(const QString& path);
/// "text", string "content", the texts of a "content" array joined by a space, else "message"'s text.
[[nodiscard]] std::optional<QString> copilotEventText(const QJsonObject& event);
/// The display name of the log's working folder, else `fallback` (the session's entry name).
[[nodiscard]] QString copilotProjectName(const CopilotParseResult& result, const QString& fallback);

// ── Factory Droid sessions (~/.factory/projects/<encoded project>/*.jsonl) ─────────────────

/// ~/.factory/projects.
[[nodiscard]] QString factoryProjectsDirectory();
/// One record per transcript changed strictly after `cutoff`, in listing order.
[[nodiscard]] QList<ConversationInfo> readDroidConversations(const QDateTime& cutoff,
                                                             const QDateTime& now = QDateTime::currentDateTimeUtc());

// ── Recent sessions of every agent: gathering, per-agent trim and overall cut ─────────────

/// Sessions of every enabled agent whose files changed in the last `withinMinutes`: Claude,
/// Codex, Gemini, Copilot, Droid. Each non-Claude list keeps `perAgentCount` (plus every live
/// one); the merged list, newest first, keeps `limit` (the "sessionHistoryCount" setting when
/// absent, 20 below 1) plus every live session. Rewrites "vestibrook-codex-debug.log" in the
/// private runtime directory while Codex is enabled.
[[nodiscard]] QList<ConversationInfo> readRecentConversations(int withinMinutes, std::optional<int> limit,
                                                              int perAgentCount,
                                                              const std::shared_ptr<Clock>& clock = nullptr);
/// Every live record, then the first others up to `count` in all (others sharing a live id left out).
[[nodiscard]] QList<ConversationInfo> limitAgentSessions(const QList<ConversationInfo>& list, int count);
/// The records of every live session id and of the first other ids up to `limit` ids, in list order.
[[nodiscard]] QList<ConversationInfo> applySessionHistoryLimit(const QList<ConversationInfo>& list, int limit);
/// a's last prompt (else its modification date) is strictly later than b's.
[[nodiscard]] bool isMoreRecentlyActive(const ConversationInfo& a, const ConversationInfo& b);

// ── Per-project session lists and the project inventory (Claude and Codex only) ───────────

/// The last prompt, else the completion, else the modification date.
[[nodiscard]] QDateTime historyActivityDate(const ConversationInfo& info);

/// A project root for a path, from the backend link while it lives; absent once it is gone.
using ProjectRootNormaliser = std::function<std::optional<QString>(const QString& path)>;

struct ProjectHistory {
    QList<ConversationInfo> sessions{};  ///< newest first
    QMap<QString, int> totals{};         ///< project name → sessions in the window

    bool operator==(const ProjectHistory&) const = default;
};

/// The newest `perProjectLimit` (at least 1) sessions of each project and agent since `since`;
/// spawned Codex sessions left out.
[[nodiscard]] ProjectHistory projectHistoryConversations(int perProjectLimit, const std::optional<QDateTime>& since,
                                                         const std::shared_ptr<Clock>& clock = nullptr);
/// The newest `limit` (at least 1) sessions active after `since`, one per session id.
[[nodiscard]] QList<ConversationInfo> recentConversationsSince(const QDateTime& since, int limit,
                                                               const std::shared_ptr<Clock>& clock = nullptr);
/// Every session of the project of that (trimmed) name, newest first.
[[nodiscard]] QList<ConversationInfo> projectConversationsByName(const QString& projectName,
                                                                 const std::shared_ptr<Clock>& clock = nullptr);
/// Every session, one per session id, newest first.
[[nodiscard]] QList<ConversationInfo> allHistoryConversations(const std::shared_ptr<Clock>& clock = nullptr);
/// Every session of one project directory (subdirectories only under the same name), one per id.
[[nodiscard]] QList<ConversationInfo> projectConversationsByPath(const QString& projectPath,
                                                                 const QString& projectName,
                                                                 const ProjectRootNormaliser& normaliser,
                                                                 const std::shared_ptr<Clock>& clock = nullptr);

struct ProjectSessionInventoryItem {
    QString projectName{};
    QString projectPath{};
    QString sessionId{};
    QDateTime lastModified{};  ///< Claude: the transcript's date; Codex: the activity date
    AgentType agentType = AgentType::claude;
    std::optional<QString> replacedBy{};  ///< the parent of a spawned Codex session

    bool operator==(const ProjectSessionInventoryItem&) const = default;
};

/// One item per agent, session id and project path (the latest wins), in no particular order.
/// Claude transcripts are listed, never parsed.
[[nodiscard]] QList<ProjectSessionInventoryItem> projectSessionInventory();

// ── Tests ──────────────────────────────────────────────────────────────────────────────────

/// Empties every process-wide cache, as at the start of a process.
void resetCachesForTesting();

}  // namespace ConversationReader
