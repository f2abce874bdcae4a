/*
 * Folds the user and assistant entries of a transcript, one by one, into a ParsedMessages record,
 * with a ClaudeParseState carrying what later entries need to know. A user entry is either a set
 * of tool results or a prompt; a prompt is first searched for a command tag, then cleaned and
 * sorted by applyCleanedPrompt. An assistant entry is first read into a ClaudeAssistantEntry and
 * then applied. Entries have to come in transcript order, since userSeen, the pending command and
 * the skill flag refer to earlier ones. Reply texts mostly wait uncleaned in the state, so
 * settleClaudeReply must run before record.assistant is read.
 */
#include "transcripts/claude/ClaudeInternal.h"

#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QRegularExpression>

#include <algorithm>
#include <string_view>

namespace ConversationReader::detail {
namespace {

// Applied to plain prompts and to a skill's command with arguments; a bare command name is stored
// uncut.
constexpr qsizetype kPromptLength = 200;
// Counted after cleaning, so removed markup does not use up the length.
constexpr qsizetype kReplyLength = 300;

const QString kWorking = QStringLiteral("working");
const QString kDone = QStringLiteral("done");

// The match is exact and case-sensitive, so callers lower the text first.
bool isEffortLevel(const QString& text)
{
    static const QStringList levels{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high"),
                                    QStringLiteral("max"), QStringLiteral("xhigh")};
    return levels.contains(text);
}

}  // namespace

// Texts that look like prompts but are the agent's own output, pasted diffs or summaries.
bool isClaudeInterruptMarker(const QString& cleaned)
{
    // A prefix test, so it also accepts the longer marker that isClaudeToolInterruptMarker looks
    // for.
    return cleaned.startsWith(QLatin1String("[Request interrupted"));
}

// The two markers lead to different results: applyCleanedPrompt keeps the earlier prompt on this
// one, while any other interrupt marker is itself stored as the prompt, with the state "done".
bool isClaudeToolInterruptMarker(const QString& cleaned)
{
    return isClaudeInterruptMarker(cleaned) && containsText(cleaned, QLatin1StringView("for tool use"));
}

bool isNonPromptText(const QString& cleaned)
{
    // Compared case-sensitively with the start of the text only: "--- a/main.cpp" is turned away,
    // "see --- below" is not.
    static const QStringList startsWith{
        QStringLiteral("task-notification"),
        QStringLiteral("/private/tmp"),
        QStringLiteral("toolu_"),
        QStringLiteral("<command-name>"),
        QStringLiteral("<local-command"),
        QStringLiteral("Set model to"),
        QStringLiteral("Compacted"),
        QStringLiteral("compacted"),
        QStringLiteral("diff --git"),
        QStringLiteral("diff "),
        QStringLiteral("Findings:"),
        QStringLiteral("---"),
        QStringLiteral("+++"),
        QStringLiteral("@@"),
        QStringLiteral("Caveat:"),
        QStringLiteral("This session is being continued"),
    };
    // "[2m" and the like are terminal colour codes whose escape character was lost on the way.
    static constexpr QLatin1StringView contains[]{QLatin1StringView("tool-use-id"), QLatin1StringView("[2m"),
                                                  QLatin1StringView("[1m"), QLatin1StringView("[22m")};
    for (const QString& prefix : startsWith) {
        if (cleaned.startsWith(prefix))
            return true;
    }
    return std::any_of(std::begin(contains), std::end(contains),
                       [&](QLatin1StringView part) { return containsText(cleaned, part); });
}

namespace {

// The text between the first `open` tag and the first `close` tag, trimmed; absent when the
// close tag does not begin at or after the end of the open tag.
std::optional<QString> taggedText(const QString& text, QLatin1String open, QLatin1String close)
{
    const qsizetype openAt = text.indexOf(open);
    if (openAt < 0)
        return std::nullopt;
    const qsizetype contentStart = openAt + open.size();
    // A missing close tag gives -1, which is below any contentStart, so the one comparison below
    // covers that case too.
    const qsizetype closeAt = text.indexOf(close);
    if (closeAt < contentStart)
        return std::nullopt;
    const QString inner = text.mid(contentStart, closeAt - contentStart).trimmed();
    // Blank content counts as absent, so callers never get an empty name or empty arguments.
    if (inner.isEmpty())
        return std::nullopt;
    return inner;
}

// An entry without a time leaves the field at the last known time instead of clearing it.
bool setTimeFrom(const std::optional<QDateTime>& time, std::optional<QDateTime>& field)
{
    if (time)
        field = time;
    return time.has_value();
}

// A reply can sit in three places: cleaned in the record, decoded but uncleaned, or as bytes in
// plainReply. All three are dropped together, or settleClaudeReply would bring an old reply back.
void clearReply(ParsedMessages& record, ClaudeParseState& state)
{
    record.assistant.reset();
    state.uncleanedReply.reset();
    state.plainReply = {};
}

// Whether cleanText surely leaves something of the text: a printable ASCII character that no
// clean removes, in a text without tags or image placeholders.
bool surelyCleansToText(const QString& text)
{
    // "Done." has a survivor and can wait for the settle; "**" has none and must be cleaned at
    // once. False only means that the outcome is not certain.
    const bool survivor = std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() > u' ' && c.unicode() < 0x7F && c != u'*';
    });
    // A text that is nothing but a tag has printable characters too, so these two signs rule the
    // shortcut out.
    return survivor && !text.contains(QLatin1Char('<')) && !containsText(text, QLatin1StringView("[Image"));
}

// The same of a text's UTF-8 bytes: every character it looks for is ASCII. A string view finds
// the placeholder by its first byte with memchr, where QByteArrayView hashes its way through
// every byte of the reply.
bool surelyCleansToText(QByteArrayView utf8)
{
    // The cast puts every byte of a multi-byte character at 0x80 or above, whether char is signed
    // or not, so none passes for printable ASCII.
    const bool survivor = std::any_of(utf8.cbegin(), utf8.cend(), [](char c) {
        return uchar(c) > ' ' && uchar(c) < 0x7F && c != '*';
    });
    const std::string_view bytes(utf8.data(), size_t(utf8.size()));
    return survivor && bytes.find('<') == std::string_view::npos && bytes.find("[Image") == std::string_view::npos;
}

// A reply text that cleans to something: kept for the settle to clean, or cleaned and cut now.
void takeReplyText(QString text, ParsedMessages& record, ClaudeParseState& state, bool& hadText)
{
    // The text is this call's own: it is kept or cleaned in place. One that cleans to nothing
    // leaves the reply before it waiting.
    if (surelyCleansToText(text)) {
        // The settle prefers plainReply, so an older one left here would replace this newer text.
        state.plainReply = {};
        state.uncleanedReply = std::move(text);
        hadText = true;
    } else if (const auto cleaned = cleanText(std::move(text))) {
        // Only the cleaned result tells whether anything is left. Both waiting forms are then
        // emptied, or the settle would overwrite this reply with an older one.
        record.assistant = TextUtil::firstCharacters(*cleaned, kReplyLength);
        state.plainReply = {};
        state.uncleanedReply.reset();
        hadText = true;
    }
}

// The three fields describe one request and are set together, so they are also removed together.
void clearPermission(ParsedMessages& record)
{
    record.permissionTool.reset();
    record.permissionDescription.reset();
    record.permissionRequestId.reset();
}

// Whether the text set the thinking effort.
bool takeEffortMarkers(const QString& cleaned, ParsedMessages& record)
{
    if (cleaned.startsWith(QLatin1String("Set effort"))) {
        static const QRegularExpression effort(
            QStringLiteral("(?i)^set\\s+effort(?:\\s+level)?\\s+to\\s+(low|medium|high|xhigh|max)\\b"));
        const QRegularExpressionMatch match = effort.match(cleaned);
        if (match.hasMatch()) {
            static const QRegularExpression blanks(QStringLiteral("[ \\t]+"));
            // The match ends at the level, so the last piece is the level: "Set effort level to
            // HIGH for now" captures "Set effort level to HIGH", which gives "high".
            const QStringList pieces = match.captured(0).split(blanks, Qt::SkipEmptyParts);
            const QString level = pieces.isEmpty() ? QString() : pieces.last().toLower();
            if (isEffortLevel(level)) {
                record.thinkingEffort = level;
                return true;
            }
        }
    } else if (cleaned.startsWith(QLatin1String("Set model to"))) {
        // The last " with " counts, so one inside the model's name does no harm. "Set model to X
        // with high effort" leaves "high effort" and then "high"; a rest that is not exactly a
        // level sets nothing.
        const qsizetype with = cleaned.lastIndexOf(QLatin1String(" with "));
        if (with >= 0) {
            QString rest = cleaned.mid(with + 6);
            rest.remove(QLatin1String(" effort"));
            const QString level = trimmedSpacesAndTabs(rest.toLower());
            if (isEffortLevel(level)) {
                record.thinkingEffort = level;
                return true;
            }
        }
    }
    return false;
}

// A slash command typed as a prompt ("/fix-tests now"): its first word when that is "/" and letters.
std::optional<QString> typedSlashCommand(const QString& cleaned)
{
    // Views: every prompt is asked, and few are commands.
    const qsizetype blank = cleaned.indexOf(QLatin1Char(' '));
    // Only a space ends the first word; other white space stays in it and is judged by the letter
    // test below.
    const QStringView first = blank < 0 ? QStringView(cleaned) : QStringView(cleaned).first(blank);
    if (!first.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringView rest = first.sliced(1);
    // "/usr/bin is missing" is refused for its second slash, and a lone "/" for having nothing
    // after it; both are then treated as ordinary prompts.
    if (rest.isEmpty() || !isAsciiLettersOrHyphens(rest))
        return std::nullopt;
    // Without a space the command is the whole text, so the string can be shared instead of built
    // anew from the view.
    return blank < 0 ? cleaned : first.toString();
}

}  // namespace

// Tool results go back to the agent, so they mean that work goes on and not that the user spoke:
// the prompt, its time and the reply stay as they are. The open permission request ends only when
// one of the results answers it.
void applyClaudeToolResults(bool answersRequest, ParsedMessages& record, ClaudeParseState& state)
{
    if (answersRequest)
        clearPermission(record);
    record.lastMsgType = kWorking;
    state.lastEntryIsUser = false;
    // Keeps the next assistant entry from clearing the reply and tool use of the turn that is
    // still running.
    state.userSeen = false;
}

void applyClaudeUserEntry(const QJsonObject& entry, const std::optional<QDateTime>& time, ParsedMessages& record,
                          ClaudeParseState& state)
{
    const QJsonValue messageValue = entry.value(QLatin1String("message"));
    if (!messageValue.isObject())
        return;
    const QJsonObject message = messageValue.toObject();

    const QJsonValue content = message.value(QLatin1String("content"));
    // Only a list made up wholly of tool results takes this way; one that also holds a text block
    // is searched for a prompt.
    if (isArrayOfObjects(content) && allBlocksAreToolResults(content.toArray())) {
        // Without an open request the ids are not gathered at all, since the first operand already
        // decides.
        applyClaudeToolResults(record.permissionRequestId
                                   && toolResultIds(content.toArray()).contains(*record.permissionRequestId),
                               record, state);
        return;
    }
    applyClaudeUserPrompt(claudePromptText(message), time, record, state);
}

namespace {

// Whether the text names a command, which it then sets.
bool takeCommandPrompt(const QString& text, const std::optional<QDateTime>& time, ParsedMessages& record,
                       ClaudeParseState& state)
{
    // Read from the raw text before any cleaning, because the tags are what marks a command.
    if (!containsText(text, QLatin1StringView("<command-name>")))
        return false;
    if (const auto args = taggedText(text, QLatin1String("<command-args>"), QLatin1String("</command-args>")))
        state.pendingCommandArgs = args;
    if (auto name = taggedText(text, QLatin1String("<command-name>"), QLatin1String("</command-name>"))) {
        // Stored with a slash either way: "compact" and "/compact" both become "/compact".
        if (!name->startsWith(QLatin1Char('/')))
            name->prepend(QLatin1Char('/'));
        record.user = name;
        clearReply(record, state);
        record.lastToolUse.reset();
        state.hadToolUse = false;
        state.lastEntryIsUser = true;
        state.userSeen = true;
        // Kept for the skill expansion that may follow as a user text of its own and is then shown
        // under this command.
        state.pendingCommandName = name;
    }
    // Reached even when the name is missing or blank: the text still counts as handled, so the
    // tagged text is never stored as a prompt.
    setTimeFrom(time, record.lastUserMessageTime);
    return true;
}

bool isPeersText(const QString& text)
{
    return containsText(text, QLatin1StringView("channel source=\"claude-peers\""));
}

// Sorts the text in a fixed order: notice, tool interrupt, typed command, skill expansion, plain
// prompt. Notices and tool interrupts return before anything on show is replaced.
void applyCleanedPrompt(const QString& cleaned, bool peers, const std::optional<QDateTime>& time,
                        ParsedMessages& record, ClaudeParseState& state)
{
    // Has to come before isNonPromptText, which turns both spellings away. The same holds for "Set
    // model to", which takeEffortMarkers reads below.
    if (cleaned.startsWith(QLatin1String("Compacted")) || cleaned.startsWith(QLatin1String("compacted")))
        record.sawCompactedMarker = true;
    // The call stands first because || would skip it once effortSet is true, and a later change of
    // effort would be missed.
    state.effortSet = takeEffortMarkers(cleaned, record) || state.effortSet;

    if (isNonPromptText(cleaned))
        return;

    // The turn stopped; what the user asked and what was answered so far stay on show.
    if (isClaudeToolInterruptMarker(cleaned)) {
        record.lastMsgType = kDone;
        state.lastEntryIsUser = false;
        state.hadToolUse = false;
        return;
    }

    if (const auto command = typedSlashCommand(cleaned)) {
        // Unlike a plain prompt, a typed command leaves lastMsgType, the permission fields and
        // promptWithTime as they are.
        record.user = command;
        clearReply(record, state);
        record.lastToolUse.reset();
        setTimeFrom(time, record.lastUserMessageTime);
        state.lastEntryIsUser = true;
        state.hadToolUse = false;
        state.userSeen = true;
        return;
    }

    // From here on the text opens a new turn, so what the last one left is dropped, an unanswered
    // permission request included.
    clearReply(record, state);
    record.lastToolUse.reset();
    clearPermission(record);

    const bool skill = cleaned.startsWith(QLatin1String("Base directory for this skill:"));
    // Once true it stays true; a later plain prompt does not reset it.
    state.skillExpansion = state.skillExpansion || skill;
    if (skill) {
        // A skill's expansion stands for the command that invoked it.
        if (state.pendingCommandArgs) {
            // "/review" with the arguments "src" is shown as "/review src"; arguments without a
            // known name stand alone.
            const QString shown = state.pendingCommandName
                ? *state.pendingCommandName + QLatin1Char(' ') + *state.pendingCommandArgs
                : *state.pendingCommandArgs;
            record.user = TextUtil::firstCharacters(shown, kPromptLength);
        } else if (state.pendingCommandName) {
            record.user = state.pendingCommandName;
        } else {
            // With no command to stand for it, the expansion keeps the prompt shown so far. The
            // return also leaves the time, lastMsgType and agentSkillFlag unchanged.
            state.hadToolUse = false;
            state.lastEntryIsUser = true;
            state.userSeen = true;
            return;
        }
        // The pending command is used up, so a second expansion is not shown under it as well.
        state.pendingCommandName.reset();
        state.pendingCommandArgs.reset();
        // True when the assistant called the "Skill" tool and no prompt has cleared the flag
        // since.
        record.isAgentInvokedSkill = state.agentSkillFlag;
    } else {
        record.user = TextUtil::firstCharacters(cleaned, kPromptLength);
    }

    record.isPeersMessage = peers;
    // The marker for a tool use has already returned above, so this is an interrupt outside of
    // one.
    record.lastMsgType = cleaned.startsWith(QLatin1String("[Request interrupted")) ? kDone : kWorking;
    const bool timed = setTimeFrom(time, record.lastUserMessageTime);
    // An expansion updates the time but does not count as a prompt with a time.
    state.promptWithTime = state.promptWithTime || (timed && !skill);
    state.agentSkillFlag = false;
    state.lastEntryIsUser = true;
    state.hadToolUse = false;
    state.userSeen = true;
}

}  // namespace

void applyClaudeUserPrompt(std::optional<QString> text, const std::optional<QDateTime>& time, ParsedMessages& record,
                           ClaudeParseState& state)
{
    // An absent text changes nothing, not even the time of the last user message.
    if (!text || takeCommandPrompt(*text, time, record, state))
        return;
    // Asked before the text is moved into cleanText, since the marker has to be looked for in the
    // raw text.
    const bool peers = isPeersText(*text);
    // The text is this call's own from here on: it is cleaned in place.
    if (const auto cleaned = cleanText(std::move(*text)))
        applyCleanedPrompt(*cleaned, peers, time, record, state);
}

// The same for a prompt that arrives already cleaned: it is not cleaned again, and an absent
// cleaned form means there is nothing to apply.
void applyClaudeUserPrompt(ScannedClaudePrompt prompt, ParsedMessages& record, ClaudeParseState& state)
{
    if (!prompt.text || takeCommandPrompt(*prompt.text, prompt.time, record, state))
        return;
    if (prompt.cleaned)
        applyCleanedPrompt(*prompt.cleaned, isPeersText(*prompt.text), prompt.time, record, state);
}

namespace {

ClaudeAssistantEntry::Block assistantBlock(const QJsonObject& block)
{
    using Block = ClaudeAssistantEntry::Block;
    const QString type = block.value(QLatin1String("type")).toString();
    if (type == QLatin1String("text"))
        return {.kind = Block::Kind::text, .text = block.value(QLatin1String("text")).toString()};
    // Other kinds come back as a default block, so the list still has one entry per content
    // element.
    if (type != QLatin1String("tool_use"))
        return {};
    Block call{.kind = Block::Kind::toolUse, .name = block.value(QLatin1String("name")).toString()};
    const QJsonObject input = block.value(QLatin1String("input")).toObject();
    if (call.name == QLatin1String("mcp__computer-use__request_access")) {
        call.id = block.value(QLatin1String("id")).toString();
        // A request without an id could not be matched with its tool result, so it gets no summary
        // here and is not recorded later.
        if (!call.id.isEmpty())
            call.accessSummary = computerUseAccessSummary(input);
    }
    // The first string in this order wins: an input with both "path" and "command" shows the path.
    // Values of other types are passed over, but an empty string ends the search.
    for (const char* key : {"file_path", "path", "command"}) {
        const QJsonValue value = input.value(QLatin1String(key));
        if (value.isString()) {
            call.target = value.toString();
            break;
        }
    }
    return call;
}

}  // namespace

// Separates reading the JSON from applying it. When the content is no list of objects, hasContent
// is false and the usage, model and stop reason are not read either.
ClaudeAssistantEntry claudeAssistantEntry(const QJsonObject& entry)
{
    ClaudeAssistantEntry read;
    const QJsonValue messageValue = entry.value(QLatin1String("message"));
    const QJsonValue content = messageValue.toObject().value(QLatin1String("content"));
    read.hasContent = messageValue.isObject() && isArrayOfObjects(content);
    if (!read.hasContent)
        return read;
    const QJsonObject message = messageValue.toObject();
    for (const QJsonValue& element : content.toArray())
        read.blocks.append(assistantBlock(element.toObject()));

    const QJsonValue usageValue = message.value(QLatin1String("usage"));
    // Without a usage object the optional stays empty, and the record then keeps the counts of an
    // earlier entry.
    if (usageValue.isObject()) {
        const QJsonObject usage = usageValue.toObject();
        read.usage = ClaudeAssistantEntry::Usage{
            .input = tokenCountMember(usage, QLatin1String("input_tokens")),
            .output = tokenCountMember(usage, QLatin1String("output_tokens")),
            .cacheRead = tokenCountMember(usage, QLatin1String("cache_read_input_tokens")),
            .cacheCreation = tokenCountMember(usage, QLatin1String("cache_creation_input_tokens")),
        };
    }
    read.model = message.value(QLatin1String("model")).toString();
    const QJsonValue stopValue = message.value(QLatin1String("stop_reason"));
    // A null and a missing stop_reason both stay absent here; endsWithoutStopReason is what tells
    // them apart.
    if (stopValue.isString())
        read.stopReason = stopValue.toString();
    const QJsonValue apiStatus = entry.value(QLatin1String("apiErrorStatus"));
    // Either sign is enough: the error word or HTTP status 429.
    read.rateLimited = entry.value(QLatin1String("error")) == QJsonValue(QStringLiteral("rate_limit"))
        || (apiStatus.isDouble() && apiStatus.toDouble() == 429.0);
    // Asked as if there were text and no tool use; applyClaudeAssistantEntry checks both itself
    // once it has gone through the blocks.
    read.endsWithoutStopReason = endsTurnWithoutStopReason(entry, message, true, false);
    return read;
}

// Does the cleaning once for the reply that lasted, instead of for each one that was replaced.
// With nothing waiting it changes nothing, so it may be called again.
void settleClaudeReply(ParsedMessages& record, ClaudeParseState& state)
{
    // At most one of the two waiting forms is filled, since each path that sets one empties the
    // other.
    if (!state.plainReply.isEmpty()) {
        state.uncleanedReply = QString::fromUtf8(state.plainReply);
        state.plainReply = {};
    }
    if (!state.uncleanedReply)
        return;
    // If nothing is left after cleaning, the reply already in the record stays.
    if (const auto cleaned = cleanText(std::move(*state.uncleanedReply)))
        record.assistant = TextUtil::firstCharacters(*cleaned, kReplyLength);
    state.uncleanedReply.reset();
}

void applyClaudeAssistantEntry(const QJsonObject& entry, ParsedMessages& record, ClaudeParseState& state)
{
    applyClaudeAssistantEntry(claudeAssistantEntry(entry), record, state);
}

void applyClaudeAssistantEntry(ClaudeAssistantEntry entry, ParsedMessages& record, ClaudeParseState& state)
{
    using Kind = ClaudeAssistantEntry::Block::Kind;
    // The first assistant entry after a prompt starts with no reply and no tool use; later ones in
    // the same turn keep the earlier values until they bring their own.
    if (state.userSeen) {
        clearReply(record, state);
        record.lastToolUse.reset();
    }
    if (!entry.hasContent) {
        // An entry without readable content still counts as the assistant's, but leaves
        // lastMsgType alone.
        state.hadToolUse = false;
        state.lastEntryIsUser = false;
        state.userSeen = false;
        return;
    }

    bool hadText = false;
    state.hadToolUse = false;
    // Blocks are taken in order, so the last usable text and the last named tool use win.
    for (ClaudeAssistantEntry::Block& block : entry.blocks) {
        if (block.kind == Kind::text) {
            // Most replies of a turn are replaced by the next: plain bytes wait undecoded.
            if (!block.plainText.isEmpty() && surelyCleansToText(block.plainText)) {
                state.uncleanedReply.reset();
                state.plainReply = block.plainText;
                hadText = true;
            } else if (!block.plainText.isEmpty()) {
                // These bytes might clean to nothing, so they are decoded and tested now: hadText
                // decides below whether the turn is done.
                takeReplyText(QString::fromUtf8(block.plainText), record, state, hadText);
            } else if (!block.text.isEmpty()) {
                takeReplyText(std::move(block.text), record, state, hadText);
            }
        } else if (block.kind == Kind::toolUse) {
            const QString& name = block.name;
            if (name == QLatin1String("Skill"))
                state.agentSkillFlag = true;
            // The id is what applyClaudeUserEntry later looks for among the tool results to end
            // the request.
            if (name == QLatin1String("mcp__computer-use__request_access") && !block.id.isEmpty()) {
                record.permissionTool = name;
                record.permissionDescription = block.accessSummary;
                record.permissionRequestId = block.id;
            }
            // A tool use without a name still keeps the turn working, but the tool shown before
            // stays.
            if (name.isEmpty()) {
                state.hadToolUse = true;
                continue;
            }
            // "Edit" with the target "/src/main.cpp" is shown as "Edit main.cpp".
            const QString detail = lastPathComponent(block.target);
            record.lastToolUse = detail.isEmpty() ? name : name + QLatin1Char(' ') + detail;
            state.hadToolUse = true;
        }
    }

    // The newest counts replace the earlier ones; nothing is summed.
    if (entry.usage) {
        record.inputTokens = entry.usage->input;
        record.outputTokens = entry.usage->output;
        record.cacheReadTokens = entry.usage->cacheRead;
        record.cacheCreationTokens = entry.usage->cacheCreation;
        state.tokensSet = true;
    }
    if (!entry.model.isEmpty()) {
        record.modelName = entry.model;
        state.modelSet = true;
    }

    const std::optional<QString>& stopReason = entry.stopReason;
    // With text, such an entry ends the turn whether it has a stop reason or not, unless that
    // reason is "tool_use".
    const bool syntheticRateLimit = entry.rateLimited && entry.model == QLatin1String("<synthetic>");

    // A tool use outranks every stop reason, as its result is still to come: even "end_turn"
    // leaves the turn working. hadToolUse stays true on this return.
    if (state.hadToolUse) {
        record.lastMsgType = kWorking;
        state.lastEntryIsUser = false;
        state.userSeen = false;
        return;
    }
    // Without a stop reason the reply is taken as unfinished unless one of the two signs below
    // ends it.
    if (!stopReason) {
        if (syntheticRateLimit && hadText)
            record.lastMsgType = kDone;
        else if (entry.endsWithoutStopReason && hadText)
            record.lastMsgType = kDone;
        else
            record.lastMsgType = kWorking;
    } else if (*stopReason == QLatin1String("tool_use")) {
        record.lastMsgType = kWorking;
    } else if (syntheticRateLimit && hadText) {
        record.lastMsgType = kDone;
    } else if (*stopReason == QLatin1String("end_turn") && hadText) {
        record.lastMsgType = kDone;
    } else if (*stopReason == QLatin1String("max_tokens")) {
        // Needs no text, unlike "end_turn". An "end_turn" without text, or a reason not named
        // here, leaves lastMsgType unchanged.
        record.lastMsgType = kDone;
    }
    state.hadToolUse = false;
    state.lastEntryIsUser = false;
    state.userSeen = false;
}

}  // namespace ConversationReader::detail
