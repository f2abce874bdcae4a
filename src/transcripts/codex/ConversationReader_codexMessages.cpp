#include "transcripts/codex/CodexRollouts.h"

#include "platform/FileWindow.h"
#include "platform/TextUtil.h"
#include "transcripts/ArrivalOrderedHash.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonLines.h"
#include "transcripts/JsonScan.h"
#include "transcripts/MarkerSearch.h"
#include "transcripts/PlainTimestamp.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexRecordView.h"

#include <QHash>
#include <QJsonArray>

#include <algorithm>

namespace ConversationReader {
namespace {

using namespace detail;

constexpr qsizetype kUserTextLength = 200;
constexpr qsizetype kAssistantTextLength = 300;
// The first tail read: an ordinary turn or two.
constexpr qint64 kTailWindow = 16 * 1024;
const QString kLegacyCallId = QStringLiteral("__legacy__");

// The record types a parse reads, and what their payloads must name to matter.
enum LineMarker : quint32 {
    kTurnContext = 1u << 0,
    kEventMessage = 1u << 1,
    kResponseItem = 1u << 2,
    kReadEvent = 1u << 3,
    kReadResponse = 1u << 4,
};

const MarkerSearch& lineMarkers()
{
    // "type":"<value>" is written with no blank or one blank after the colon.
    static const MarkerSearch search({
        {"\"type\":\"turn_context\"", "\"type\": \"turn_context\""},
        {"\"type\":\"event_msg\"", "\"type\": \"event_msg\""},
        {"\"type\":\"response_item\"", "\"type\": \"response_item\""},
        {"\"user_message\"", "\"task_started\"", "\"task_complete\"", "\"turn_aborted\"", "\"agent_message\"",
         "\"exec_command_end\"", "\"token_count\"", "\"vestibrook_scan_window_boundary\""},
        {"\"role\":\"assistant\"", "\"role\": \"assistant\"", "\"role\":\"user\"", "\"role\": \"user\"",
         "\"function_call\"", "\"function_call_output\"", "\"custom_tool_call\""},
    });
    return search;
}

// Most records of a rollout (instructions, reasoning, tool chatter) never reach the JSON decoder.
bool passesLineFilter(QByteArrayView line)
{
    const quint32 types = lineMarkers().find(line, kTurnContext | kEventMessage | kResponseItem);
    if (types & kTurnContext)
        return true;
    if (types & kEventMessage)
        return lineMarkers().find(line, kReadEvent) != 0;
    return (types & kResponseItem) && lineMarkers().find(line, kReadResponse);
}

// A tool call or a tool's output, read in place: a turn is mostly these records, and an output
// can be far longer than the rest of the turn, so decoding each whole would cost most of a
// parse. What they set is only the call's answer and whether the user cancelled it.
struct ToolRecord {
    bool output = false;                       ///< a tool's output; otherwise the call
    std::optional<QByteArrayView> callIdText;  ///< as written, when a string
    bool cancelled = false;                    ///< an output that says the user cancelled the call

    /// The call id, when a non-empty one; decoded only when asked, as it rarely matters.
    [[nodiscard]] std::optional<QString> callId() const
    {
        std::optional<QString> id = callIdText ? JsonScan::decode(*callIdText) : std::nullopt;
        if (id && id->isEmpty())
            id.reset();
        return id;
    }
};

bool isToolItemType(QAnyStringView type)
{
    return type == QLatin1StringView("function_call") || type == QLatin1StringView("function_call_output")
        || type == QLatin1StringView("custom_tool_call");
}

// The first byte of the output string, still as written, that trimming the decoded text would
// keep: blanks and the escapes of blanks are passed over.
qsizetype openingStart(QByteArrayView raw)
{
    qsizetype at = 0;
    while (at < raw.size()) {
        if (QByteArrayView(" \t\n\v\f\r").contains(raw[at]))
            ++at;
        else if (raw[at] == '\\' && at + 1 < raw.size() && "tnfr"_bytes.contains(raw[at + 1]))
            at += 2;
        else
            break;
    }
    return at;
}

// Whether the output string, still as written, may say the call was cancelled. A refusal opens
// the output with "you canceled", after a mark that is not ASCII: an ASCII character opens the
// decoded text as written, and of the escapes only \u can spell a letter. An opening that is not
// ASCII is looked at whole, and an escape anywhere has the output decoded to tell.
bool mayReportCancel(QByteArrayView raw)
{
    const QByteArrayView opening = raw.sliced(openingStart(raw));
    if (opening.isEmpty())
        return false;
    const char first = opening.front();
    if (first == '\\')
        return opening.startsWith("\\u");
    if (uchar(first) < 0x80)
        return first == 'y' || first == 'Y';
    return raw.contains("\\u") || QLatin1StringView(raw).contains(QLatin1StringView("canceled"), Qt::CaseInsensitive);
}

// The record as a ToolRecord; absent for any other record, and wherever the decoded record could
// set more than this reads: a content list, an escalation request, a key written with escapes.
std::optional<ToolRecord> toolRecordOf(const CodexRecordView& record)
{
    using Member = CodexRecordView::Member;
    const QByteArrayView itemType = record.string(Member::type).value_or(QByteArrayView());
    // As Latin-1: compared as UTF-8, each comparison would decode the type into a new string.
    if (record.recordType() != "response_item"_bytes || record.member(Member::content)
        || !isToolItemType(QLatin1StringView(itemType)))
        return std::nullopt;
    // Only a call's arguments can ask for an escalation, and only letters spell one: without an
    // escape there, its absence shows in their bytes.
    const QByteArrayView arguments = record.member(Member::arguments).value_or(QByteArrayView());
    if (itemType == "function_call"_bytes
        && (indexOfBytes(arguments, "require_escalated"_bytes) >= 0 || indexOfBytes(arguments, "\\u"_bytes) >= 0))
        return std::nullopt;
    ToolRecord tool;
    tool.output = itemType == "function_call_output"_bytes;
    tool.callIdText = record.string(Member::callId);
    const std::optional<QByteArrayView> output = record.string(Member::output);
    if (tool.output && output && mayReportCancel(*output))
        tool.cancelled = isCodexCancelledToolOutput(JsonScan::decode(*output).value_or(QString()));
    return tool;
}

// The model a turn context names (when a non-empty one): one opens every turn,
// and the rest of it is settings no answer takes. Absent for any other record.
std::optional<std::optional<QString>> turnContextModelOf(const CodexRecordView& record)
{
    if (record.recordType() != "turn_context"_bytes)
        return std::nullopt;
    std::optional<QString> model;
    if (const auto text = record.string(CodexRecordView::Member::model))
        model = JsonScan::decodeRepeated(*text);
    if (model && model->isEmpty())
        model.reset();
    return model;
}

enum class TokenMode { replace, sum, maximum };

std::optional<TurnEvent::Kind> turnEventKind(QAnyStringView type)
{
    if (type == QLatin1StringView("task_started"))
        return TurnEvent::Kind::started;
    if (type == QLatin1StringView("task_complete"))
        return TurnEvent::Kind::complete;
    if (type == QLatin1StringView("turn_aborted"))
        return TurnEvent::Kind::aborted;
    if (type == QLatin1StringView("token_count"))
        return TurnEvent::Kind::tokenCount;
    return std::nullopt;
}

TokenTriple tokenTriple(const QJsonObject& usage)
{
    return {.input = tokenCountMember(usage, QLatin1String("input_tokens")),
            .output = tokenCountMember(usage, QLatin1String("output_tokens")),
            .cached = tokenCountMember(usage, QLatin1String("cached_input_tokens"))};
}

// The string value decoded into `into`, left absent for another value; false for escapes that
// do not decode. A value written plainly as the text `known` is given that text, not a new copy.
bool takeString(JsonScan& value, std::optional<QString>& into, const std::optional<QString>& known = std::nullopt)
{
    const std::optional<QByteArrayView> raw = value.string();
    if (!raw)
        return value.ok();
    if (known && !hasBackslash(*raw) && QAnyStringView::equal(QUtf8StringView(*raw), *known))
        into = known;
    else
        into = JsonScan::decode(*raw);
    return into.has_value() && value.ok();
}

// A whole number as integerMember reads it.
bool takeInteger(JsonScan& value, std::optional<qint64>& into)
{
    if (const std::optional<double> number = value.number())
        into = wholeNumber(*number);
    return value.ok();
}

bool readTokenUsage(JsonScan& value, std::optional<TokenTriple>& into)
{
    if (value.peek() != '{')
        return value.skip();
    TokenTriple& usage = into.emplace();
    MembersSeen members;
    return value.object([&](QByteArrayView key, JsonScan& count) {
        static constexpr QByteArrayView kKeys[]{"input_tokens", "output_tokens", "cached_input_tokens"};
        qint64* const counts[]{&usage.input, &usage.output, &usage.cached};
        for (int i = 0; i < int(std::size(kKeys)); ++i) {
            if (key != kKeys[i])
                continue;
            if (const std::optional<double> number = count.number())
                *counts[i] = tokenCount(*number);
            return members.first(i) && count.ok();
        }
        return !key.contains('\\') && count.skip();
    });
}

bool readTokenInfo(JsonScan& value, TurnEvent& event)
{
    event.infoIsObject = value.peek() == '{';
    if (!event.infoIsObject)
        return value.skip();
    std::optional<TokenTriple> last;
    std::optional<TokenTriple> total;
    MembersSeen members;
    const bool read = value.object([&](QByteArrayView key, JsonScan& member) {
        if (key == "last_token_usage"_bytes)
            return members.first(0) && readTokenUsage(member, last);
        if (key == "total_token_usage"_bytes)
            return members.first(1) && readTokenUsage(member, total);
        if (key == "model_context_window"_bytes)
            return members.first(2) && takeInteger(member, event.contextWindow);
        return !key.contains('\\') && member.skip();
    });
    event.lastUsage = last.has_value();
    event.usage = last ? last : total;
    return read;
}

// A member's JSON text read by `read` as the member of the whole record would be; true when absent.
template <typename Read>
bool readMember(const CodexRecordView& record, CodexRecordView::Member member, Read&& read)
{
    const std::optional<QByteArrayView> text = record.member(member);
    if (!text)
        return true;
    JsonScan value(*text);
    return read(value);
}

// A turn's end mostly names the turn under way, `currentTurn`: its id then shares that one's text.
std::optional<TurnEvent> turnEventOf(const CodexRecordView& record, QByteArrayView line,
                                     const std::optional<QString>& currentTurn = std::nullopt)
{
    using Member = CodexRecordView::Member;
    const std::optional<TurnEvent::Kind> kind
        = turnEventKind(QLatin1StringView(record.string(Member::type).value_or(QByteArrayView())));
    if (record.recordType() != "event_msg"_bytes || !kind)
        return std::nullopt;
    for (const Member member : {Member::type, Member::turnId, Member::lastAgentMessage, Member::modelContextWindow,
                                Member::info}) {
        if (record.repeated(member))
            return std::nullopt;
    }
    if (!scansAsDecoded(line))
        return std::nullopt;
    TurnEvent event{.kind = *kind};
    TurnEvent info;
    const bool read
        = readMember(record, Member::turnId,
                     [&](JsonScan& value) { return takeString(value, event.turnId, currentTurn); })
          && readMember(record, Member::lastAgentMessage,
                        [&](JsonScan& value) { return takeString(value, event.lastAgentMessage); })
          && readMember(record, Member::modelContextWindow,
                        [&](JsonScan& value) { return takeInteger(value, event.contextWindow); })
          && readMember(record, Member::info, [&](JsonScan& value) { return readTokenInfo(value, info); });
    if (!read)
        return std::nullopt;
    if (event.lastAgentMessage && event.lastAgentMessage->isEmpty())
        event.lastAgentMessage.reset();
    if (*kind == TurnEvent::Kind::tokenCount) {
        event.infoIsObject = info.infoIsObject;
        event.usage = info.usage;
        event.lastUsage = info.lastUsage;
        event.contextWindow = info.contextWindow;
    }
    return event;
}

// How a parse takes a line. Codex writes its records compactly, so the type of most records
// (and the payload's type and role) reads plainly, and says by itself whether the record can
// matter and whether the byte markers would let it through: the marker search runs only on
// records written otherwise.
enum class LineRoute { passOver, read, filtered };

bool isEventTypeRead(QByteArrayView type)
{
    static constexpr QByteArrayView kRead[]{"user_message",  "task_started",     "task_complete", "turn_aborted",
                                            "agent_message", "exec_command_end", "token_count",
                                            "vestibrook_scan_window_boundary"};
    return std::find(std::begin(kRead), std::end(kRead), type) != std::end(kRead);
}

// A payload member's text as a decoder reads it, when it is written once: a plain string, or empty
// for an absent member or another value. Absent for a string written otherwise.
std::optional<QByteArrayView> plainOrNoString(const CodexRecordView& record, CodexRecordView::Member member)
{
    if (record.repeated(member))
        return std::nullopt;
    const std::optional<QByteArrayView> text = record.string(member);
    if (!text)
        return QByteArrayView();
    return record.writtenPlainly(member) ? text : std::nullopt;
}

LineRoute routeOf(const CodexRecordView& record)
{
    using Member = CodexRecordView::Member;
    if (record.recordKeyRepeated())
        return LineRoute::filtered;
    const auto itemType = plainOrNoString(record, Member::type);
    if (!itemType)
        return LineRoute::filtered;
    if (record.typeWrittenAs("turn_context"_bytes))
        return LineRoute::read;
    if (record.typeWrittenAs("event_msg"_bytes))
        return isEventTypeRead(*itemType) ? LineRoute::read : LineRoute::passOver;
    if (record.typeWrittenAs("response_item"_bytes)) {
        if (isToolItemType(QLatin1StringView(*itemType)))
            return LineRoute::read;
        const auto role = plainOrNoString(record, Member::role);
        if (!role)
            return LineRoute::filtered;
        return *role == "user"_bytes || *role == "assistant"_bytes ? LineRoute::read : LineRoute::passOver;
    }
    // Any other type, unless it is written in a way a decoder could read as one of these.
    return record.recordType().isEmpty() || record.typeWrittenPlainly() ? LineRoute::passOver : LineRoute::filtered;
}

// A member whose JSON text is an empty list or null, or that is absent: what a prompt without
// text elements or pictures writes.
bool listsNothing(const CodexRecordView& record, CodexRecordView::Member member)
{
    const std::optional<QByteArrayView> text = record.member(member);
    return !text || *text == "[]"_bytes || *text == "null"_bytes;
}

// A string member decoded, absent for another value; false when its escapes do not decode.
bool decodedString(const CodexRecordView& record, CodexRecordView::Member member, std::optional<QString>& into,
                   std::optional<QString> (*decode)(QByteArrayView) = &JsonScan::decode)
{
    if (const auto text = record.string(member)) {
        into = decode(*text);
        return into.has_value();
    }
    return true;
}

std::optional<MessageEvent> messageEventOf(const CodexRecordView& record, QByteArrayView line)
{
    using Member = CodexRecordView::Member;
    const QByteArrayView eventType = record.string(Member::type).value_or(QByteArrayView());
    if (record.recordType() != "event_msg"_bytes
        || (eventType != "user_message"_bytes && eventType != "agent_message"_bytes))
        return std::nullopt;
    for (const Member member : {Member::type, Member::message, Member::phase, Member::textElements, Member::images,
                                Member::localImages}) {
        if (record.repeated(member))
            return std::nullopt;
    }
    if (record.recordKeyRepeated() || !scansAsDecoded(line))
        return std::nullopt;
    MessageEvent event;
    std::optional<QString> message;
    if (!decodedString(record, Member::message, message))
        return std::nullopt;
    if (eventType == "agent_message"_bytes) {
        std::optional<QString> phase;
        if (!decodedString(record, Member::phase, phase, &JsonScan::decodeRepeated))
            return std::nullopt;
        event.kind = MessageEvent::Kind::answer;
        event.text = std::move(message);
        event.finalAnswer = phase == QLatin1String("final_answer");
        return event;
    }
    if (!message || !listsNothing(record, Member::textElements) || !listsNothing(record, Member::images)
        || !listsNothing(record, Member::localImages))
        return std::nullopt;
    const std::optional<QByteArrayView> stamp = record.timestamp();
    if (stamp && stamp->front() == '"') {
        // Read as written where it is the plain form, which no escape spells.
        const QByteArrayView written = stamp->sliced(1, stamp->size() - 2);
        event.time = plainUtcTimestamp(written);
        if (!event.time) {
            const std::optional<QString> text = JsonScan::decode(written);
            if (!text)
                return std::nullopt;
            event.time = parseInternetDateTime(*text);
        }
    }
    event.text = codexUserMessageEventText(std::move(*message), kUserTextLength);
    return event;
}

/// The variables of one parse, following the turns of the session record by record.
class RolloutScan {
public:
    void handleLine(QByteArrayView line)
    {
        const std::optional<CodexRecordView> record = CodexRecordView::scan(line);
        switch (record ? routeOf(*record) : LineRoute::filtered) {
        case LineRoute::passOver:
            return;
        case LineRoute::filtered:
            if (!passesLineFilter(line))
                return;
            break;
        case LineRoute::read:
            break;
        }
        if (record)
            handleScanned(*record, line);
        else
            handleDecoded(line);
    }

    [[nodiscard]] qint64 pendingSteps() const { return m_pending.steps(); }

    /// Whether the records read so far settle every answer whatever came before them: a turn
    /// began, then a prompt with its time, and the model and the context window were named.
    /// Each of these overwrites what earlier records left, and the turn start clears the rest.
    [[nodiscard]] bool decidesAlone() const { return m_promptAfterStart && m_modelNamed && m_windowNamed; }

    [[nodiscard]] CodexMessageState result(const CodexHeadMetadata& head,
                                           const std::optional<CodexMessageState>& previous) const
    {
        CodexMessageState state;
        state.user = m_lastUserText;
        state.assistant = m_lastAssistantText;
        state.cwd = head.cwd;
        state.isDone = m_done;
        state.originator = head.originator;
        state.wasCancelled = m_cancelled;
        state.pendingPermissions = m_pending.values();
        if (!state.pendingPermissions.isEmpty())
            state.pendingPermission = state.pendingPermissions.constLast();
        state.lastUserMessageTime = m_lastUserTime;
        state.inputTokens = m_totals.input;
        state.outputTokens = m_totals.output;
        state.cachedInputTokens = m_totals.cached;
        state.modelName = m_model;
        state.contextWindowSize = m_contextWindow;
        if (previous) {
            // A window that missed the prompt or the head still knows them from the last parse.
            if (!state.user)
                state.user = previous->user;
            if (!state.cwd)
                state.cwd = previous->cwd;
            if (!state.lastUserMessageTime)
                state.lastUserMessageTime = previous->lastUserMessageTime;
            if (!state.modelName)
                state.modelName = previous->modelName;
            if (state.contextWindowSize < 1)
                state.contextWindowSize = previous->contextWindowSize;
        }
        return state;
    }

private:
    void handleScanned(const CodexRecordView& record, QByteArrayView line)
    {
        if (const auto tool = toolRecordOf(record)) {
            // An answer only settles a request still waiting: with none, its call id is not decoded.
            if (tool->output)
                handleToolOutput(tool->cancelled, m_pending.isEmpty() ? std::nullopt : tool->callId());
            noteToolActivity();
        } else if (const auto model = turnContextModelOf(record)) {
            handleTurnContext(*model);
        } else if (auto message = messageEventOf(record, line)) {
            handleMessageEvent(std::move(*message));
        } else if (const auto event = turnEventOf(record, line, m_turnId)) {
            handleTurnEvent(*event);
        } else {
            handleDecoded(line);
        }
    }

    void handleDecoded(QByteArrayView line)
    {
        const auto record = parseJsonObjectLine(line);
        if (!record)
            return;
        const QString type = record->value(QLatin1String("type")).toString();
        const QJsonValue payload = record->value(QLatin1String("payload"));
        if (!payload.isObject())
            return;
        if (type == QLatin1String("turn_context"))
            handleTurnContext(nonEmptyStringMember(payload.toObject(), QLatin1String("model")));
        else if (type == QLatin1String("event_msg"))
            handleEvent(*record, payload.toObject());
        else if (type == QLatin1String("response_item"))
            handleResponseItem(*record, payload.toObject());
    }

    void handleMessageEvent(MessageEvent event)
    {
        if (event.kind == MessageEvent::Kind::prompt)
            recordUserText(event.text, event.time);
        else
            recordAssistantText(std::move(event.text), event.finalAnswer);
    }

    void handleTurnContext(const std::optional<QString>& model)
    {
        if (model) {
            m_model = model;
            m_modelNamed = true;
        }
    }

    void handleEvent(const QJsonObject& record, const QJsonObject& payload)
    {
        const QString type = payload.value(QLatin1String("type")).toString();
        if (type == QLatin1String("vestibrook_scan_window_boundary")) {
            forgetTurn();
        } else if (const auto kind = turnEventKind(type)) {
            handleTurnEvent(codexTurnEventOf(*kind, payload));
        } else if (type == QLatin1String("agent_message")) {
            handleMessageEvent(codexMessageEventOf(MessageEvent::Kind::answer, record, payload));
        } else if (type == QLatin1String("exec_command_end")) {
            const auto turnId = stringMember(payload, QLatin1String("turn_id"));
            if (turnId && (!m_turnId || *m_turnId == *turnId))
                noteToolActivity();
            resolveEscalation(nonEmptyStringMember(payload, QLatin1String("call_id")));
        } else if (type == QLatin1String("user_message")) {
            handleMessageEvent(codexMessageEventOf(MessageEvent::Kind::prompt, record, payload));
        }
    }

    void handleResponseItem(const QJsonObject& record, const QJsonObject& payload)
    {
        const QString role = payload.value(QLatin1String("role")).toString();
        const QString itemType = payload.value(QLatin1String("type")).toString();
        if (itemType == QLatin1String("function_call"))
            recordEscalationRequest(payload);
        if (itemType == QLatin1String("function_call_output")) {
            const QJsonValue output = payload.value(QLatin1String("output"));
            handleToolOutput(output.isString() && isCodexCancelledToolOutput(output.toString()),
                             nonEmptyStringMember(payload, QLatin1String("call_id")));
        }
        if (isToolItemType(itemType))
            noteToolActivity();

        const QJsonValue content = payload.value(QLatin1String("content"));
        if (!content.isArray())
            return;
        const QJsonArray items = content.toArray();
        for (const QJsonValue& item : items)
            if (!item.isObject())
                return;
        if (role == QLatin1String("user")) {
            recordUserText(codexResponseItemUserText(payload, kUserTextLength),
                           internetDateTimeMember(record, QLatin1String("timestamp")));
        } else if (role == QLatin1String("assistant")) {
            const bool final = payload.value(QLatin1String("phase")).toString() == QLatin1String("final_answer")
                               || itemType == QLatin1String("message");
            for (const QJsonValue& item : items) {
                const QJsonObject object = item.toObject();
                if (object.value(QLatin1String("type")).toString() == QLatin1String("output_text"))
                    recordAssistantText(nonEmptyStringMember(object, QLatin1String("text")), final);
            }
        }
    }

    void forgetTurn()
    {
        m_lastUserText.reset();
        m_lastUserTime.reset();
        m_lastAssistantText.reset();
        m_finalAnswerText.reset();
        clearPending();
        m_turnId.reset();
        m_done = false;
        m_cancelled = false;
        m_assistantSeen = false;
        m_outputSummed = false;
        m_held.reset();
    }

    void handleTurnEvent(const TurnEvent& event)
    {
        if (event.kind == TurnEvent::Kind::started)
            startTurn(event);
        else if (event.ends())
            endTurn(event);
        else
            handleTokenCount(event);
    }

    // The gate lets through an end without a turn id, or one of the current turn.
    [[nodiscard]] bool isCurrentTurn(const TurnEvent& event) const
    {
        return !event.turnId || !m_turnId || *event.turnId == *m_turnId;
    }

    void endTurn(const TurnEvent& event)
    {
        if (!isCurrentTurn(event))
            return;
        m_cancelled = event.kind == TurnEvent::Kind::aborted;
        clearPending();
        m_done = true;
        if (event.kind == TurnEvent::Kind::complete && event.lastAgentMessage)
            recordAssistantText(event.lastAgentMessage, true);
        else if (m_finalAnswerText)
            m_lastAssistantText = m_finalAnswerText;
        m_assistantSeen = true;
        commitHeldUsage();
    }

    void startTurn(const TurnEvent& event)
    {
        m_finalAnswerText.reset();
        clearPending();
        m_turnId = event.turnId;
        m_assistantSeen = false;
        m_outputSummed = false;
        m_held.reset();
        m_totals = {};
        m_done = false;
        m_cancelled = false;
        m_turnStarted = true;
        if (event.contextWindow && *event.contextWindow >= 1)
            setContextWindow(*event.contextWindow);
    }

    void setContextWindow(qint64 window)
    {
        m_contextWindow = window;
        m_windowNamed = true;
    }

    void recordUserText(const std::optional<QString>& text, const std::optional<QDateTime>& time)
    {
        if (!text)
            return;
        m_lastUserText = text;
        m_lastAssistantText.reset();
        m_finalAnswerText.reset();
        m_done = false;
        if (time) {
            m_lastUserTime = time;
            m_promptAfterStart = m_promptAfterStart || m_turnStarted;
        }
    }

    // A text handed over whole is cleaned in place.
    void recordAssistantText(std::optional<QString> text, bool final)
    {
        if (!text || text->isEmpty())
            return;
        const auto cleaned = cleanText(std::move(*text));
        if (!cleaned || cleaned->isEmpty())
            return;
        const QString cut = TextUtil::firstCharacters(*cleaned, kAssistantTextLength);
        if (final) {
            m_finalAnswerText = cut;
            m_lastAssistantText = cut;
        } else if (!m_finalAnswerText) {
            m_lastAssistantText = cut;
        }
        m_assistantSeen = true;
        commitHeldUsage();
    }

    void recordEscalationRequest(const QJsonObject& payload)
    {
        QJsonObject arguments;
        const QJsonValue raw = payload.value(QLatin1String("arguments"));
        if (raw.isObject())
            arguments = raw.toObject();
        else if (raw.isString())
            arguments = parseJsonObjectLine(raw.toString().toUtf8()).value_or(QJsonObject());
        if (arguments.value(QLatin1String("sandbox_permissions")).toString() != QLatin1String("require_escalated"))
            return;
        const QString callId = stringMember(payload, QLatin1String("call_id")).value_or(kLegacyCallId);
        m_pending.insert(callId, CodexPermissionPending{
                                     .callId = callId,
                                     .command = stringMember(arguments, QLatin1String("cmd")).value_or(QString()),
                                     .justification = stringMember(arguments, QLatin1String("justification")),
                                 });
    }

    // An answered call leaves the pending list; an answer without a call id settles them all.
    void resolveEscalation(const std::optional<QString>& callId)
    {
        if (callId) {
            m_pending.remove(*callId);
        } else {
            clearPending();
        }
    }

    void handleToolOutput(bool cancelled, const std::optional<QString>& callId)
    {
        if (cancelled) {
            clearPending();
            m_cancelled = true;
            m_done = true;
        }
        resolveEscalation(callId);
    }

    void noteToolActivity()
    {
        m_assistantSeen = true;
        commitHeldUsage();
    }

    void clearPending()
    {
        m_pending.clear();
    }

    void handleTokenCount(const TurnEvent& event)
    {
        if (!event.infoIsObject)
            return;
        if (event.usage) {
            if (!m_turnId)
                applyTokenCount(*event.usage, TokenMode::replace);
            else if (!m_assistantSeen)
                m_held = event.usage;  // a report before the turn shows activity waits for it
            else
                applyTokenCount(*event.usage, event.lastUsage ? TokenMode::sum : TokenMode::maximum);
        }
        if (event.contextWindow && *event.contextWindow >= 1)
            setContextWindow(*event.contextWindow);
    }

    void applyTokenCount(const TokenTriple& reported, TokenMode mode)
    {
        m_totals.input = std::max<qint64>(reported.input - reported.cached, 0);
        m_totals.cached = reported.cached;
        switch (mode) {
        case TokenMode::replace:
            m_totals.output = reported.output;
            break;
        case TokenMode::maximum:
            m_totals.output = std::max(m_totals.output, reported.output);
            break;
        case TokenMode::sum:
            if (m_outputSummed) {
                m_totals.output = addTokenCounts(m_totals.output, reported.output);
            } else {
                m_totals.output = reported.output;
                m_outputSummed = true;
            }
            break;
        }
    }

    void commitHeldUsage()
    {
        if (!m_held)
            return;
        m_totals.input = std::max<qint64>(m_held->input - m_held->cached, 0);
        m_totals.output = std::max(m_totals.output, m_held->output);
        m_totals.cached = m_held->cached;
        m_held.reset();
    }

    std::optional<QString> m_lastUserText;
    std::optional<QDateTime> m_lastUserTime;
    std::optional<QString> m_lastAssistantText;
    std::optional<QString> m_finalAnswerText;
    std::optional<QString> m_turnId;
    bool m_done = false;
    bool m_cancelled = false;
    bool m_assistantSeen = false;
    bool m_outputSummed = false;
    std::optional<TokenTriple> m_held;
    TokenTriple m_totals;
    qint64 m_contextWindow = 0;
    std::optional<QString> m_model;
    ArrivalOrderedHash<QString, CodexPermissionPending> m_pending;
    bool m_turnStarted = false;
    bool m_promptAfterStart = false;
    bool m_modelNamed = false;
    bool m_windowNamed = false;
};

CodexMessageState unreadableRollout()
{
    CodexMessageState state;
    state.isDone = true;
    return state;
}

// Where a whole-file read of a rollout stopped: an append is read from there on, since a
// rollout only ever grows.
struct RolloutResume {
    RolloutScan scan;  ///< after the last complete line
    quint64 offset = 0;  ///< just past that line's line feed
    CodexHeadMetadata head;
    FileOpening opening;  ///< tells a grown file from a rewritten one
};

// A rollout's last parse, and where it stopped when it read the whole file: one entry per
// rollout, which a cold pass stores once and a later read looks up once.
struct ParsedRollout {
    QDateTime parsedAt;
    CodexMessageState result;
    std::optional<RolloutResume> resume;
};

FileCache<ParsedRollout>& parsedRollouts()
{
    // Sized for 10,000 growing transcripts (some kilobytes of parse state each): an append to a
    // transcript whose entry was evicted reads the whole file again.
    static FileCache<ParsedRollout> cache(112 << 20);
    return cache;
}

constexpr double kReuseAgeSeconds = 2.0;

// The parse state's size is not known exactly; a few kilobytes is typical.
constexpr qint64 kResumeBytes = qint64(sizeof(RolloutResume)) + 4096;

qint64 parsedRolloutBytes(const ParsedRollout& parsed)
{
    const CodexMessageState& state = parsed.result;
    qint64 bytes = textBytes(state.user) + textBytes(state.assistant) + textBytes(state.cwd)
        + textBytes(state.originator) + textBytes(state.modelName);
    for (const CodexPermissionPending& request : state.pendingPermissions)
        bytes += qint64(sizeof(request)) + textBytes(request.callId) + textBytes(request.command)
            + textBytes(request.justification);
    return bytes + (parsed.resume ? kResumeBytes : 0);
}

// What the last parse of a rollout offers the one about to read it.
struct EarlierParse {
    std::shared_ptr<const CodexMessageState> reusable;  ///< return this without reading the file
    std::optional<CodexMessageState> previous;          ///< else fill gaps of the new parse from this
    std::shared_ptr<const ParsedRollout> last;          ///< and read on from where it stopped
};

EarlierParse earlierParse(const QString& path, const std::optional<FileStamp>& stamp, const QDateTime& now)
{
    const auto entry = parsedRollouts().find(path);
    if (!entry)
        return {};
    if (stamp) {
        // Shares the entry's ownership: the state stays valid after the entry is evicted.
        std::shared_ptr<const CodexMessageState> result(entry->value, &entry->value->result);
        if (entry->stamp == *stamp)
            return {std::move(result), std::nullopt, nullptr};
        const double age = double(entry->value->parsedAt.msecsTo(now)) / 1000.0;
        if (age < kReuseAgeSeconds && stamp->size >= entry->stamp.size
            && !codexTailHasStateMarkers(path, entry->stamp.size, stamp->size))
            return {std::move(result), std::nullopt, nullptr};
    }
    return {nullptr, stamp ? std::optional(entry->value->result) : std::nullopt, entry->value};
}

// The resume point of the last parse, when the file is that one grown.
std::optional<RolloutResume> resumableRead(const ParsedRollout* last, const RegularFile& file)
{
    if (!last || !last->resume || file.size() > kCodexWholeFileLimit
        || !continuesRead(file, last->resume->opening, last->resume->offset))
        return std::nullopt;
    return last->resume;
}

// Keeps a parse for the file as `stamp` says it is (not without a stamp); returns its state shared.
std::shared_ptr<const CodexMessageState> keepParse(ParsedRollout parsed, const QString& path,
                                                   const std::optional<FileStamp>& stamp)
{
    if (!stamp)
        return std::make_shared<const CodexMessageState>(std::move(parsed.result));
    const qint64 bytes = parsedRolloutBytes(parsed);
    const auto stored = parsedRollouts().store(path, {*stamp, std::move(parsed)}, bytes);
    return {stored, &stored->result};
}

void readLines(RolloutScan& scan, QByteArrayView bytes)
{
    forEachLine(bytes, [&](QByteArrayView line) {
        scan.handleLine(line);
        return true;
    });
}

// A parse's state, and the resume point the next read of the grown file can take on from.
struct ScanOutcome {
    CodexMessageState result;
    RolloutResume resume;
};

// The state once the trailing unfinished line is read too; `resume` has read the whole lines
// before it and is kept for the next read, which takes that line again once it is complete.
ScanOutcome finishScan(RolloutResume resume, QByteArrayView unfinished, qint64 stepsBefore,
                       const std::optional<CodexMessageState>& previous, CodexPendingWork* work)
{
    RolloutScan finished = resume.scan;
    readLines(finished, unfinished);
    if (work)
        work->steps += finished.pendingSteps() - stepsBefore;
    CodexMessageState result = finished.result(resume.head, previous);
    return {std::move(result), std::move(resume)};
}

// Reads whole lines of `bytes` into the resume point and answers the state with the trailing
// unfinished line.
ScanOutcome scanFrom(RolloutResume resume, QByteArrayView bytes, const std::optional<CodexMessageState>& previous,
                     CodexPendingWork* work)
{
    const qsizetype complete = bytes.lastIndexOf('\n') + 1;
    const qint64 stepsBefore = resume.scan.pendingSteps();
    readLines(resume.scan, bytes.first(complete));
    resume.offset += quint64(complete);
    return finishScan(std::move(resume), bytes.sliced(complete), stepsBefore, previous, work);
}

// Where the last line that starts a turn begins; 0 when `lines` holds none.
qsizetype lastTurnStart(QByteArrayView lines)
{
    // Found from the end by its "k", rare in JSON and prose: the marker is seldom far back.
    const qsizetype marker = lastIndexOfBytes(lines, "\"task_started\"", 4);
    return marker < 0 ? 0 : lines.lastIndexOf('\n', marker) + 1;
}

// The scan of the whole `lines` from `start` on, when that settles every answer alone; `base`
// is where `lines` start in the file.
std::optional<RolloutResume> scanDeciding(QByteArrayView lines, qsizetype start, quint64 base,
                                          const CodexHeadMetadata& head, const FileOpening& opening)
{
    RolloutResume resume{RolloutScan(), base + quint64(start), head, opening};
    readLines(resume.scan, lines.sliced(start));
    if (!resume.scan.decidesAlone())
        return std::nullopt;
    resume.offset = base + quint64(lines.size());
    return resume;
}

// Most of a long rollout is finished turns that the last one overwrites: its last lines are read
// in windows that grow fourfold until they settle every answer, each from its last turn start
// first. Absent when none short of the whole file does.
std::optional<ScanOutcome> scanDecidingTail(const RegularFile& file, qint64 size, const CodexHeadMetadata& head,
                                            const FileOpening& opening, const std::optional<CodexMessageState>& previous,
                                            CodexPendingWork* work)
{
    RolloutReadRoom room(RolloutReadRoom::window);
    for (qint64 window = kTailWindow; window < size; window *= 4) {
        const auto bytes = FileWindow::readInto(file, size - window, window, room.bytes());
        if (!bytes)
            return std::nullopt;
        const QByteArrayView view = *bytes;
        const QByteArrayView lines = view.first(view.lastIndexOf('\n') + 1);
        // The window ends where the file did when it was sized, and starts at a line start.
        const quint64 base = quint64(size - view.size());
        const qsizetype turn = lastTurnStart(lines);
        auto resume = scanDeciding(lines, turn, base, head, opening);
        if (!resume && turn > 0)
            resume = scanDeciding(lines, 0, base, head, opening);
        if (resume)
            return finishScan(std::move(*resume), view.sliced(lines.size()), 0, previous, work);
    }
    return std::nullopt;
}

// The head's metadata and first bytes, as the session-meta read of the same file found them
// when it just did.
CodexHeadFacts headFacts(const RolloutFile& rollout, const RegularFile& file, const std::optional<FileStamp>& stamp)
{
    if (rollout.headFacts())
        return *rollout.headFacts();
    if (stamp) {
        if (const auto remembered = rememberedCodexHeadFacts(rollout.path(), *stamp))
            return *remembered;
    }
    RolloutReadRoom room(RolloutReadRoom::head);
    const QByteArrayView bytes = readCodexHead(file, room.bytes());
    return {scanCodexHeadMetadata(bytes), openingOf(bytes)};
}

}  // namespace

CodexMessageState parseCodexMessages(const QString& path, const QDateTime& now, CodexPendingWork* work)
{
    detail::RolloutFile rollout(path);
    return *detail::parseCodexMessages(rollout, now, fileStamp(path), work);
}

TurnEvent detail::codexTurnEventOf(TurnEvent::Kind kind, const QJsonObject& payload)
{
    TurnEvent event{.kind = kind,
                    .turnId = stringMember(payload, QLatin1String("turn_id")),
                    .lastAgentMessage = nonEmptyStringMember(payload, QLatin1String("last_agent_message")),
                    .contextWindow = integerMember(payload, QLatin1String("model_context_window"))};
    if (kind != TurnEvent::Kind::tokenCount)
        return event;
    const QJsonValue infoValue = payload.value(QLatin1String("info"));
    event.infoIsObject = infoValue.isObject();
    const QJsonObject info = infoValue.toObject();
    const QJsonValue last = info.value(QLatin1String("last_token_usage"));
    const QJsonValue total = info.value(QLatin1String("total_token_usage"));
    event.lastUsage = last.isObject();
    if (last.isObject() || total.isObject())
        event.usage = tokenTriple(last.isObject() ? last.toObject() : total.toObject());
    event.contextWindow = integerMember(info, QLatin1String("model_context_window"));
    return event;
}

MessageEvent detail::codexMessageEventOf(MessageEvent::Kind kind, const QJsonObject& record,
                                         const QJsonObject& payload)
{
    if (kind == MessageEvent::Kind::answer)
        return {.kind = kind,
                .text = stringMember(payload, QLatin1String("message")),
                .finalAnswer = payload.value(QLatin1String("phase")).toString() == QLatin1String("final_answer")};
    return {.kind = kind,
            .text = codexUserMessageEventText(payload, kUserTextLength),
            .time = internetDateTimeMember(record, QLatin1String("timestamp"))};
}

std::optional<MessageEvent> detail::scanCodexMessageEvent(QByteArrayView line)
{
    const auto record = CodexRecordView::scan(line);
    return record ? messageEventOf(*record, line) : std::nullopt;
}

std::optional<TurnEvent> detail::scanCodexTurnEvent(QByteArrayView line)
{
    const auto record = CodexRecordView::scan(line);
    return record ? turnEventOf(*record, line) : std::nullopt;
}

std::shared_ptr<const CodexMessageState> detail::parseCodexMessages(RolloutFile& rollout, const QDateTime& now,
                                                                    const std::optional<FileStamp>& stamp,
                                                                    CodexPendingWork* work)
{
    const QString& path = rollout.path();
    EarlierParse earlier = earlierParse(path, stamp, now);
    if (earlier.reusable)
        return earlier.reusable;
    const std::optional<CodexMessageState>& previous = earlier.previous;

    const RegularFile* const opened = rollout.open();
    if (!opened)
        return std::make_shared<const CodexMessageState>(unreadableRollout());
    const RegularFile& file = *opened;
    ParsedRollout parsed{now, {}, std::nullopt};
    if (auto resume = resumableRead(earlier.last.get(), file)) {
        const QByteArray appended = file.readFrom(qint64(resume->offset)).value_or(QByteArray());
        ScanOutcome outcome = scanFrom(std::move(*resume), appended, previous, work);
        parsed.result = std::move(outcome.result);
        parsed.resume = std::move(outcome.resume);
    } else {
        const CodexHeadFacts facts = headFacts(rollout, file, stamp);
        const CodexHeadMetadata& head = facts.metadata;
        const FileOpening& opening = facts.opening;
        // A larger rollout is read as a head and a tail window, which a later read cannot resume.
        const qint64 size = file.size();
        const bool whole = size <= kCodexWholeFileLimit;
        std::optional<ScanOutcome> outcome = whole ? scanDecidingTail(file, size, head, opening, previous, work)
                                                   : std::nullopt;
        if (!outcome) {
            const auto bytes = codexTranscriptBytes(file);
            if (!bytes)
                return std::make_shared<const CodexMessageState>(unreadableRollout());
            outcome = scanFrom({RolloutScan(), 0, head, opening}, *bytes, previous, work);
        }
        parsed.result = std::move(outcome->result);
        if (whole)
            parsed.resume = std::move(outcome->resume);
    }
    return keepParse(std::move(parsed), path, stamp);
}

namespace detail {

void resetCodexMessageCache()
{
    parsedRollouts().clear();
}

}  // namespace detail
}  // namespace ConversationReader
