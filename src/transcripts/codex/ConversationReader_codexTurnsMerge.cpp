/*
 * Decides whether two descriptions mean the same Codex turn and combines them. isSameTurn compares
 * turns whose numbers share one count, while windowTurnMatchesSeed works before that, when a
 * window still counts from 1. mergeCodexTurnLists pairs the turns of a primary list with those of
 * another, lets mergeTurnPair join each pair and ends in dedupeTurnsByNumber, which leaves one
 * turn per number. Turn ids, where both sides have one, override every other comparison.
 */
#include "transcripts/codex/CodexTurns.h"

#include "platform/TextUtil.h"
#include "transcripts/ConversationTurn.h"

#include <QHash>

#include <cmath>

namespace ConversationReader {
namespace {

constexpr qsizetype kPreviewLength = 100'000;
// A shorter prompt inside a longer one is too likely to be chance ("yes", "go on").
constexpr qsizetype kShortestContainedPrompt = 12;

bool hasId(const std::optional<QString>& id)
{
    return id && !id->isEmpty();
}

bool bothHaveIds(const ConversationTurnData& a, const ConversationTurnData& b)
{
    return hasId(a.turnId) && hasId(b.turnId);
}

// Equal once normalised, or the shorter (b's on a tie) long enough and inside the other.
bool normalizedPromptsMatch(const QString& a, const QString& b)
{
    const QString left = normalizePromptWhitespace(a);
    const QString right = normalizePromptWhitespace(b);
    if (left.isEmpty() || right.isEmpty())
        return false;
    if (left == right)
        return true;
    const qsizetype leftCount = TextUtil::characterCount(left);
    const qsizetype rightCount = TextUtil::characterCount(right);
    const bool leftShorter = leftCount < rightCount;
    const QString& shorter = leftShorter ? left : right;
    const QString& longer = leftShorter ? right : left;
    // "fix the parser bug", 18 characters, matches "fix the parser bug please", but "yes" doesn't
    // match "yes, go on" because 3 is below the minimum of 12.
    return std::min(leftCount, rightCount) >= kShortestContainedPrompt && longer.contains(shorter);
}

std::optional<QString> trimmedText(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return text->trimmed();
}

bool isEmptyText(const std::optional<QString>& text)
{
    return !text || text->isEmpty();
}

// Starts from the other list, so its order leads, and appends primary blocks whose key isn't there
// yet.
QList<QJsonObject> mergeBlocks(const QList<QJsonObject>& primary, const QList<QJsonObject>& other)
{
    QList<QJsonObject> merged = other;
    QSet<QString> keys;
    for (const QJsonObject& block : other)
        keys.insert(turnBlockKey(block));
    // Looked up afresh each time because appending to merged may move its elements and leave a
    // kept pointer dangling.
    const auto userBlock = [&]() -> QJsonObject* {
        for (QJsonObject& block : merged)
            if (block.value(QLatin1String("type")).toString() == QLatin1String("user"))
                return &block;
        return nullptr;
    };
    for (const QJsonObject& block : primary) {
        if (block.value(QLatin1String("type")).toString() == QLatin1String("user")) {
            // A turn keeps a single prompt: a second user block isn't added, and only its turn id
            // is taken over if the existing block has none.
            if (QJsonObject* existing = userBlock()) {
                const QJsonValue turnId = block.value(QLatin1String("turn_id"));
                if (turnId.isString() && !turnId.toString().isEmpty() && !existing->contains(QLatin1String("turn_id")))
                    existing->insert(QStringLiteral("turn_id"), turnId);
                continue;
            }
        }
        const QString key = turnBlockKey(block);
        if (keys.contains(key))
            continue;
        keys.insert(key);
        merged << block;
    }
    return merged.isEmpty() ? primary : merged;
}

}  // namespace

// Replaces whitespace one for one and trims the ends. Runs aren't collapsed, so two line breaks
// between words become two spaces.
QString normalizePromptWhitespace(const QString& text)
{
    QString normalized = text;
    for (QChar& c : normalized) {
        if (c.isSpace())
            c = QLatin1Char(' ');
    }
    return normalized.trimmed();
}

bool promptTextsMatch(const QString& a, const QString& b)
{
    return normalizedPromptsMatch(a, b);
}

bool isSameTurn(const ConversationTurnData& a, const ConversationTurnData& b)
{
    // With ids on both sides nothing else counts, so turns with different numbers or prompts can
    // still be the same.
    if (bothHaveIds(a, b))
        return *a.turnId == *b.turnId;
    if (a.turnNumber != b.turnNumber)
        return false;
    if (a.userMessage == b.userMessage)
        return true;
    return normalizedPromptsMatch(a.userMessage, b.userMessage);
}

// Numbers are left out of this comparison because the window's own count says nothing about the
// position in the file. Callers use a match to work out the offset between the two.
bool windowTurnMatchesSeed(const ConversationTurnData& w, const ConversationTurnData& s)
{
    if (bothHaveIds(w, s))
        return *w.turnId == *s.turnId;
    if (w.userMessage != s.userMessage)
        return false;
    bool timestampsAgree = false;
    if (w.timestamp && s.timestamp) {
        const double apart = std::abs(double(w.timestamp->msecsTo(*s.timestamp))) / 1000.0;
        // A gap of exactly 1,000 ms still agrees; 1,001 ms rules the match out, so a repeated
        // prompt isn't taken for its earlier self.
        if (apart > 1.0)
            return false;
        timestampsAgree = true;
    }
    const auto windowPreview = trimmedText(w.assistantPreview);
    const auto seedPreview = trimmedText(s.assistantPreview);
    if (!isEmptyText(windowPreview) && !isEmptyText(seedPreview)) {
        // One preview may be an earlier state of the other, hence the prefix test in both
        // directions. Agreeing timestamps settle it even when the previews differ.
        if (*windowPreview == *seedPreview || seedPreview->startsWith(*windowPreview) || timestampsAgree
            || windowPreview->startsWith(*seedPreview))
            return true;
        // A running seed turn may have gained other text since it was recorded, so a different
        // preview doesn't speak against it.
        return s.isActive;
    }
    if (s.isActive)
        return true;
    // From here on at least one preview is missing and the seed turn is finished. A window turn
    // that still runs can't be that one; two finished turns match only if the seed has no preview
    // either.
    if (w.isActive)
        return false;
    return isEmptyText(seedPreview);
}

// Keeps the fuller preview when one contains the other. Otherwise both are joined with the other
// one first: "Reading files" and a primary "Done" give two lines in that order. Whitespace alone
// counts as empty.
std::optional<QString> mergeAssistantPreview(const std::optional<QString>& primary, const std::optional<QString>& other)
{
    const auto p = trimmedText(primary);
    const auto o = trimmedText(other);
    if (isEmptyText(o))
        return isEmptyText(p) ? std::nullopt : p;
    if (isEmptyText(p))
        return o;
    if (*p == *o || p->contains(*o))
        return p;
    if (o->contains(*p))
        return o;
    return TextUtil::firstCharacters(*o + QLatin1Char('\n') + *p, kPreviewLength);
}

// The other list comes first: Read, Edit there and Edit, Bash in primary give Read, Edit, Bash.
QStringList mergeUniqueStrings(const QStringList& primary, const QStringList& other)
{
    QStringList merged;
    QSet<QString> seen;
    for (const QStringList* list : {&other, &primary}) {
        for (const QString& text : *list) {
            if (!seen.contains(text)) {
                seen.insert(text);
                merged << text;
            }
        }
    }
    return merged;
}

ConversationTurnData mergeTurnPair(const ConversationTurnData& p, const ConversationTurnData& o)
{
    ConversationTurnData merged;
    // Turns matched by id can carry different numbers; the higher one is kept.
    merged.turnNumber = std::max(p.turnNumber, o.turnNumber);
    merged.timestamp = p.timestamp ? p.timestamp : o.timestamp;
    // One turn id but another prompt: the other description saw the prompt the turn really had.
    const bool sameIdOtherPrompt = bothHaveIds(p, o) && *p.turnId == *o.turnId
                                   && !promptTextsMatch(p.userMessage, o.userMessage);
    merged.userMessage = sameIdOtherPrompt ? o.userMessage : p.userMessage;
    merged.assistantPreview = mergeAssistantPreview(p.assistantPreview, o.assistantPreview);
    merged.tools = mergeUniqueStrings(p.tools, o.tools);
    merged.subAgents = p.subAgents.isEmpty() ? o.subAgents : p.subAgents;
    // A count below 1 is treated as unknown and filled from the other side.
    merged.ctxTokens = p.ctxTokens >= 1 ? p.ctxTokens : o.ctxTokens;
    merged.outTokens = p.outTokens >= 1 ? p.outTokens : o.outTokens;
    // Once either side has seen the end of the turn, it is finished.
    merged.isActive = p.isActive && o.isActive;
    merged.turnId = p.turnId ? p.turnId : o.turnId;
    merged.blocks = mergeBlocks(p.blocks, o.blocks);
    return merged;
}

// The result holds turns from primary only: a turn that appears just in the other list is not
// added, it merely completes matching ones.
QList<ConversationTurnData> mergeCodexTurnLists(const QList<ConversationTurnData>& primary,
                                                const QList<ConversationTurnData>& other)
{
    QList<ConversationTurnData> merged;
    merged.reserve(primary.size());
    for (const ConversationTurnData& turn : primary) {
        const auto counterpart = std::find_if(other.cbegin(), other.cend(),
                                              [&](const ConversationTurnData& o) { return isSameTurn(turn, o); });
        merged << (counterpart == other.cend() ? turn : mergeTurnPair(turn, *counterpart));
    }
    // Merging can raise a number and cause a clash: primary turn 3, matched by id with a turn 4,
    // becomes 4 beside the primary's own turn 4.
    return dedupeTurnsByNumber(merged);
}

// Leaves one turn per number, at the position where that number first appeared. Descriptions of
// the same turn are merged; of two different turns the one with more content stays.
QList<ConversationTurnData> dedupeTurnsByNumber(const QList<ConversationTurnData>& turns)
{
    QList<ConversationTurnData> result;
    QHash<qint64, qsizetype> positions;
    for (const ConversationTurnData& turn : turns) {
        const auto found = positions.constFind(turn.turnNumber);
        if (found == positions.constEnd()) {
            positions.insert(turn.turnNumber, result.size());
            result << turn;
            continue;
        }
        ConversationTurnData& existing = result[*found];
        if (isSameTurn(turn, existing)) {
            // The later description is passed as primary, so its values win wherever both sides
            // have one.
            existing = mergeTurnPair(turn, existing);
            continue;
        }
        const qint64 turnScore = turnRichnessScore(turn);
        const qint64 existingScore = turnRichnessScore(existing);
        if (turnScore != existingScore) {
            if (turnScore > existingScore)
                existing = turn;
            continue;
        }
        // A missing time counts as the earliest; on a tie the later description wins.
        const bool existingIsLater = existing.timestamp && (!turn.timestamp || *existing.timestamp > *turn.timestamp);
        if (!existingIsLater)
            existing = turn;
    }
    return result;
}

QList<ConversationTurnData> offsetTurnNumbers(QList<ConversationTurnData> turns, qint64 offset)
{
    // Offsets of zero or less change nothing, so numbers are never lowered.
    if (offset < 1)
        return turns;
    for (ConversationTurnData& turn : turns)
        turn.turnNumber += offset;
    return turns;
}

// Identity of a block for mergeBlocks. Missing fields stay as empty parts, which keeps the
// positions fixed: a text "Hi" from agent_message gives "text|#||#||#|agent_message|#|Hi". Other
// fields, such as input, don't count.
QString turnBlockKey(const QJsonObject& block)
{
    static const QLatin1String separator("|#|");
    QStringList parts;
    for (const char* key : {"type", "name", "call_id", "source", "text"}) {
        const QJsonValue value = block.value(QLatin1String(key));
        parts << (value.isString() ? value.toString() : QString());
    }
    return parts.join(separator);
}

// A finished turn with a 20-character prompt block, a 100-character answer block and the same
// preview, one tool and 5,000 output tokens scores 120 + 200 + 100 + 25 + 500 + 100 = 1,045.
// Output tokens add at most 2,000, so they can't outweigh long text.
qint64 turnRichnessScore(const ConversationTurnData& turn)
{
    qint64 score = 0;
    for (const QJsonObject& block : turn.blocks) {
        const QJsonValue text = block.value(QLatin1String("text"));
        if (text.isString())
            score += TextUtil::characterCount(text.toString());
    }
    score += 2 * TextUtil::characterCount(turn.assistantPreview.value_or(QString()).trimmed());
    score += 50 * turn.blocks.size();
    score += 25 * turn.tools.size();
    score += std::min<qint64>(turn.outTokens, 20'000) / 10;
    if (!turn.isActive)
        score += 100;
    return score;
}

}  // namespace ConversationReader
