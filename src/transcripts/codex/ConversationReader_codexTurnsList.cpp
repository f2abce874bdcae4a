/*
 * Lists the turns of a Codex rollout file while reading as little of it as possible.
 * parseCodexTurns answers from a cache when the file is unchanged; otherwise it parses a growing
 * window at the end and uses the seed, the turns known from the caller or an older cache entry, to
 * give the window's turns their real numbers. Only if that fails, and the caller allows it, is the
 * file scanned more widely. The result is then merged into the cache, where it serves as seed for
 * the next call.
 */
#include "transcripts/codex/CodexTurns.h"

#include "platform/FileWindow.h"
#include "platform/OwnedFile.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexTurnsInternal.h"

#include <QFile>
#include <QJsonDocument>

namespace ConversationReader {
namespace detail {
namespace {

constexpr qint64 kFirstTailWindow = 2'000'000;
constexpr qint64 kTailWindowGrowth = 2'000'000;
constexpr qint64 kTailWindowCap = 8'000'000;
// Above this a running turn is not worth a whole-file scan on every change.
constexpr quint64 kLargeRollout = 8'000'000;

// One cache for the whole process, created on first use. Its limit of 32 << 20 is 33,554,432, and
// entries are weighed with turnListBytes.
FileCache<TurnList>& turnCache()
{
    static FileCache<TurnList> cache(32 << 20);
    return cache;
}

qint64 turnListBytes(const TurnList& turns)
{
    qint64 bytes = 0;
    for (const ConversationTurnData& turn : turns) {
        bytes += qint64(sizeof(turn)) + textBytes(turn.userMessage) + textBytes(turn.assistantPreview);
        for (const QString& tool : turn.tools)
            bytes += textBytes(tool);
        // Blocks hold tool output and thinking; a rough figure per block keeps the budget honest.
        bytes += qint64(turn.blocks.size()) * 512;
    }
    return bytes;
}

// The limit is part of the key because lists cut to different lengths aren't interchangeable: 20
// turns of a.jsonl are kept under "a.jsonl#20".
QString cacheKey(const QString& path, int maxTurns)
{
    return path + QLatin1Char('#') + QString::number(maxTurns);
}

// The window as the parser wants it: valid UTF-8 (a window may begin inside a character).
QByteArray asValidUtf8(const QByteArray& bytes)
{
    if (TextUtil::decodeStrict(bytes))
        return bytes;
    return TextUtil::decodeLenient(bytes).toUtf8();
}

bool hasRunningFirstTurn(const OptionalSeed& seed)
{
    return seed && !seed->isEmpty() && seed->first().isActive;
}

TurnList fullScanTurns(const QString& path, quint64 size, int maxTurns, const OptionalSeed& seed)
{
    TurnList turns;
    // The start is chosen so that reading from it covers the recent turns, and turnsBefore makes
    // up for the skipped ones: with 30 before it, the first parsed turn becomes 31.
    if (const auto start = findCodexRecentTurnsStart(path, size, std::max(maxTurns, 1))) {
        if (const auto text = readCodexRolloutSkippingCompacted(path, start->offset))
            turns = offsetTurnNumbers(buildCodexTurns(text->toUtf8(), maxTurns).turns, start->turnsBefore);
    }
    if (seed)
        turns = mergeCodexTurnLists(turns, *seed);
    return dedupeTurnsByNumber(turns);
}

}  // namespace

// Parses ever larger windows from the end of the file. An empty optional means that the turns
// couldn't be read or numbered from the tail, which is different from an empty list for an empty
// file.
std::optional<TurnList> readCodexTurnsFromTail(QFileDevice& file, quint64 size, int maxTurns, const OptionalSeed& seed)
{
    if (size == 0)
        return TurnList();
    const qint64 fileSize = qint64(size);
    const qint64 cap = std::min(fileSize, kTailWindowCap);
    qint64 window = std::min(fileSize, kFirstTailWindow);
    for (;;) {
        const auto bytes = FileWindow::read(file, fileSize - window, window);
        if (!bytes)
            return std::nullopt;
        const QByteArray text = asValidUtf8(*bytes);
        CodexTurnsResult parsed = buildCodexTurns(text, maxTurns);
        // The window is the whole file, so the numbers already count from the first turn and no
        // seed is needed.
        if (window >= fileSize)
            return parsed.turns;
        if (auto aligned = alignCodexTurnsWithSeed(parsed.turns, seed))
            return aligned;
        // A larger window is tried only if this one began inside a turn.
        if (!parsed.cutAtStart)
            return std::nullopt;
        // At the cap the last resort is to supply the missing prompt from the seed.
        if (window >= cap)
            return reparseWithActiveSeedTurn(text, seed, maxTurns);
        // For a large file the windows are 2, 4 and 8 million bytes; for one of 5 million they are
        // 2, 4 and 5 million.
        window = std::min(std::max(window + kTailWindowGrowth, window * 2), cap);
    }
}

// Shifts the window's numbers so that the first matching pair agrees. If window turn 2 matches
// seed turn 41, the offset is 39 and turns 1, 2, 3 become 40, 41, 42. Without window turns or a
// seed there is nothing to compare, and the result is empty.
std::optional<TurnList> alignCodexTurnsWithSeed(const TurnList& windowTurns, const OptionalSeed& seed)
{
    if (windowTurns.isEmpty() || !seed || seed->isEmpty())
        return std::nullopt;
    for (const ConversationTurnData& w : windowTurns) {
        for (const ConversationTurnData& s : *seed) {
            if (windowTurnMatchesSeed(w, s))
                return mergeCodexTurnLists(offsetTurnNumbers(windowTurns, s.turnNumber - w.turnNumber), *seed);
        }
    }
    // Nothing known in the window: it follows the newest known turn.
    return mergeCodexTurnLists(offsetTurnNumbers(windowTurns, seed->first().turnNumber), *seed);
}

// Handles a window that lies wholly inside a long running turn: the prompt is put back in front so
// that the records after it have an open turn to join.
std::optional<TurnList> reparseWithActiveSeedTurn(QByteArrayView windowLines, const OptionalSeed& seed, int maxTurns)
{
    if (!hasRunningFirstTurn(seed) || seed->first().userMessage.isEmpty())
        return std::nullopt;
    const auto line = syntheticUserMessageLine(seed->first().userMessage);
    if (!line)
        return std::nullopt;
    QByteArray text = *line;
    // The line break keeps the first, possibly partial, line of the window from running into the
    // synthetic record.
    text.append('\n');
    text.append(windowLines.data(), windowLines.size());
    const TurnList turns = buildCodexTurns(text, maxTurns).turns;
    if (turns.isEmpty() || turns.first().userMessage.isEmpty())
        return std::nullopt;
    // The synthetic prompt is parsed as turn 1, so a seed turn numbered 12 needs an offset of 11.
    const qint64 offset = std::max<qint64>(0, seed->first().turnNumber - 1);
    return mergeCodexTurnLists(offsetTurnNumbers(turns, offset), *seed);
}

// Compact output matters because the parser expects one record per line. No timestamp is set;
// merging with the seed fills it in.
std::optional<QByteArray> syntheticUserMessageLine(const QString& text)
{
    const QJsonObject record{
        {QStringLiteral("type"), QStringLiteral("event_msg")},
        {QStringLiteral("payload"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("user_message")}, {QStringLiteral("message"), text}}}};
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

void resetCodexTurnCache()
{
    turnCache().clear();
}

}  // namespace detail

QList<ConversationTurnData> parseCodexTurns(const QString& path, int maxTurns, bool fullScan,
                                            const std::optional<QList<ConversationTurnData>>& callerSeed)
{
    using namespace detail;
    // The stamp is taken before reading. If the file grows meanwhile, the result is stored under
    // the older stamp and the next call reads again.
    const auto stamp = fileStamp(path);
    const QString key = cacheKey(path, maxTurns);

    OptionalSeed seed = callerSeed;
    if (stamp) {
        if (const auto entry = turnCache().find(key)) {
            if (entry->stamp == *stamp)
                return dedupeTurnsByNumber(*entry->value);
            // An older entry is of use only if the file hasn't shrunk, since a shorter file no
            // longer holds the content the entry was built from.
            if (entry->stamp.size <= stamp->size)
                seed = seed ? mergeCodexTurnLists(*seed, *entry->value) : *entry->value;
        }
    }

    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return {};
    const quint64 size = quint64(file.size());

    TurnList result;
    if (auto tail = readCodexTurnsFromTail(file, size, maxTurns, seed)) {
        result = dedupeTurnsByNumber(*tail);
    } else if (size > kLargeRollout && hasRunningFirstTurn(seed)) {
        result = dedupeTurnsByNumber(*seed);
    } else if (!fullScan) {
        closeFileHandleIgnoringError(file);
        // This early return bypasses the cache, so a later call that allows a full scan isn't
        // answered with the bare seed.
        return seed.value_or(TurnList());
    } else {
        result = fullScanTurns(path, size, maxTurns, seed);
    }

    if (stamp) {
        const quint64 stampSize = stamp->size;
        // An entry stored before is merged in, unless it describes a larger file than the one
        // stamped here. The new turns are the primary list, so they decide which turns remain.
        result = *turnCache().storeMerged(
            key, *stamp, std::move(result),
            [stampSize](const FileCache<TurnList>::Found& previous, TurnList turns) {
                return previous.stamp.size <= stampSize ? dedupeTurnsByNumber(mergeCodexTurnLists(turns, *previous.value))
                                                   : turns;
            },
            turnListBytes);
    }
    closeFileHandleIgnoringError(file);
    return result;
}

}  // namespace ConversationReader
