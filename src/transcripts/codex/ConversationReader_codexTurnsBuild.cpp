/*
 * Turns the JSON lines of a Codex rollout into conversation turns. buildCodexTurns feeds each
 * parsed line to a builder, which routes it as an event or a response item and gathers blocks,
 * preview, tools and token counts for the one turn that is open. A user message opens a turn and
 * closes the one before it; a completion or abort event closes it too, and finish closes what is
 * left. A record that belongs inside a turn but finds none open marks the result as cut at the
 * start, so a caller reading only a window can fetch more.
 */
#include "transcripts/codex/CodexTurns.h"

#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/JsonLines.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/claude/ClaudeTurnsInternal.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/codex/CodexTurnsInternal.h"

#include <QHash>
#include <QJsonArray>

namespace ConversationReader {
namespace {

using detail::parseJsonObjectLine;
using detail::stringMember;

// Upper bound, in characters as TextUtil counts them, for one text block and also for the whole
// preview of a turn.
constexpr qsizetype kTextLength = 100'000;
const QString kInterrupted = QStringLiteral("[Request interrupted by user]");

QString typeOf(const QJsonObject& object)
{
    return object.value(QLatin1String("type")).toString();
}

// Case- and diacritic-insensitive form of a cleaned text, so that a final answer is recognised
// in the progress messages that said the same with other accents or capitals.
QString comparisonKey(const QString& text)
{
    const auto cleaned = cleanText(text);
    if (!cleaned)
        return {};
    // Decomposing splits an accented letter into its base letter and a combining mark, so the loop
    // below can drop the mark: "Café" ends up as "cafe".
    const QString decomposed = cleaned->normalized(QString::NormalizationForm_D);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            folded.append(c);
    }
    return folded.toCaseFolded().toLower();
}

// The Claude reader's header has the same check, but its line splitter clashes with ours.
bool isListOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    // An empty array passes as well, so a caller that wants the first element must check for
    // emptiness itself.
    return std::all_of(array.begin(), array.end(), [](const QJsonValue& element) { return element.isObject(); });
}

// Each string contains the empty one, so both keys must be non-empty or unrelated texts would
// count as overlapping.
bool keysOverlap(const QString& a, const QString& b)
{
    return a == b || a.contains(b) || b.contains(a);
}

// The parse state of one run: the open turn, and what carries over between turns.
class CodexTurnBuilder {
public:
    void feed(const QJsonObject& record)
    {
        const QString type = typeOf(record);
        const QJsonValue payload = record.value(QLatin1String("payload"));
        // A record without an object payload is skipped before it can change any state.
        if (!payload.isObject())
            return;
        const auto timestamp = stringMember(record, QLatin1String("timestamp"));
        if (type == QLatin1String("event_msg"))
            onEvent(payload.toObject(), timestamp);
        else if (type == QLatin1String("response_item"))
            onResponseItem(payload.toObject(), timestamp);
    }

    // Ends the run and hands out the newest maxTurns turns, oldest first. With 7 turns and a limit
    // of 3 the list starts at index 4; with a limit of 10 the start is clamped from -3 to 0. A
    // limit of zero or less gives no turns, but cutAtStart is still reported.
    CodexTurnsResult finish(int maxTurns)
    {
        // No end event was seen for this turn, so finishTurn gets no verdict and falls back on
        // m_turnOpen, which leaves the turn marked as running.
        if (isOpen())
            finishTurn(std::nullopt);
        CodexTurnsResult result;
        result.cutAtStart = m_cutAtStart;
        if (maxTurns > 0)
            result.turns = m_turns.mid(std::max<qsizetype>(0, m_turns.size() - maxTurns));
        return result;
    }

private:
    // A turn exists as long as it has a non-empty prompt. This differs from m_turnOpen, which says
    // whether the run behind the turn is still going.
    [[nodiscard]] bool isOpen() const { return m_userMessage && !m_userMessage->isEmpty(); }

    void onEvent(const QJsonObject& payload, const std::optional<QString>& timestamp)
    {
        const QString type = typeOf(payload);
        if (type == QLatin1String("user_message")) {
            if (const auto text = codexUserMessageEventText(payload, detail::kTurnUserTextLength))
                openTurn(*text, payload, timestamp);
        } else if (type == QLatin1String("task_started")) {
            // A start event may come before its prompt. The id is then parked for the openTurn
            // that follows; with a turn already open it belongs to that turn and is applied at
            // once.
            if (!isOpen()) {
                m_pendingTurnId = stringMember(payload, QLatin1String("turn_id"));
                m_cutAtStart = true;
            } else {
                applyTurnId(payload.value(QLatin1String("turn_id")));
                m_turnOpen = true;
            }
        } else if (type == QLatin1String("agent_message")) {
            if (!isOpen())
                m_cutAtStart = true;
            else
                m_assistantSeen = true;
            // The text is collected even when no turn is open; openTurn replaces the block list,
            // so such stray blocks don't end up in the next turn.
            if (const auto cleaned = cleanText(stringMember(payload, QLatin1String("message")))) {
                const QString text = TextUtil::firstCharacters(*cleaned, kTextLength);
                appendToPreview(text);
                // The source tag is what later lets dropSupersededAgentMessages tell a progress
                // message from a final answer.
                m_blocks << textBlock(text, QStringLiteral("agent_message"));
            }
        } else if (type == QLatin1String("task_complete") || type == QLatin1String("turn_aborted")) {
            endTurn(payload, type == QLatin1String("task_complete"));
        } else if (type == QLatin1String("token_count")) {
            onTokenCount(payload);
        }
    }

    void endTurn(const QJsonObject& payload, bool completed)
    {
        // The id has to be set before finishTurn, which copies it into the finished turn and then
        // clears it.
        applyTurnId(payload.value(QLatin1String("turn_id")));
        if (completed) {
            const auto final = cleanText(stringMember(payload, QLatin1String("last_agent_message")));
            // The two checks cover opposite directions. If a block already contains the final
            // answer, nothing is added. If progress said "Done" and the final answer is "Done, all
            // tests pass", no block contains the answer, so the shorter progress message is
            // dropped and the full answer takes its place.
            if (final && !textAlreadyInBlocks(*final)) {
                dropSupersededAgentMessages(*final);
                const QString text = TextUtil::firstCharacters(*final, kTextLength);
                appendToPreview(text);
                m_blocks << textBlock(text, QStringLiteral("task_complete"));
            }
        } else {
            // The interruption marker goes into the blocks only; the preview keeps just what the
            // assistant said.
            m_blocks << QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                    {QStringLiteral("text"), kInterrupted}};
        }
        if (!isOpen())
            m_cutAtStart = true;
        m_turnOpen = false;
        finishTurn(false);
    }

    // Updates the token figures of the open turn. Counts are ignored until the assistant has
    // produced something in this turn, so a count that arrives right after the prompt isn't
    // charged to it.
    void onTokenCount(const QJsonObject& payload)
    {
        if (!isOpen())
            m_cutAtStart = true;
        const QJsonValue info = payload.value(QLatin1String("info"));
        if (!info.isObject() || !m_assistantSeen)
            return;
        const auto tokens = [](const QJsonObject& usage, const char* key) {
            return detail::tokenCountMember(usage, QLatin1String(key));
        };
        const QJsonValue last = info.toObject().value(QLatin1String("last_token_usage"));
        const QJsonValue total = info.toObject().value(QLatin1String("total_token_usage"));
        // Per-request usage is summed for output, while input keeps the latest value, since it
        // describes the current context. Outputs of 120 and then 80 give 200. Running totals must
        // not be summed, so there the larger value is kept: 120 and then 200 also give 200.
        if (last.isObject()) {
            m_inputTokens = tokens(last.toObject(), "input_tokens");
            m_outputTokens = detail::addTokenCounts(m_outputTokens, tokens(last.toObject(), "output_tokens"));
        } else if (total.isObject()) {
            m_inputTokens = tokens(total.toObject(), "input_tokens");
            m_outputTokens = std::max(m_outputTokens, tokens(total.toObject(), "output_tokens"));
        }
    }

    void onResponseItem(const QJsonObject& payload, const std::optional<QString>& timestamp)
    {
        const QString type = typeOf(payload);
        if (type == QLatin1String("message")) {
            // A user message can arrive as a response item too, and it opens a turn just as the
            // event does. This comes before the isOpen check because a prompt needs no earlier
            // turn.
            if (const auto text = codexResponseItemUserText(payload, detail::kTurnUserTextLength)) {
                openTurn(*text, payload, timestamp);
                return;
            }
            if (!isOpen()) {
                m_cutAtStart = true;
                return;
            }
            if (payload.value(QLatin1String("role")).toString() == QLatin1String("assistant"))
                onAssistantItem(payload);
            return;
        }
        const bool known = type == QLatin1String("reasoning") || type == QLatin1String("function_call")
                           || type == QLatin1String("custom_tool_call")
                           || type == QLatin1String("function_call_output");
        // Unknown item types leave before the isOpen check, so they can't mark the result as cut.
        if (!known)
            return;
        if (!isOpen()) {
            m_cutAtStart = true;
            return;
        }
        // A reasoning item has no handler below: it adds no block and only lets later token counts
        // through.
        m_assistantSeen = true;
        if (type == QLatin1String("function_call") || type == QLatin1String("custom_tool_call"))
            onToolCall(payload, type == QLatin1String("custom_tool_call"));
        else if (type == QLatin1String("function_call_output"))
            onToolResult(payload);
    }

    void onAssistantItem(const QJsonObject& payload)
    {
        const QJsonValue content = payload.value(QLatin1String("content"));
        if (!isListOfObjects(content))
            return;
        // Set even if no element below yields text, because the message itself shows that the
        // assistant has answered.
        m_assistantSeen = true;
        for (const QJsonValue& element : content.toArray()) {
            const QJsonObject item = element.toObject();
            const auto text = stringMember(item, QLatin1String("text"));
            if (typeOf(item) != QLatin1String("output_text") || !text || text->isEmpty())
                continue;
            if (const auto cleaned = cleanText(*text)) {
                // Dropping must come before appending. When it removes a block it rebuilds the
                // preview from the remaining blocks, and the new text isn't among them yet, so
                // text appended earlier would be lost.
                dropSupersededAgentMessages(*cleaned);
                appendToPreview(*cleaned);
            }
            // The block keeps the trimmed original text, whereas the preview gets the cleaned
            // form. It carries no source tag, so later answers can't supersede it.
            m_blocks << QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                    {QStringLiteral("text"), TextUtil::firstCharacters(text->trimmed(), kTextLength)}};
        }
    }

    void onToolCall(const QJsonObject& payload, bool custom)
    {
        const QString rawName = stringMember(payload, QLatin1String("name")).value_or(QStringLiteral("Tool"));
        const QString displayName = codexToolDisplayName(rawName);
        const QString callId = stringMember(payload, QLatin1String("call_id")).value_or(QString());

        QJsonObject arguments;
        if (custom) {
            arguments = customToolInputDictionary(rawName, payload.value(QLatin1String("input")));
        } else {
            arguments = parseToolArguments(payload.value(QLatin1String("arguments")));
            // Polling a running command adds nothing to show; its output is dropped too.
            if (rawName == QLatin1String("write_stdin") && isEmptyStdinPoll(arguments)) {
                // onToolResult finds the id here and discards the matching output. Without an id
                // the poll is still hidden, but its output can't be recognised.
                if (!callId.isEmpty())
                    m_ignoredCallIds.insert(callId);
                return;
            }
            const QJsonValue questions = arguments.value(QLatin1String("questions"));
            // The emptiness check is needed because isListOfObjects accepts an empty array and
            // first() requires an element. Only the first question becomes a block.
            if (displayName == QLatin1String("AskUserQuestion") && isListOfObjects(questions)
                && !questions.toArray().isEmpty()) {
                m_blocks << detail::questionBlock(questions.toArray().first().toObject());
                m_tools << QStringLiteral("AskUserQuestion");
                rememberCall(callId, rawName, displayName);
                return;
            }
        }
        const CodexToolInputSummary summary = summarizeCodexToolInput(displayName, arguments);
        m_tools << summary.label;
        QJsonObject block{{QStringLiteral("type"), QStringLiteral("tool_use")}, {QStringLiteral("name"), displayName}};
        // The id is stored in the block so that onToolResult can place the output behind its call.
        if (!callId.isEmpty())
            block.insert(QStringLiteral("call_id"), callId);
        if (summary.input)
            block.insert(QStringLiteral("input"), *summary.input);
        m_blocks << block;
        rememberCall(callId, rawName, displayName);
    }

    // Keeps the names for the output that follows. Calls without an id are left out, since they
    // would all share one key and overwrite each other.
    void rememberCall(const QString& callId, const QString& rawName, const QString& displayName)
    {
        if (!callId.isEmpty())
            m_calls.insert(callId, {rawName, displayName});
    }

    void onToolResult(const QJsonObject& payload)
    {
        const QString callId = stringMember(payload, QLatin1String("call_id")).value_or(QString());
        // remove reports whether the id was there, so one step both tests for a hidden poll and
        // uses up its entry.
        if (!callId.isEmpty() && m_ignoredCallIds.remove(callId)) {
            m_calls.remove(callId);
            return;
        }
        QString toolName = QStringLiteral("Tool");
        // The first output of a call removes it from m_calls at the end of this method. A second
        // output for the same call therefore takes its name from the tool_use block, and "Tool"
        // remains when neither source has one.
        if (const auto call = m_calls.constFind(callId); call != m_calls.constEnd()) {
            toolName = call->second;
        } else if (const auto at = lastToolUseIndex(m_blocks, callId)) {
            const QJsonValue name = m_blocks.at(*at).value(QLatin1String("name"));
            if (name.isString())
                toolName = name.toString();
        }
        if (const auto block = toolResultBlock(payload, toolName, callId)) {
            // Results sit right after their call, behind earlier results of the same call.
            if (const auto call = toolUseIndex(m_blocks, callId)) {
                // With blocks user, call A, call B, a result for A goes to index 2 and gives user,
                // call A, result A, call B. A second result for A skips the first and lands at
                // index 3.
                qsizetype at = *call + 1;
                while (at < m_blocks.size() && typeOf(m_blocks.at(at)) == QLatin1String("tool_result"))
                    ++at;
                m_blocks.insert(at, *block);
            } else {
                m_blocks << *block;
            }
        }
        m_calls.remove(callId);
    }

    // Starts a new turn for a prompt. A turn that is still open is closed as not running, because
    // the next prompt has already arrived.
    void openTurn(const QString& text, const QJsonObject& payload, const std::optional<QString>& timestamp)
    {
        if (isOpen())
            finishTurn(false);
        // An id in the prompt's own payload wins over the one parked by an earlier start event.
        if (const auto turnId = stringMember(payload, QLatin1String("turn_id")))
            m_pendingTurnId = turnId;
        m_turnId = m_pendingTurnId;
        m_userMessage = text;
        m_timestamp = parseCodexTimestamp(timestamp);
        m_turnOpen = true;
        QJsonObject user{{QStringLiteral("type"), QStringLiteral("user")}, {QStringLiteral("text"), text}};
        if (m_turnId && !m_turnId->isEmpty())
            user.insert(QStringLiteral("turn_id"), *m_turnId);
        // Assigning rather than appending discards blocks gathered while no turn was open and puts
        // the user block first, where applyTurnId finds it.
        m_blocks = {user};
        m_pendingTurnId.reset();
        m_assistantSeen = false;
    }

    // Records the id on the turn and in its first user block, so that both agree. A missing, empty
    // or non-string value leaves an id set earlier untouched.
    void applyTurnId(const QJsonValue& value)
    {
        if (!value.isString() || value.toString().isEmpty())
            return;
        m_turnId = value.toString();
        for (QJsonObject& block : m_blocks) {
            if (typeOf(block) == QLatin1String("user")) {
                block.insert(QStringLiteral("turn_id"), value);
                break;
            }
        }
    }

    // Moves the collected state into a finished turn and clears it for the next. Without an open
    // turn it does nothing, so an end event with no prompt produces no turn.
    void finishTurn(std::optional<bool> active)
    {
        if (!isOpen())
            return;
        ConversationTurnData turn;
        // Numbers start at 1 within the parsed lines. When these are only part of a rollout, the
        // caller has to shift them with offsetTurnNumbers.
        turn.turnNumber = ++m_counter;
        turn.timestamp = m_timestamp;
        turn.userMessage = *m_userMessage;
        turn.assistantPreview = m_preview;
        turn.tools = m_tools;
        turn.ctxTokens = m_inputTokens;
        turn.outTokens = m_outputTokens;
        turn.isActive = active.value_or(m_turnOpen);
        turn.turnId = m_turnId;
        turn.blocks = m_blocks;
        m_turns << turn;

        // Everything that belongs to one turn is reset here; a new per-turn field needs a line
        // too, or its value leaks into the next turn. The finished turns, the counter, the parked
        // id and the cut flag carry over on purpose.
        m_userMessage.reset();
        m_timestamp.reset();
        m_tools.clear();
        m_inputTokens = 0;
        m_outputTokens = 0;
        m_preview.reset();
        m_turnOpen = false;
        m_blocks.clear();
        m_turnId.reset();
        m_calls.clear();
        m_ignoredCallIds.clear();
        m_assistantSeen = false;
    }

    static QJsonObject textBlock(const QString& text, const QString& source)
    {
        return {{QStringLiteral("type"), QStringLiteral("text")},
                {QStringLiteral("text"), text},
                {QStringLiteral("source"), source}};
    }

    // Adds a cleaned text on a new line. Once the preview has reached kTextLength, further texts
    // are ignored; one that crosses the limit is cut there.
    void appendToPreview(const QString& text)
    {
        const auto cleaned = cleanText(text);
        if (!cleaned)
            return;
        if (!m_preview)
            m_preview = TextUtil::firstCharacters(*cleaned, kTextLength);
        else if (TextUtil::characterCount(*m_preview) < kTextLength)
            m_preview = TextUtil::firstCharacters(*m_preview + QLatin1Char('\n') + *cleaned, kTextLength);
    }

    [[nodiscard]] bool textAlreadyInBlocks(const QString& text) const
    {
        const QString key = comparisonKey(text);
        // Nothing comparable is left of the text, and true keeps the caller from adding an empty
        // block.
        if (key.isEmpty())
            return true;
        for (const QJsonObject& block : m_blocks) {
            const QJsonValue blockText = block.value(QLatin1String("text"));
            if (typeOf(block) != QLatin1String("text") || !blockText.isString())
                continue;
            const QString blockKey = comparisonKey(blockText.toString());
            if (!blockKey.isEmpty() && (blockKey == key || blockKey.contains(key)))
                return true;
        }
        return false;
    }

    static bool isSupersededAgentMessage(const QJsonObject& block, const QString& key)
    {
        if (typeOf(block) != QLatin1String("text")
            || block.value(QLatin1String("source")).toString() != QLatin1String("agent_message"))
            return false;
        const QString blockKey = comparisonKey(block.value(QLatin1String("text")).toString());
        // The empty check guards keysOverlap, which would match an empty key with every text.
        return !blockKey.isEmpty() && keysOverlap(blockKey, key);
    }

    // Removes progress messages that repeat the given answer or are part of it, in either
    // direction. Call it before the answer is added to preview and blocks.
    void dropSupersededAgentMessages(const QString& text)
    {
        const QString key = comparisonKey(text);
        if (key.isEmpty())
            return;
        const qsizetype removed =
            m_blocks.removeIf([&](const QJsonObject& block) { return isSupersededAgentMessage(block, key); });
        if (removed > 0)
            rebuildPreviewFromTextBlocks();
    }

    // The preview is one joined string from which a single message can't be cut out, so it is put
    // together again from the text blocks that are left.
    void rebuildPreviewFromTextBlocks()
    {
        m_preview.reset();
        for (const QJsonObject& block : m_blocks) {
            const QJsonValue text = block.value(QLatin1String("text"));
            if (typeOf(block) == QLatin1String("text") && text.isString())
                appendToPreview(text.toString());
        }
    }

    QList<ConversationTurnData> m_turns;
    qint64 m_counter = 0;
    std::optional<QString> m_userMessage;
    std::optional<QDateTime> m_timestamp;
    std::optional<QString> m_preview;
    QStringList m_tools;
    // Latest input count of the open turn, not a sum.
    qint64 m_inputTokens = 0;
    qint64 m_outputTokens = 0;
    bool m_turnOpen = false;
    QList<QJsonObject> m_blocks;
    std::optional<QString> m_turnId;
    QHash<QString, std::pair<QString, QString>> m_calls;  ///< call id → raw name, display name
    QSet<QString> m_ignoredCallIds;
    // Gates onTokenCount: set by the first sign of the assistant in a turn, cleared when a turn
    // opens or finishes.
    bool m_assistantSeen = false;
    std::optional<QString> m_pendingTurnId;
    // Stays set for the whole run once a record has missed its turn.
    bool m_cutAtStart = false;
};

}  // namespace

// Lines that don't parse as a JSON object are skipped, which also disposes of a broken first line
// when the bytes start in the middle of a record.
CodexTurnsResult buildCodexTurns(QByteArrayView utf8Lines, int maxTurns)
{
    CodexTurnBuilder builder;
    detail::forEachLine(utf8Lines, [&](QByteArrayView line) {
        if (const auto record = parseJsonObjectLine(line))
            builder.feed(*record);
        return true;
    });
    return builder.finish(maxTurns);
}

std::optional<QDateTime> parseCodexTimestamp(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return detail::parseInternetDateTime(*text);
}

}  // namespace ConversationReader
