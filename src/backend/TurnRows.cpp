/*
 * Settles which text, tools and counts survive when several versions of one conversation turn
 * meet. mergeTurnRows is the core: preserveUploadedTurnRow calls it once the prompt is settled,
 * and dedupeTurnRows reaches it through mergeDuplicate when two rows share key and prompt. Stored
 * snapshots become turn data, or a full row if their prompt matches. guardOlderTurn works apart
 * from the merge and pins a row to a baseline. Nothing is kept between calls, so the order of the
 * arguments alone says which version is the newer.
 */
#include "backend/TurnRows.h"

#include "platform/TextUtil.h"
#include "transcripts/codex/CodexTurns.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using ConversationReader::promptTextsMatch;

namespace TurnRows {

namespace {

/// Both lists' tools, the previous ones first; a tool called n times in either is kept n times.
QStringList mergeToolCalls(const QStringList& newer, const QStringList& previous)
{
    // Previous [Read, Edit, Read] and newer [Read, Read, Read, Bash] give [Read, Edit, Read, Read,
    // Bash]: two of the newer Reads use up the counted ones, the third and Bash are appended.
    QStringList merged = previous;
    QHash<QString, qsizetype> unmatched;
    for (const QString& tool : previous)
        ++unmatched[tool];
    for (const QString& tool : newer) {
        // operator[] creates a zero count for a tool not seen before, which sends it to the append
        // branch.
        if (qsizetype& count = unmatched[tool]; count > 0)
            --count;
        else
            merged << tool;
    }
    return merged;
}

// Makes blank and missing text the same case, so the comparisons below need only one test for
// "nothing there".
std::optional<QString> trimmedOrAbsent(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional(trimmed);
}

bool isBlank(const std::optional<QString>& text)
{
    return !trimmedOrAbsent(text);
}

template <typename T> T valueOr(const std::optional<T>& value, const T& fallback)
{
    return value ? *value : fallback;
}

}  // namespace

QString turnKey(const QString& sessionId, qint64 turnNumber)
{
    // Session "s1" and turn 7 give "s1#7".
    return sessionId + QLatin1Char('#') + QString::number(turnNumber);
}

qsizetype trimmedLength(const std::optional<QString>& text)
{
    const auto trimmed = trimmedOrAbsent(text);
    return trimmed ? TextUtil::characterCount(*trimmed) : 0;
}

QString encodeSubAgentsJSON(const QList<TurnData::SubAgent>& subAgents)
{
    QJsonArray array;
    for (const auto& agent : subAgents)
        array.append(QJsonObject{{QStringLiteral("name"), agent.name},
                                 {QStringLiteral("duration"), agent.duration},
                                 {QStringLiteral("isRunning"), agent.isRunning}});
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// ── Merging two versions of one turn ─────────────────────────────────────────────────────────

bool assistantPreviewsAreDistinct(const std::optional<QString>& a, const std::optional<QString>& b)
{
    const auto ta = trimmedOrAbsent(a);
    const auto tb = trimmedOrAbsent(b);
    // A blank side makes the two not distinct, so mergeTurnRows goes on merging and can recover
    // the text from the other version. "Done" and "Done. Tests pass" are not distinct either, as
    // one contains the other.
    return ta && tb && *ta != *tb && !ta->contains(*tb) && !tb->contains(*ta);
}

std::optional<QString> mergeAssistantPreviews(const std::optional<QString>& newer, const std::optional<QString>& previous)
{
    const auto ta = trimmedOrAbsent(newer);
    const auto tb = trimmedOrAbsent(previous);
    // When both are blank this returns the absent `ta`. Whatever is returned is trimmed, even if
    // only one side had text.
    if (!tb)
        return ta;
    if (!ta)
        return tb;
    if (ta->contains(*tb))
        return ta;
    if (tb->contains(*ta))
        return tb;
    // On equal lengths the previous text goes first.
    const bool newerFirst = TextUtil::characterCount(*ta) > TextUtil::characterCount(*tb);
    const QString joined = newerFirst ? *ta + QLatin1Char('\n') + *tb : *tb + QLatin1Char('\n') + *ta;
    // The cut falls at the end, so the shorter text loses first: 99,990 characters, the line break
    // and a text of 50 keep only 9 characters of the latter.
    return TextUtil::firstCharacters(joined, assistantPreviewMergeLimit);
}

ConversationTurnRow mergeTurnRows(const ConversationTurnRow& newerRow, const ConversationTurnRow& previous)
{
    // The phone's command is matched to its prompt once; every later version of the turn carries it.
    ConversationTurnRow newer = newerRow;
    if (!newer.sourceCommandId)
        newer.sourceCommandId = previous.sourceCommandId;
    // A finished turn with a distinct preview counts as a different answer, so its own preview,
    // tools and token counts stand. A running turn merges regardless, since its text may still be
    // arriving in pieces.
    const bool merging = newer.isActive || !assistantPreviewsAreDistinct(newer.assistantPreview, previous.assistantPreview);
    const auto preview = merging ? mergeAssistantPreviews(newer.assistantPreview, previous.assistantPreview)
                                 : trimmedOrAbsent(newer.assistantPreview);
    // Being shorter in either preview or detail is enough: if the newer preview has 40 characters
    // and the previous 120, the previous detail is kept whatever the length of the newer one. A
    // blank previous detail never replaces anything.
    const bool previousRicher = merging && !isBlank(previous.turnDetail)
                                && (trimmedLength(newer.assistantPreview) < trimmedLength(previous.assistantPreview)
                                    || trimmedLength(newer.turnDetail) < trimmedLength(previous.turnDetail));
    const QStringList tools = merging ? mergeToolCalls(newer.tools, previous.tools) : newer.tools;
    // Nothing in preview, detail or tools would change, so the newer row is returned as it is,
    // before the token counts and model name are compared.
    if (preview == newer.assistantPreview && !previousRicher && tools == newer.tools)
        return newer;

    ConversationTurnRow merged = newer;
    merged.assistantPreview = preview;
    merged.tools = tools;
    if (merging) {
        merged.ctxTokens = std::max(newer.ctxTokens, previous.ctxTokens);
        merged.outTokens = std::max(newer.outTokens, previous.outTokens);
    }
    // Filled from the previous version even when the texts are not merged.
    merged.modelName = newer.modelName ? newer.modelName : previous.modelName;
    merged.turnDetail = previousRicher ? previous.turnDetail : newer.turnDetail;
    return merged;
}

ConversationTurnRow preserveUploadedTurnRow(const ConversationTurnRow& row, const std::optional<ConversationTurnRow>& uploaded)
{
    if (!uploaded)
        return row;
    if (promptTextsMatch(row.userMessage, uploaded->userMessage))
        return mergeTurnRows(row, *uploaded);
    // mergeTurnRows takes the prompt from its first argument, so the uploaded prompt has to be put
    // on the copy before merging.
    ConversationTurnRow keptPrompt = row;
    keptPrompt.userMessage = uploaded->userMessage;
    return mergeTurnRows(keptPrompt, *uploaded);
}

qint64 turnRowScore(const ConversationTurnRow& row)
{
    // A finished row with a preview of 200 characters, a detail of 300, 4 tools and 5,000 output
    // tokens scores 400 + 300 + 100 + 500 + 100 = 1,400; still running, it would score 1,300. The
    // cap limits tokens to 2,000 points, so they cannot outweigh long text without bound.
    return 2 * qint64(trimmedLength(row.assistantPreview)) + qint64(trimmedLength(row.turnDetail))
           + 25 * qint64(row.tools.size()) + std::min<qint64>(row.outTokens, 20'000) / 10 + (row.isActive ? 0 : 100);
}

// Returns a reference to one of its arguments, so the result must be copied before either of them
// changes or goes away.
const ConversationTurnRow& preferredTurnRow(const ConversationTurnRow& candidate, const ConversationTurnRow& kept)
{
    const qint64 candidateScore = turnRowScore(candidate);
    const qint64 keptScore = turnRowScore(kept);
    if (candidateScore != keptScore)
        return candidateScore > keptScore ? candidate : kept;
    // The stamps are compared as text, which follows time only while both use the same format and
    // zone. A missing stamp counts as empty and loses to a present one.
    return valueOr(candidate.timestamp, QString()) < valueOr(kept.timestamp, QString()) ? kept : candidate;
}

namespace {

// Merges with `candidate` as the newer version, then settles the fields for which neither
// duplicate is the authority.
ConversationTurnRow mergeDuplicate(const ConversationTurnRow& candidate, const ConversationTurnRow& kept)
{
    ConversationTurnRow merged = mergeTurnRows(candidate, kept);
    merged.timestamp = candidate.timestamp ? candidate.timestamp : kept.timestamp;
    merged.userMessage = TextUtil::characterCount(candidate.userMessage) >= TextUtil::characterCount(kept.userMessage)
                             ? candidate.userMessage
                             : kept.userMessage;
    // Model name and token counts are settled again here because mergeTurnRows may have returned
    // early with the candidate's values.
    if (!merged.modelName)
        merged.modelName = kept.modelName;
    merged.ctxTokens = std::max(candidate.ctxTokens, kept.ctxTokens);
    merged.outTokens = std::max(candidate.outTokens, kept.outTokens);
    // One finished version is enough to end the turn.
    merged.isActive = candidate.isActive && kept.isActive;
    return merged;
}

}  // namespace

QList<ConversationTurnRow> dedupeTurnRows(const QList<ConversationTurnRow>& rows)
{
    QList<ConversationTurnRow> result;
    // Maps a key to an index in `result`, not to an address, because appending may move the rows.
    QHash<QString, qsizetype> positions;
    for (const ConversationTurnRow& row : rows) {
        const QString key = row.turnKey();
        const auto found = positions.constFind(key);
        if (found == positions.cend()) {
            positions.insert(key, result.size());
            result.append(row);
            continue;
        }
        // The reference holds for this iteration only, which appends nothing after taking it.
        ConversationTurnRow& kept = result[*found];
        // With different prompts one row wins whole, as mixing them would put an answer under the
        // wrong question. The explicit construction copies the winner first, since
        // preferredTurnRow may return `kept` itself.
        kept = promptTextsMatch(row.userMessage, kept.userMessage) ? mergeDuplicate(row, kept)
                                                                   : ConversationTurnRow(preferredTurnRow(row, kept));
    }
    return result;
}

// ── The backend's own copy of a session's turns ──────────────────────────────────────────────

QList<TurnData> turnDataFromRemoteSnapshots(QList<ExistingConversationTurnSnapshot> snapshots, qsizetype limit)
{
    // Sorts the function's own copy. Snapshots with equal turn numbers keep their given order.
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const auto& a, const auto& b) { return a.turnNumber > b.turnNumber; });
    QList<TurnData> turns;
    // The limit counts snapshots before blank prompts are dropped: a limit of 3 with one blank
    // among them yields two turns, not a fourth snapshot in its place.
    for (qsizetype i = 0; i < std::min(limit, snapshots.size()); ++i) {
        if (auto turn = turnDataFromSnapshot(snapshots[i]))
            turns.append(std::move(*turn));
    }
    return turns;
}

std::optional<TurnData> turnDataFromSnapshot(const ExistingConversationTurnSnapshot& snapshot)
{
    if (isBlank(snapshot.userMessage))
        return std::nullopt;
    // Whole seconds only: a stored time with fractions is not one this app wrote.
    std::optional<QDateTime> timestamp;
    if (snapshot.timestamp) {
        const QDateTime parsed = QDateTime::fromString(*snapshot.timestamp, Qt::ISODate);
        // An unreadable or fractional time leaves the stamp absent; the turn itself is still
        // returned.
        if (parsed.isValid() && !snapshot.timestamp->contains(QLatin1Char('.')))
            timestamp = parsed.toUTC();
    }
    return TurnData{.turnNumber = snapshot.turnNumber,
                    .timestamp = timestamp,
                    .userMessage = *snapshot.userMessage,
                    .assistantPreview = snapshot.assistantPreview,
                    .tools = valueOr(snapshot.tools, QStringList()),
                    .ctxTokens = valueOr<qint64>(snapshot.ctxTokens, 0),
                    .outTokens = valueOr<qint64>(snapshot.outTokens, 0),
                    .isActive = valueOr(snapshot.isActive, false)};
}

// The stored content wins, while the user, the running state and the phone command come from
// `row`. Time stamp, sub-agents, model and device fall back to `row` when not stored, but missing
// tools and token counts become empty and zero.
std::optional<ConversationTurnRow> restoreTurnRowFromSnapshot(const ExistingConversationTurnSnapshot& snapshot,
                                                              const ConversationTurnRow& row)
{
    if (!snapshot.userMessage || !promptTextsMatch(row.userMessage, *snapshot.userMessage))
        return std::nullopt;
    return ConversationTurnRow{.userId = row.userId,
                               .sessionId = snapshot.sessionId,
                               .turnNumber = snapshot.turnNumber,
                               .timestamp = snapshot.timestamp ? snapshot.timestamp : row.timestamp,
                               .userMessage = *snapshot.userMessage,
                               .assistantPreview = snapshot.assistantPreview,
                               .tools = valueOr(snapshot.tools, QStringList()),
                               .subAgents = valueOr(snapshot.subAgents, row.subAgents),
                               .ctxTokens = valueOr<qint64>(snapshot.ctxTokens, 0),
                               .outTokens = valueOr<qint64>(snapshot.outTokens, 0),
                               .modelName = snapshot.modelName ? snapshot.modelName : row.modelName,
                               .isActive = row.isActive,
                               .turnDetail = snapshot.turnDetail,
                               .deviceId = valueOr(snapshot.deviceId, row.deviceId),
                               .sourceCommandId = row.sourceCommandId};
}

// Absent both when the seed has no entry under `key` and when the entry's prompt differs from the
// row's.
std::optional<ConversationTurnRow> restoreTurnRowFromSeed(const Seed& seed, const QString& key, const ConversationTurnRow& row)
{
    const auto found = seed.constFind(key);
    return found == seed.cend() ? std::nullopt : restoreTurnRowFromSnapshot(*found, row);
}

// ── Turns older than the newest one ──────────────────────────────────────────────────────────

OlderTurnGuard guardOlderTurn(const ConversationTurnRow& row, const std::optional<ConversationTurnRow>& cached,
                              const std::optional<ConversationTurnRow>& remote)
{
    // The cached row wins outright over the remote one; fields of the two are never mixed.
    const std::optional<ConversationTurnRow>& baseline = cached ? cached : remote;
    const std::optional<QString> pinnedTimestamp = baseline && baseline->timestamp ? baseline->timestamp : row.timestamp;

    if (baseline && promptTextsMatch(baseline->userMessage, row.userMessage)) {
        const QString persisted = valueOr(baseline->assistantPreview, QString()).trimmed();
        const QString current = valueOr(row.assistantPreview, QString()).trimmed();
        // An answer that merely continues the stored one passes: "Done." may grow to "Done. Tests
        // pass." One that reads "Fixed it", or was cut to "Do", does not start with the stored
        // text and is pinned.
        if (!persisted.isEmpty() && !current.isEmpty() && !current.startsWith(persisted) && current != persisted) {
            ConversationTurnRow pinned = row;
            pinned.userMessage = baseline->userMessage;
            pinned.assistantPreview = baseline->assistantPreview;
            pinned.tools = baseline->tools;
            pinned.subAgents = baseline->subAgents;
            pinned.ctxTokens = std::max(row.ctxTokens, baseline->ctxTokens);
            pinned.outTokens = std::max(row.outTokens, baseline->outTokens);
            pinned.modelName = row.modelName ? row.modelName : baseline->modelName;
            // The baseline's detail returns only if it is longer; on equal length the row keeps
            // its own.
            if (!isBlank(baseline->turnDetail) && trimmedLength(row.turnDetail) < trimmedLength(baseline->turnDetail))
                pinned.turnDetail = baseline->turnDetail;
            pinned.timestamp = pinnedTimestamp;
            pinned.isActive = false;
            return {.row = pinned,
                    .outcome = OlderTurnGuard::Outcome::divergentPin,
                    .baselineSource = cached ? QStringLiteral("cache") : QStringLiteral("remote"),
                    .persistedLength = TextUtil::characterCount(persisted),
                    .currentLength = TextUtil::characterCount(current)};
        }
    }
    // Here the answer is accepted or there is no matching baseline, so only time stamp and running
    // state can still need a change.
    if (row.timestamp == pinnedTimestamp && !row.isActive)
        return {.row = row};
    ConversationTurnRow pinned = row;
    pinned.timestamp = pinnedTimestamp;
    pinned.isActive = false;
    // Also reported when the stamp already agreed and only the running state was cleared.
    return {.row = pinned, .outcome = OlderTurnGuard::Outcome::timestampPin};
}

}  // namespace TurnRows
