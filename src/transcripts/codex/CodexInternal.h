#pragma once

// Rollout reading shared by the Codex topic files of ConversationReader; not part of its interface.

#include "platform/RegularFile.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonScan.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace ConversationReader::detail {

/// Bytes read from the start of a rollout for its metadata.
inline constexpr qint64 kCodexHeadScanBytes = 30'000;
/// How far the head read follows a first record that is longer than kCodexHeadScanBytes.
inline constexpr qint64 kCodexLongestFirstRecord = 2'000'000;
/// Largest rollout read whole; larger ones are read as a head and a tail window.
inline constexpr qint64 kCodexWholeFileLimit = 10'000'000;
inline constexpr qint64 kCodexHeadWindow = 2'000'000;
inline constexpr qint64 kCodexLargestTailWindow = 8'000'000;

struct CodexHeadFacts;

/// A rollout opened on its first read and closed when it goes: the reads of one pass that find
/// nothing in their caches share one open.
class RolloutFile {
public:
    explicit RolloutFile(const QString& path);
    ~RolloutFile();
    Q_DISABLE_COPY_MOVE(RolloutFile)

    [[nodiscard]] const QString& path() const { return m_path; }
    /// The open file; null when it cannot be opened.
    [[nodiscard]] const RegularFile* open();

    /// The head facts the metadata's read of this rollout found, if it ran: the message parse
    /// that follows it then neither reads the head again nor looks the facts up.
    [[nodiscard]] const std::shared_ptr<const CodexHeadFacts>& headFacts() const { return m_headFacts; }
    void keepHeadFacts(std::shared_ptr<const CodexHeadFacts> facts) { m_headFacts = std::move(facts); }

private:
    QString m_path;
    std::optional<RegularFile> m_file;
    bool m_failed = false;
    std::shared_ptr<const CodexHeadFacts> m_headFacts;
};

/// Reads a record in place: its type as written, and each member of its payload object handed to
/// `member`, which must consume the value. Absent when the line is malformed, its payload is not
/// an object, or a key is written with escapes (a decoder would read it as another key).
template <typename Member>
[[nodiscard]] std::optional<QByteArrayView> scanRecordPayload(QByteArrayView line, Member&& member)
{
    QByteArrayView type;
    bool payloadRead = false;
    const auto readPayload = [&](QByteArrayView key, JsonScan& value) {
        return !key.contains('\\') && member(key, value) && value.ok();
    };
    JsonScan scan(line);
    const bool read = scan.object([&](QByteArrayView key, JsonScan& value) {
        if (key.contains('\\'))
            return false;
        if (key == "type") {
            type = value.string().value_or(QByteArrayView());
            return value.ok();
        }
        if (key != "payload")
            return value.skip();
        payloadRead = value.peek() == '{';
        return payloadRead ? value.object(readPayload) : value.skip();
    });
    if (!read || !scan.finished() || !payloadRead)
        return std::nullopt;
    return type;
}

/// Token counts of one usage report.
struct TokenTriple {
    qint64 input = 0;
    qint64 output = 0;
    qint64 cached = 0;

    bool operator==(const TokenTriple&) const = default;
};

/// A record that starts, ends or counts a turn: what the turn bookkeeping of a rollout parse
/// takes from it, read from its decoded JSON or in place from its bytes. Several close every turn.
struct TurnEvent {
    enum class Kind { started, complete, aborted, tokenCount };
    Kind kind = Kind::started;
    std::optional<QString> turnId{};
    std::optional<QString> lastAgentMessage{};  ///< when a non-empty text
    std::optional<qint64> contextWindow{};      ///< of the turn start, or of the token report's info
    bool infoIsObject = false;                  ///< a token report's info
    std::optional<TokenTriple> usage{};         ///< a token report's last usage, else its total
    bool lastUsage = false;                     ///< the usage is the last turn's

    [[nodiscard]] bool ends() const { return kind == Kind::complete || kind == Kind::aborted; }
    bool operator==(const TurnEvent&) const = default;
};

/// The event of `kind` as its decoded payload says it.
[[nodiscard]] TurnEvent codexTurnEventOf(TurnEvent::Kind kind, const QJsonObject& payload);
/// The same read in place from an event record's line; absent for any other record, and for one
/// the decoder could read otherwise: a key written twice or with escapes, a line that is not
/// valid UTF-8 or holds control characters as they are.
[[nodiscard]] std::optional<TurnEvent> scanCodexTurnEvent(QByteArrayView line);

/// A prompt the user sent or an answer Codex gave, as an event record shows it.
struct MessageEvent {
    enum class Kind { prompt, answer };
    Kind kind = Kind::prompt;
    std::optional<QString> text{};       ///< a prompt's display text, an answer's message
    bool finalAnswer = false;            ///< an answer of the final phase
    std::optional<QDateTime> time{};     ///< a prompt's record's, as parseInternetDateTime reads it

    bool operator==(const MessageEvent&) const = default;
};

/// The event of `kind` as its decoded record and payload say it.
[[nodiscard]] MessageEvent codexMessageEventOf(MessageEvent::Kind kind, const QJsonObject& record,
                                               const QJsonObject& payload);
/// The same read in place from an event record's line; absent for any other record, and for one
/// the decoder could read otherwise: a key written twice or with escapes, a line that is not
/// valid UTF-8 or holds control characters as they are, a prompt with text elements or pictures.
[[nodiscard]] std::optional<MessageEvent> scanCodexMessageEvent(QByteArrayView line);

/// A line feed, the record that tells the parser to forget the head window's turn, a line feed.
[[nodiscard]] QByteArray codexScanWindowBoundaryLine();

/// An internet date-time ("2025-01-15T10:30:00.123Z", "...:00Z", "...+02:00"); absent otherwise.
[[nodiscard]] std::optional<QDateTime> parseInternetDateTime(const QString& text);
/// A string member read by parseInternetDateTime; absent for anything else.
[[nodiscard]] std::optional<QDateTime> internetDateTimeMember(const QJsonObject& object, QLatin1String key);

/// A string member that is not empty.
[[nodiscard]] std::optional<QString> nonEmptyStringMember(const QJsonObject& object, QLatin1String key);

/// This thread's room for one kind of rollout read, reused by each rollout the thread reads next:
/// a pass reads thousands, and a block allocated and freed for each takes the heap's lock and has
/// its pages faulted in again. Room a long rollout grew is given back when the use ends.
class RolloutReadRoom {
public:
    enum Kind { head, window, kKinds };

    explicit RolloutReadRoom(Kind kind);
    ~RolloutReadRoom();
    Q_DISABLE_COPY_MOVE(RolloutReadRoom)

    [[nodiscard]] QByteArray& bytes() { return m_bytes; }

private:
    bool& m_threadRoomInUse;
    QByteArray m_own;  ///< when the thread's room is already in use further up the stack
    QByteArray& m_bytes;
};

/// The first bytes of a rollout: kCodexHeadScanBytes, or up to the end of a longer first record
/// (at most kCodexLongestFirstRecord), so that a long session record is still read whole. Read
/// into `room`.
[[nodiscard]] QByteArrayView readCodexHead(const RegularFile& file, QByteArray& room);


// ── Message cache and reading windows ──────────────────────────────────────────────────────

/// Whether the growth from `oldSize` to `newSize` (its last 128000 bytes) may change the state;
/// true when the file did not grow or cannot be read.
[[nodiscard]] bool codexTailHasStateMarkers(const QString& path, quint64 oldSize, quint64 newSize);

struct CodexHeadMetadata {
    std::optional<QString> cwd;
    std::optional<QString> originator;
};
/// Working directory and originator of the first "session_meta" or "turn_context" record of a
/// rollout's head (readCodexHead).
[[nodiscard]] CodexHeadMetadata scanCodexHeadMetadata(QByteArrayView head);
/// A line of a rollout's head decoded as parseJsonObjectLine would, less the session record's
/// instructions: no head reader looks at them, and they are most of the record.
[[nodiscard]] std::optional<QJsonObject> parseCodexHeadLine(QByteArrayView line);
/// One decoded record of the head for scanCodexHeadMetadata, in order; true once it settles it.
bool takeCodexHeadRecord(const QJsonObject& record, CodexHeadMetadata& found);

/// What the message parse takes from a rollout's head.
struct CodexHeadFacts {
    CodexHeadMetadata metadata;
    FileOpening opening;
};
/// The head facts the session-meta read took from the same head, while the file is as `stamp`
/// says: the message parse that follows it needs no second head read.
[[nodiscard]] std::shared_ptr<const CodexHeadFacts> rememberedCodexHeadFacts(const QString& path,
                                                                            const FileStamp& stamp);

/// The bytes to interpret: the whole file up to kCodexWholeFileLimit, else the head window, the
/// boundary line and a tail window grown until it holds a user prompt.
[[nodiscard]] std::optional<QByteArray> codexTranscriptBytes(const RegularFile& file);

/// parseCodexMessages and parseCodexSessionMeta of a rollout whose state the caller has just read,
/// shared with the caches: a pass over many unchanged rollouts copies none of them.
[[nodiscard]] std::shared_ptr<const CodexMessageState> parseCodexMessages(RolloutFile& rollout, const QDateTime& now,
                                                                          const std::optional<FileStamp>& stamp,
                                                                          CodexPendingWork* work);
[[nodiscard]] std::shared_ptr<const CodexSessionMeta> parseCodexSessionMeta(RolloutFile& rollout,
                                                                           const std::optional<FileStamp>& stamp);

/// Forgets every rollout's message state and where its whole-file read stopped.
void resetCodexMessageCache();
void resetCodexMetaCache();
void resetCodexOpenFilesCache();
void resetCodexElicitationCache();

}  // namespace ConversationReader::detail
