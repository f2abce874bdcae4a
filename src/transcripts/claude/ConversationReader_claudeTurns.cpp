/*
 * Turns the tail of a Claude transcript, one JSON entry per line, into a list of conversation
 * turns. parseClaudeTurns feeds the lines in file order to a TurnParse, whose visitLine filters
 * them and hands user rows to userEntry and assistant rows to assistantEntry. Between them these
 * build up one open turn, which flushCurrentTurn moves to the finished list when the assistant
 * ends it. A turn still open after the last line is flushed only when it has a prompt. The
 * finished list then goes through finishClaudeTurns, which merges, orders and numbers it.
 */
#include "transcripts/claude/ClaudeTurns.h"

#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/JsonLines.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/claude/ClaudeInternal.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/claude/ClaudeTurnsInternal.h"

#include <QJsonArray>

namespace ConversationReader {
namespace {

constexpr qint64 kTurnWindow = 2'000'000;
constexpr qsizetype kPromptLength = 2000;
constexpr qsizetype kPreviewLength = 20000;
// Caps the thinking text as well as the output of a tool result.
constexpr qsizetype kResultLength = 500;

using TextUtil::firstCharacters;

QJsonObject userBlock(const QString& text)
{
    return {{QStringLiteral("type"), QStringLiteral("user")}, {QStringLiteral("text"), text}};
}

// A "timestamp" string that is no date clears the time; an entry without one keeps it.
void takeTimestamp(const QJsonObject& entry, std::optional<QDateTime>& time)
{
    const QJsonValue value = entry.value(QLatin1String("timestamp"));
    if (value.isString())
        time = detail::parseClaudeTimestamp(value);
}

bool holdsAtMost(const QString& text, qsizetype characters)
{
    // A character takes at least one UTF-16 unit, so a size within the limit settles the question
    // without counting. Only longer strings, which may hold surrogate pairs, pay for the full
    // count.
    return text.size() <= characters || TextUtil::characterCount(text) <= characters;
}

// The trimmed text between `open` and the next `close` after it; absent when either is missing
// or nothing is between them.
std::optional<QString> textBetween(const QString& text, QLatin1String open, QLatin1String close)
{
    const qsizetype openAt = text.indexOf(open);
    if (openAt < 0)
        return std::nullopt;
    const qsizetype start = openAt + open.size();
    // The search starts after the opening tag, so a closing tag earlier in the text is not
    // matched.
    const qsizetype closeAt = text.indexOf(close, start);
    if (closeAt < 0)
        return std::nullopt;
    QString inner = text.mid(start, closeAt - start).trimmed();
    if (inner.isEmpty())
        return std::nullopt;
    return inner;
}

// "/clear" or "/model opus" typed as text; a path such as "/home/me/notes.txt" is a prompt.
bool isTypedSlashCommand(const QString& cleaned)
{
    // Only the first word is tested, so a slash in the arguments does not matter: "/model a/b"
    // gives "/model" and is a command, while "/home/me/notes.txt" has a second slash in its first
    // word and is not.
    const QString word = cleaned.section(QLatin1Char(' '), 0, 0);
    return word.startsWith(QLatin1Char('/')) && !word.mid(1).contains(QLatin1Char('/'));
}

// Output text of one tool result: string content, or the texts of its list of objects.
QString toolResultOutput(const QJsonObject& result)
{
    const QJsonValue content = result.value(QLatin1String("content"));
    if (content.isString())
        return content.toString();
    // Content of another shape gives an empty string, which recordToolResults takes as nothing to
    // show.
    if (!detail::isArrayOfObjects(content))
        return {};
    QStringList texts;
    for (const QJsonValue& element : content.toArray()) {
        const QJsonValue text = element.toObject().value(QLatin1String("text"));
        if (text.isString())
            texts << text.toString();
    }
    return texts.join(QLatin1Char('\n'));
}

// A command as userEntry reads it from its tags; the name carries its leading slash, so "/model"
// with the argument "opus" reads as "/model opus".
struct SlashCommand {
    QString name;
    std::optional<QString> arguments;

    [[nodiscard]] QString text() const { return arguments ? QString(name + QLatin1Char(' ') + *arguments) : name; }
};

/// The state of one parse: the finished turns and the turn still open.
class TurnParse {
public:
    void visitLine(QByteArrayView line);
    void flushCurrentTurn(bool isActive);
    [[nodiscard]] bool openTurnHasPrompt() const { return m_userMessage && !m_userMessage->isEmpty(); }
    [[nodiscard]] const QList<ConversationTurnData>& finished() const { return m_finished; }

private:
    void userEntry(const QJsonObject& entry);
    void assistantEntry(const QJsonObject& entry);
    void recordPrompt(const QString& text, const QJsonObject& entry);
    void recordToolResults(const QJsonArray& results, const QJsonObject& entry);
    void markInterrupted(const QString& marker);
    void appendText(const QString& text);
    void resetTurn();

    QList<ConversationTurnData> m_finished;
    // Numbers turns from 1 within the window and runs on across resets. finishClaudeTurns replaces
    // these numbers when the whole-file prompt count allows it.
    qint64 m_counter = 0;
    std::optional<QString> m_userMessage;
    std::optional<QDateTime> m_timestamp;
    // Emptiness matters here: recordPrompt takes an empty list to mean that no turn is open yet.
    QList<QJsonObject> m_blocks;
    QStringList m_tools;
    std::optional<QString> m_preview;
    // The two counts work differently: this one is overwritten by the latest assistant row with
    // usage, while m_outTokens adds up over the responses of the turn.
    qint64 m_ctxTokens = 0;
    qint64 m_outTokens = 0;
    // One response is written as one row per content block, each with the response's usage.
    QString m_countedMessageId;
    std::optional<QString> m_stopReason;  // how the last tool call ended, when the row says
    std::optional<SlashCommand> m_pendingCommand;  // outlives turns: the skill body comes later
};

void TurnParse::visitLine(QByteArrayView line)
{
    if (line.isEmpty())
        return;
    // Queued prompts are "attachment" entries, which the bookkeeping filter below drops.
    if (line.contains(QByteArrayView("\"queued_command\""))) {
        if (const auto entry = detail::parseJsonObjectLine(line)) {
            // A line that merely mentions the marker, or a queued command that is no prompt, gives
            // nothing here and goes on to the normal filters.
            if (const auto queued = queuedCommandPromptText(*entry)) {
                recordPrompt(firstCharacters(*queued, kPromptLength), *entry);
                return;
            }
        }
    }
    const detail::ClaudeTypeMarkers markers = detail::scanClaudeTypeMarkers(line);
    // These checks work on the raw bytes, so dropped lines are never parsed as JSON by the code
    // below. The isSidechain test after parsing repeats the check on the real member, whatever its
    // spacing in the line.
    if (markers.bookkeeping || !markers.role || lineContainsAnyMarker(detail::claudeSidechainMarkers(), line))
        return;

    const auto parsed = detail::parseJsonObjectLine(line);
    if (!parsed)
        return;
    const QJsonObject& entry = *parsed;
    if (entry.value(QLatin1String("isSidechain")) == QJsonValue(true) || isSyntheticOrMetaEntry(entry)
        || isTranscriptOnlyEntry(entry))
        return;
    const QString type = entry.value(QLatin1String("type")).toString();
    if (type == QLatin1String("user"))
        userEntry(entry);
    else if (type == QLatin1String("assistant"))
        assistantEntry(entry);
}

void TurnParse::userEntry(const QJsonObject& entry)
{
    const QJsonValue messageValue = entry.value(QLatin1String("message"));
    if (!messageValue.isObject())
        return;
    const QJsonObject message = messageValue.toObject();

    const QJsonValue content = message.value(QLatin1String("content"));
    // Tool results arrive as user rows too. They must be taken out before the prompt handling
    // below, since they belong to the open turn and are no new prompt.
    if (detail::isArrayOfObjects(content) && detail::allBlocksAreToolResults(content.toArray())) {
        recordToolResults(content.toArray(), entry);
        return;
    }

    if (const auto text = claudeMessageContentText(message)) {
        if (text->contains(QLatin1String("<command-name>"))) {
            const auto name = textBetween(*text, QLatin1String("<command-name>"), QLatin1String("</command-name>"));
            // The tag is there but has no usable name: the entry is dropped rather than shown as a
            // prompt with raw tags.
            if (!name)
                return;
            // The name may come with or without its slash; "clear" and "/clear" both end up as
            // "/clear".
            SlashCommand command{name->startsWith(QLatin1Char('/')) ? *name : QString(QLatin1Char('/') + *name),
                                 textBetween(*text, QLatin1String("<command-args>"), QLatin1String("</command-args>"))};
            // A command starts its own turn; whatever was open is not kept.
            const QString shown = firstCharacters(command.text(), kPromptLength);
            // The displayed text had to be built first, because the move leaves the local command
            // without dependable contents.
            m_pendingCommand = std::move(command);
            m_tools.clear();
            m_preview.reset();
            m_ctxTokens = 0;
            m_outTokens = 0;
            // Assigning the list, where recordPrompt appends to it, is what discards the blocks of
            // the open turn.
            m_blocks = {userBlock(shown)};
            m_userMessage = shown;
            takeTimestamp(entry, m_timestamp);
            return;
        }
        // The pending command is required: without one, the same opening words fall through and
        // are handled like other user text.
        if (m_pendingCommand && text->trimmed().startsWith(QLatin1String("Base directory for this skill:"))) {
            // A skill's expanded body stands for the command that loaded it.
            const QString shown = firstCharacters(m_pendingCommand->text(), kPromptLength);
            m_userMessage = shown;
            m_blocks = {userBlock(shown)};
            // One command answers for one body, so a later body needs a new command before it.
            m_pendingCommand.reset();
            return;
        }
    }

    const auto cleaned = cleanText(claudePromptText(message));
    // Returning here leaves the open turn as it was; a typed slash command neither starts a turn
    // nor joins one.
    if (!cleaned || detail::isNonPromptText(*cleaned) || isTypedSlashCommand(*cleaned))
        return;
    // Tested before recordPrompt, or the marker would replace the user's message of the turn it
    // interrupts.
    if (detail::isClaudeInterruptMarker(*cleaned)) {
        markInterrupted(*cleaned);
        return;
    }
    recordPrompt(firstCharacters(*cleaned, kPromptLength), entry);
}

// Newer versions say on the result row whether a rejected call had started; older ones leave
// an interrupt and a refusal alike.
void TurnParse::recordToolResults(const QJsonArray& results, const QJsonObject& entry)
{
    // The reason belongs to the latest result row alone. Clearing it first keeps an earlier
    // refusal from being attached to a later interrupt marker.
    m_stopReason.reset();
    if (entry.value(QLatin1String("toolDenialBeforeRun")).toBool(false))
        m_stopReason = QStringLiteral("refused");
    else if (entry.value(QLatin1String("toolCallEnded")).toString() == QLatin1String("stopped_during_run"))
        m_stopReason = QStringLiteral("interrupted");
    for (const QJsonValue& element : results) {
        const QJsonObject result = element.toObject();
        const QString output = toolResultOutput(result);
        // A result without output leaves no block, but the stop reason found above still stands
        // for markInterrupted.
        if (output.isEmpty())
            continue;
        QJsonObject block{{QStringLiteral("type"), QStringLiteral("tool_result")},
                          {QStringLiteral("output"), firstCharacters(output, kResultLength)},
                          {QStringLiteral("is_error"), result.value(QLatin1String("is_error")).toBool(false)}};
        // "ran" is written only when the row gave a reason: false for "refused", true for
        // "interrupted". Without the key a reader can't tell which it was.
        if (m_stopReason)
            block.insert(QStringLiteral("ran"), *m_stopReason != QLatin1String("refused"));
        m_blocks << block;
    }
}

void TurnParse::markInterrupted(const QString& marker)
{
    // With no prompt in the open turn there is nothing the marker could refer to, so it is
    // dropped.
    if (!openTurnHasPrompt())
        return;
    QJsonObject block{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), marker}};
    if (m_stopReason)
        block.insert(QStringLiteral("reason"), *m_stopReason);
    // The marker doesn't close the turn. The block list is now non-empty, so the next prompt joins
    // this turn.
    m_blocks << block;
}

void TurnParse::recordPrompt(const QString& text, const QJsonObject& entry)
{
    // Must be read before the append below, which makes the list non-empty. With prompts "A" and
    // "B" and no end between them, the second finds A's block, so one turn holds both user blocks
    // and shows "B" as its message.
    const bool startsTurn = m_blocks.isEmpty();
    m_blocks << userBlock(text);
    m_userMessage = text;
    takeTimestamp(entry, m_timestamp);
    // Otherwise the earlier prompt never got its answer: the new one joins its turn.
    if (startsTurn) {
        // An assistant row can set token counts without leaving a block, for example when its text
        // cleans to nothing, so an empty block list doesn't prove the counts are zero.
        m_tools.clear();
        m_preview.reset();
        m_ctxTokens = 0;
        m_outTokens = 0;
    }
}

void TurnParse::appendText(const QString& text)
{
    const auto cleaned = cleanText(text);
    if (!cleaned)
        return;
    if (!m_preview)
        m_preview = firstCharacters(*cleaned, kPreviewLength);
    else if (holdsAtMost(*m_preview, kPreviewLength - 1))
        m_preview = firstCharacters(*m_preview + QLatin1Char('\n') + *cleaned, kPreviewLength);
    // The block keeps the trimmed original text, while the preview is built from the cleaned one.
    m_blocks << QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                            {QStringLiteral("text"), firstCharacters(text.trimmed(), kPreviewLength)}};
}

void TurnParse::assistantEntry(const QJsonObject& entry)
{
    const QJsonValue messageValue = entry.value(QLatin1String("message"));
    const QJsonValue content = messageValue.toObject().value(QLatin1String("content"));
    if (!messageValue.isObject() || !detail::isArrayOfObjects(content))
        return;
    const QJsonObject message = messageValue.toObject();

    // Thinking sets neither flag, so a row holding only thinking adds no output tokens and can't
    // end the turn through its stop reason.
    bool sawText = false;
    bool sawTool = false;
    for (const QJsonValue& element : content.toArray()) {
        const QJsonObject block = element.toObject();
        const QString type = block.value(QLatin1String("type")).toString();
        if (type == QLatin1String("thinking")) {
            const QString thinking = block.value(QLatin1String("thinking")).toString();
            if (!thinking.isEmpty())
                m_blocks << QJsonObject{{QStringLiteral("type"), QStringLiteral("thinking")},
                                        {QStringLiteral("text"), firstCharacters(thinking, kResultLength)}};
        } else if (type == QLatin1String("text")) {
            const QString text = block.value(QLatin1String("text")).toString();
            if (text.isEmpty())
                continue;
            sawText = true;
            appendText(text);
        } else if (type == QLatin1String("tool_use")) {
            const QString name = block.value(QLatin1String("name")).toString();
            sawTool = true;
            const QJsonValue input = block.value(QLatin1String("input"));
            const QJsonValue questions = input.toObject().value(QLatin1String("questions"));
            // Only the first question becomes a block. A call without a usable question list falls
            // through to the generic summary below.
            if (name == QLatin1String("AskUserQuestion") && detail::isArrayOfObjects(questions)
                && !questions.toArray().isEmpty()) {
                m_tools << name;
                m_blocks << detail::questionBlock(questions.toArray().first().toObject());
                continue;
            }
            if (name.isEmpty())
                continue;
            const detail::ToolUseSummary summary = detail::summarizeToolUse(name, input);
            m_tools << summary.label;
            QJsonObject toolBlock{{QStringLiteral("type"), QStringLiteral("tool_use")}, {QStringLiteral("name"), name}};
            if (summary.input)
                toolBlock.insert(QStringLiteral("input"), *summary.input);
            m_blocks << toolBlock;
        }
    }

    const QJsonValue usageValue = message.value(QLatin1String("usage"));
    if (usageValue.isObject()) {
        const QJsonObject usage = usageValue.toObject();
        m_ctxTokens = detail::claudeContextTokens(usage);
        const QString messageId = message.value(QLatin1String("id")).toString();
        // Three rows of one response, each reporting 50 output tokens, add 50 and not 150. Only
        // the last counted id is kept, so rows of one response must not be mixed with another's. A
        // row without an id is counted each time.
        if ((sawText || sawTool) && (messageId.isEmpty() || messageId != m_countedMessageId)) {
            m_countedMessageId = messageId;
            m_outTokens = detail::addTokenCounts(m_outTokens,
                                                 detail::tokenCountMember(usage, QLatin1String("output_tokens")));
        }
    }

    const bool endTurn = message.value(QLatin1String("stop_reason")) == QJsonValue(QStringLiteral("end_turn"));
    // Comes after the token counting, because flushing resets the counts and the closing row's
    // usage belongs to the turn it closes.
    if ((endTurn && (sawText || sawTool)) || endsTurnWithoutStopReason(entry, message, sawText, sawTool))
        flushCurrentTurn(false);
}

void TurnParse::flushCurrentTurn(bool isActive)
{
    // A turn with blocks but no prompt is still kept, with an empty message.
    // mergeContinuationTurns recognises it by that and adds it to the turn before.
    if ((!m_userMessage || m_userMessage->isEmpty()) && m_blocks.isEmpty())
        return;
    m_finished << ConversationTurnData{
        .turnNumber = ++m_counter,
        .timestamp = m_timestamp,
        .userMessage = m_userMessage.value_or(QString()),
        .assistantPreview = m_preview,
        .tools = m_tools,
        .subAgents = {},
        .ctxTokens = m_ctxTokens,
        .outTokens = m_outTokens,
        .isActive = isActive,
        .turnId = std::nullopt,
        .blocks = m_blocks,
    };
    resetTurn();
}

// Clears what belongs to one turn. The turn counter, the last counted message id and the pending
// command stay: rows of one response and a skill's body may come after the turn has been closed.
void TurnParse::resetTurn()
{
    m_userMessage.reset();
    m_timestamp.reset();
    m_blocks.clear();
    m_tools.clear();
    m_preview.reset();
    m_ctxTokens = 0;
    m_outTokens = 0;
    m_stopReason.reset();
}

}  // namespace

std::optional<QString> claudeMessageContentText(const QJsonObject& message)
{
    const QJsonValue content = message.value(QLatin1String("content"));
    if (content.isString())
        return content.toString();
    // Absent means the content has an unusable shape; a list without text blocks gives an empty
    // string instead.
    if (!detail::isArrayOfObjects(content))
        return std::nullopt;
    QStringList texts;
    for (const QJsonValue& element : content.toArray()) {
        const QJsonObject block = element.toObject();
        const QJsonValue text = block.value(QLatin1String("text"));
        if (block.value(QLatin1String("type")).toString() == QLatin1String("text") && text.isString())
            texts << text.toString();
    }
    return texts.join(QLatin1Char('\n'));
}

QList<ConversationTurnData> parseClaudeTurns(const QString& path, int maxTurns)
{
    // The window starts at a line start and decodes line by line leniently, so a character cut
    // at its edge, or one bad byte in it, never costs the other turns.
    const auto tail = detail::readClaudeTail(path, kTurnWindow);
    if (!tail)
        return {};

    TurnParse parse;
    detail::forEachLine(tail->bytes, [&](QByteArrayView line) {
        parse.visitLine(line);
        return true;
    });
    // Leftover blocks without a prompt are not flushed. The messages are parsed only when a turn
    // is open, as their state serves just to tell whether that turn is still being worked on.
    if (parse.openTurnHasPrompt()) {
        const ParsedMessages messages = parseClaudeMessages(path, std::nullopt, 0, true);
        parse.flushCurrentTurn(messages.lastMsgType == QLatin1String("working"));
    }
    return finishClaudeTurns(parse.finished(), countClaudePrompts(path), maxTurns);
}

}  // namespace ConversationReader
