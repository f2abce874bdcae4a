#pragma once

// Helpers shared by the Claude topic files of ConversationReader; not part of its interface.

#include "transcripts/ConversationInfo.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonLines.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <memory>
#include <optional>

class Clock;

namespace ConversationReader::detail {

// ── Raw-line markers (compact form first, then the form with a blank after the colon) ──────

/// `"type":"<t>"` and `"type": "<t>"` for each skipped entry type (readers use scanClaudeTypeMarkers).
[[nodiscard]] const QList<QByteArray>& claudeBookkeepingMarkers();
/// Stop-hook summary and turn-duration lines.
[[nodiscard]] const QList<QByteArray>& claudeStopMarkers();
[[nodiscard]] const QList<QByteArray>& claudeSidechainMarkers();
/// A line without any of these holds no user or assistant entry (readers use scanClaudeTypeMarkers).
[[nodiscard]] const QList<QByteArray>& claudeRoleMarkers();

/// Which type markers a raw line holds: the same answers as lineContainsAnyMarker with the
/// bookkeeping and the role markers, in one pass over the line.
struct ClaudeTypeMarkers {
    bool bookkeeping = false;
    bool role = false;
    bool user = false;       ///< of the role markers, the user's
    bool assistant = false;  ///< and the assistant's
};
[[nodiscard]] ClaudeTypeMarkers scanClaudeTypeMarkers(QByteArrayView line);
/// Whether the line is an assistant entry that no reader passes over (no sidechain, meta,
/// transcript-only or synthetic entry), told from its bytes without decoding it. False wherever
/// the bytes alone could mislead (a key or the model written with escapes): the decoded line
/// answers those.
[[nodiscard]] bool isPlainAssistantEntry(QByteArrayView line);

// ── Reading transcripts ────────────────────────────────────────────────────────────────────

/// A window at the end of a transcript, aligned to a line start.
struct ClaudeTail {
    QByteArray bytes;
    qint64 fileSize = 0;  ///< where the window ends
};

/// The last `maxBytes` of the file; absent when it cannot be opened or read.
[[nodiscard]] std::optional<ClaudeTail> readClaudeTail(const QString& path, qint64 maxBytes);

// ── Building session records ───────────────────────────────────────────────────────────────

/// The project folder of a transcript: its recorded working directory, else the encoded folder
/// name decoded on disk, else decoded plainly.
[[nodiscard]] QString claudeProjectPath(const std::optional<QString>& cwd, const QString& encodedFolder);

/// What a discovery pass decided about one transcript, besides what its parse says.
struct ClaudeRecordFacts {
    QString path;
    QString folderPath;  ///< the project folder under ~/.claude/projects (sub-agents live below it)
    QString sessionId;
    QString projectName;
    QString projectPath;
    QDateTime modified;
    GitInfo git;
    SessionState state = SessionState::idle;
    QString lastMsgType;
    bool interrupted = false;  ///< shown as an interrupt: the last texts give way to the marker
    bool lastEntryIsUser = false;
    std::optional<QString> originator;
    bool hasSessionFolder = true;  ///< false: the project folder holds no "<session id>/" (no sub-agents)
};

/// The session record of a Claude transcript.
[[nodiscard]] ConversationInfo claudeConversationInfo(const ParsedMessages& parsed, const ClaudeRecordFacts& facts,
                                                      const std::shared_ptr<Clock>& clock);

// ── Files and folders ──────────────────────────────────────────────────────────────────────

/// Birth time of the file, else its modification time (file systems without birth times).
[[nodiscard]] std::optional<QDateTime> fileCreationDate(const QString& path);

/// A session id that may become a path component or a filter value.
[[nodiscard]] bool isSafeSessionId(const QString& sessionId);

// ── Entries ────────────────────────────────────────────────────────────────────────────────

/// An internet date-time with or without fractional seconds; absent for anything else.
[[nodiscard]] std::optional<QDateTime> parseClaudeTimestamp(const QJsonValue& value);
[[nodiscard]] std::optional<QDateTime> parseClaudeTimestamp(const QString& text);

/// Every element's "type" is "tool_result"; true for an empty list.
[[nodiscard]] bool allBlocksAreToolResults(const QJsonArray& content);
/// Only a-z, A-Z and "-"; true for an empty text.
[[nodiscard]] bool isAsciiLettersOrHyphens(QStringView text);
/// A cleaned user text that is the agent's own output, a pasted diff or a summary, not a prompt.
[[nodiscard]] bool isNonPromptText(const QString& cleaned);
/// The row Claude Code writes when the user stops a turn: a mark on that turn, not a prompt.
[[nodiscard]] bool isClaudeInterruptMarker(const QString& cleaned);
/// The stricter form the message parse takes as a mark: stopped at a tool, which newer versions write.
[[nodiscard]] bool isClaudeToolInterruptMarker(const QString& cleaned);

/// State of one message parse, carried from entry to entry.
struct ClaudeParseState {
    bool hadToolUse = false;
    bool lastEntryIsUser = false;
    bool userSeen = false;
    bool agentSkillFlag = false;
    std::optional<QString> pendingCommandName{};
    std::optional<QString> pendingCommandArgs{};
    // What the entries read so far overwrote, whatever earlier lines left: a parse that starts
    // late in a transcript stands for one of all of it once these cover every answer.
    bool promptWithTime = false;  ///< a prompt that resets the turn, with a valid time
    bool skillExpansion = false;  ///< depends on a command named earlier
    bool tokensSet = false;
    bool modelSet = false;
    bool effortSet = false;
    /// The newest reply text that surely cleans to something, not yet cleaned: most entries of a
    /// turn are overwritten by the next, so only the reply a parse keeps is cleaned and cut.
    std::optional<QString> uncleanedReply{};
    /// The same, while it is the bytes of a line being read that need no decoding: decoded only
    /// if no later reply replaces it before the read of those lines ends.
    QByteArrayView plainReply{};
};

/// Sets the reply the entries read so far left waiting; a parse calls it before its record is read.
void settleClaudeReply(ParsedMessages& record, ClaudeParseState& state);

/// `time` is the entry's own, as parseClaudeTimestamp reads it.
void applyClaudeUserEntry(const QJsonObject& entry, const std::optional<QDateTime>& time, ParsedMessages& record,
                          ClaudeParseState& state);
/// What a user entry that carries no tool results sets, from the text claudePromptText reads
/// of its message.
void applyClaudeUserPrompt(std::optional<QString> text, const std::optional<QDateTime>& time, ParsedMessages& record,
                           ClaudeParseState& state);
/// What a user entry of nothing but tool results sets: the turn goes on, and the permission
/// request waiting is settled when `answersRequest` says one of the results is for it.
void applyClaudeToolResults(bool answersRequest, ParsedMessages& record, ClaudeParseState& state);

/// The text of the user entry the agent writes itself to carry on a turn (claudeMessageText of
/// its message): no prompt.
[[nodiscard]] bool isAutomaticContinueText(const std::optional<QString>& messageText);
/// The same, of the text already cleaned.
[[nodiscard]] bool isCleanedAutomaticContinueText(const std::optional<QString>& cleaned);

/// What the message parse takes from an assistant entry: read from its decoded JSON, or in
/// place from its bytes where they are plain enough to be read alike.
struct ClaudeAssistantEntry {
    struct Block {
        enum class Kind { other, text, toolUse };
        Kind kind = Kind::other;
        QString text{};    ///< of a text block
        QByteArrayView plainText{};  ///< of one read in place that needs no decoding, in place of `text`
        QString name{};    ///< of a tool call
        QString id{};      ///< of an access request's call
        QString target{};  ///< the call's "file_path", "path" or "command", the first that is a text
        QString accessSummary{};  ///< of a computer-use access request with an id

        /// The block's text, decoded from its plain bytes where it was left as them.
        [[nodiscard]] QString textRead() const { return plainText.isEmpty() ? text : QString::fromUtf8(plainText); }
        /// Blocks read alike, whether their texts were decoded or left as bytes.
        bool operator==(const Block& other) const
        {
            return kind == other.kind && textRead() == other.textRead() && name == other.name && id == other.id
                && target == other.target && accessSummary == other.accessSummary;
        }
    };
    struct Usage {
        qint64 input = 0;
        qint64 output = 0;
        qint64 cacheRead = 0;
        qint64 cacheCreation = 0;

        bool operator==(const Usage&) const = default;
    };
    /// Most replies hold a block or two: they stay inside the entry, which each line makes anew.
    using Blocks = QVarLengthArray<Block, 2>;
    bool hasContent = false;  ///< the message is an object whose content is a list of objects
    Blocks blocks{};
    std::optional<Usage> usage{};
    QString model{};
    std::optional<QString> stopReason{};
    bool rateLimited = false;
    /// Written without a stop reason where a reply with text still ends the turn.
    bool endsWithoutStopReason = false;

    bool operator==(const ClaudeAssistantEntry&) const = default;
};

/// An assistant entry read in place from its line, with its time: the replies of a turn are most
/// of what a parse decodes. Absent for any other line, and for one the decoded JSON could read
/// otherwise: a sidechain, meta or transcript-only entry, a synthetic or rate-limited reply, one
/// without a stop reason, an access request, a key written twice or with escapes, and a line that
/// is not valid UTF-8.
struct ScannedClaudeAssistant {
    std::optional<QDateTime> time;  ///< as parseClaudeTimestamp reads the entry's
    ClaudeAssistantEntry entry;
};
[[nodiscard]] std::optional<ScannedClaudeAssistant> scanClaudeAssistantLine(QByteArrayView line);

/// A user entry whose content is one text, as a typed prompt is written, read in place from its
/// line with its time. Absent for any other line, and for one the decoded JSON could read
/// otherwise: a sidechain, meta or transcript-only entry, content of blocks, the automatic
/// "Continue ..." entry, a key written twice or with escapes, and a line that is not valid UTF-8.
struct ScannedClaudePrompt {
    std::optional<QDateTime> time;  ///< as parseClaudeTimestamp reads the entry's
    std::optional<QString> text;  ///< as claudePromptText reads the message
    /// cleanText of `text`: telling the automatic entry apart cleans it already.
    std::optional<QString> cleaned;
};
[[nodiscard]] std::optional<ScannedClaudePrompt> scanClaudePromptLine(QByteArrayView line);
/// applyClaudeUserPrompt of a prompt read in place, with the text it has cleaned.
void applyClaudeUserPrompt(ScannedClaudePrompt prompt, ParsedMessages& record, ClaudeParseState& state);

[[nodiscard]] ClaudeAssistantEntry claudeAssistantEntry(const QJsonObject& entry);
void applyClaudeAssistantEntry(ClaudeAssistantEntry entry, ParsedMessages& record, ClaudeParseState& state);
void applyClaudeAssistantEntry(const QJsonObject& entry, ParsedMessages& record, ClaudeParseState& state);

/// The verdict of walking a transcript tail backwards to its last real user or assistant entry.
struct ClaudeTailVerdict {
    enum class Kind { none, assistant, user };
    Kind kind = Kind::none;
    QString userText{};  ///< cleaned prompt text of a user verdict
};

[[nodiscard]] ClaudeTailVerdict walkClaudeTailBackwards(QByteArrayView window);

// ── Parse caches ───────────────────────────────────────────────────────────────────────────

/// How far the whole-file prompt count has read, and what it found so far.
struct QueuedPromptCacheEntry {
    LinePosition resumeAt;
    qint64 count = 0;
};

[[nodiscard]] FileCache<ParsedMessages>& parsedMessagesCache();
/// Approximate heap bytes of a parse, for cache budgets.
[[nodiscard]] qint64 parsedMessagesBytes(const ParsedMessages& parsed);

/// What the recent-session pass reads of one transcript state, each through its own cache: kept
/// together so an unchanged transcript costs that pass one look-up.
struct RecentTranscriptFacts {
    ParsedMessages parsed;
    std::optional<QString> cwd;
    bool isObserver = false;
    bool endsWithPrompt = false;
};
[[nodiscard]] FileCache<RecentTranscriptFacts>& recentTranscriptFactsCache();
/// parseClaudeMessages of a listed transcript, at the date and size its listing gave. A session
/// without a folder of its own in that listing has no sub-agent files, and none are looked for.
[[nodiscard]] ParsedMessages parseListedClaudeMessages(const QString& path, const QDateTime& modifiedAt, qint64 size,
                                                      bool hasSessionFolder);
/// The yes-or-no questions asked of a transcript's tail; a file's answers share one cache entry.
enum class TailQuestion { endsInterrupted, endsWithPrompt, hasStopConfirmation, hasThinking };
inline constexpr std::size_t kTailQuestions = std::size_t(TailQuestion::hasThinking) + 1;
/// A file's answers by question, absent where not known.
using TailAnswers = std::array<std::optional<bool>, kTailQuestions>;
/// The answer `probe()` gives about the file at `path` as `stamp` says it is, probed again only
/// once the file changed; without a stamp (an unreadable file) it is probed and not kept.
[[nodiscard]] bool cachedTailAnswer(TailQuestion question, const QString& path, const std::optional<FileStamp>& stamp,
                                    const std::function<bool()>& probe);
/// Keeps the answers `known` holds, found without a probe, for the file as `stamp` says it is.
void rememberTailAnswers(const QString& path, const FileStamp& stamp, const TailAnswers& known);
/// claudeTranscriptEndsWithUserPrompt of a file whose state the caller has just read.
[[nodiscard]] bool endsWithUserPrompt(const QString& path, const std::optional<FileStamp>& stamp);
/// What a transcript's probes find of how it ends, in bytes a reader already has.
enum class TailBytes {
    window,       ///< its last 500,000 bytes, aligned to a line start, as the probes read them
    newestLines,  ///< only its newest whole lines, read on from a line start
};
/// Keeps whether the transcript ends with a prompt and whether it ends interrupted, for the file
/// as `stamp` says it is, where `tail` tells: a window always does, its newest lines where they
/// hold the entry the probes stop at. A reader that has the bytes spares the probes a read each.
void rememberTailEnding(const QString& path, const FileStamp& stamp, QByteArrayView tail, TailBytes extent);
/// readJSONLHeadStringField of a file whose state the caller has just read.
[[nodiscard]] std::optional<QString> headStringField(const QString& key, const QString& path,
                                                     const std::optional<FileStamp>& stamp);
/// The "cwd" answer of a transcript's first bytes (the whole file, or at least as much as the
/// head read takes), kept for the file as `stamp` says it is: a reader that has them spares the
/// head a second read.
void rememberWorkingFolder(const QString& path, const FileStamp& stamp, QByteArrayView head);
/// Keeps the "cwd" answer of the file as `earlier` says it was for the file as `stamp` says it is,
/// for a reader that found the file only appended to since: its head is the same.
void keepWorkingFolderAfterAppend(const QString& path, const FileStamp& earlier, const FileStamp& stamp);
/// The first value of a key in a transcript's head, by path and key; "cwd" is kept apart.
[[nodiscard]] FileCache<std::optional<QString>>& headFieldCache();
/// The first "cwd" in a transcript's head, by path.
[[nodiscard]] FileCache<std::optional<QString>>& workingFolderCache();
/// Keyed by path; its stamps are unused, the resume offset says how far the file was read.
[[nodiscard]] FileCache<QueuedPromptCacheEntry>& queuedPromptCache();
/// Forgets where whole reads of transcripts stopped.
void resetClaudeMessageResumes();
void resetClaudeSubAgentCaches();

/// Remembers a parse for the file state it was read at (nothing without a date, or with `skip`).
ParsedMessages storeParsedMessages(const ParsedMessages& parsed, const QString& path,
                                   const std::optional<QDateTime>& modifiedAt, quint64 fileSize, bool skip);

/// Tokens of the context an assistant message was answered from: fresh input plus both cache kinds.
[[nodiscard]] qint64 claudeContextTokens(const QJsonObject& usage);

}  // namespace ConversationReader::detail
