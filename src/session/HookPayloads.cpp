/*
 * Turns the JSON object of one hook into typed answers: which session and agent it belongs to,
 * what prompt or tool it carries, and whether it asks for permission. Small readers map a missing
 * or mistyped key to an empty result, and the larger tests are built on them, so a malformed
 * payload ends in a plain "no" or an empty value. Session ids come from the transcript's file name
 * first and from the payload second. Question data is rebuilt member by member before it reaches a
 * card. Nothing is remembered between calls.
 */
#include "session/HookPayloads.h"

#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "session/TranscriptNames.h"
#include "shared/PermissionDedup.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/TextCleaner.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QStringList>

#include <cmath>

namespace HookPayloads {

namespace {

constexpr qsizetype kShortIdLength = 8;
// A shorter conversation id could turn up inside an unrelated long id by chance, and an empty one
// is contained in every string.
constexpr qsizetype kMinContainedIdLength = 4;
constexpr qint64 kSameTurnMillis = 2000;

constexpr qsizetype kMaxQuestionLength = 500;
constexpr qsizetype kMaxLabelLength = 200;
constexpr qsizetype kMaxOptionDescriptionLength = 300;
// Upper bound for isShortIdToolStart alone. It is not the length ids are cut to, which is
// kShortIdLength.
constexpr qsizetype kShortIdMaxLength = 4;

// Builds a new object instead of trimming the given one, so members other than these two are
// dropped. A member that is not text is left out, not inserted empty.
QJsonObject sanitizeHookOption(const QJsonObject& option)
{
    QJsonObject clean;
    if (const QJsonValue label = option.value(QLatin1String("label")); label.isString())
        clean.insert(QStringLiteral("label"), TextUtil::firstCharacters(label.toString(), kMaxLabelLength));
    if (const QJsonValue text = option.value(QLatin1String("description")); text.isString())
        clean.insert(QStringLiteral("description"),
                     TextUtil::firstCharacters(text.toString(), kMaxOptionDescriptionLength));
    return clean;
}

// The order of `keys` is the priority. A key whose text cleans to nothing does not end the search,
// and the cut comes after cleaning, so removed text does not use up the kept characters.
std::optional<QString> firstPrompt(const QJsonObject& object, const QStringList& keys)
{
    for (const QString& key : keys) {
        const auto cleaned = ConversationReader::cleanText(stringValue(object, key));
        if (cleaned && !cleaned->isEmpty())
            return TextUtil::firstCharacters(*cleaned, keptPromptCharacters);
    }
    return std::nullopt;
}

// A JSON number loses its fraction, so 41.9 reads as 41. Text must be a whole decimal number once
// trimmed: " 42 " reads as 42, while "42.5" gives none.
std::optional<qint64> integerValue(const QJsonValue& value)
{
    if (value.isDouble() && std::isfinite(value.toDouble()))
        return static_cast<qint64>(value.toDouble());
    bool ok = false;
    const qint64 parsed = value.toString().trimmed().toLongLong(&ok);
    return value.isString() && ok ? std::optional(parsed) : std::nullopt;
}

}  // namespace

QString stringValue(const QJsonObject& payload, const QString& key)
{
    const QJsonValue value = payload.value(key);
    return value.isString() ? value.toString() : QString();
}

// Empty text comes back as a value here, so a caller can tell it from an absent key, which
// stringValue cannot do.
std::optional<QString> optionalStringValue(const QJsonObject& payload, const char* key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// For example "session-20250101-ab12cd34" becomes "ab12cd34". The cut counts characters from the
// end and does not look for the last hyphen.
QString shortenedSessionPrefix(const QString& sessionId)
{
    return sessionId.startsWith(QLatin1String("session-")) ? sessionId.right(kShortIdLength) : sessionId;
}

bool matchesConversation(const ConversationInfo& conversation, const QJsonObject& payload)
{
    const QString raw = stringValue(payload, QStringLiteral("session_id"));
    // An id in the payload decides alone. When it does not match, the folder is not consulted,
    // because two sessions may run in the same folder.
    if (!raw.isEmpty()) {
        if (shortenedSessionPrefix(raw) == conversation.sessionId)
            return true;
        // Containment is accepted only for a hyphenated raw id, so a compact id has to match
        // exactly above.
        return raw.contains(u'-') && conversation.sessionId.size() >= kMinContainedIdLength &&
               raw.contains(conversation.sessionId);
    }
    const QString cwd = stringValue(payload, QStringLiteral("cwd"));
    // An empty folder is refused first; otherwise a payload without one would match a conversation
    // that has no project path.
    return !cwd.isEmpty() && Paths::standardized(cwd) ==
                                 Paths::standardized(conversation.projectPath);
}

QString normalizedHookSessionId(const QString& sessionId, const QJsonObject& payload)
{
    if (sessionId.isEmpty())
        return sessionId;
    // Codex is tested before the "session-" form. A Codex id such as "0199abcd12ef" becomes
    // "0199abcd", while one with a hyphen stays whole even if it starts with "session-".
    if (isCodexHookPayload(payload))
        return sessionId.contains(u'-') ? sessionId : sessionId.left(kShortIdLength);
    return shortenedSessionPrefix(sessionId);
}

QString hookEventSessionId(const QString& transcriptPath, const QString& rawSessionId, const QJsonObject& payload)
{
    // The payload's own id counts only when there is no transcript; a given path wins even if the
    // two disagree.
    if (transcriptPath.isEmpty())
        return normalizedHookSessionId(rawSessionId, payload);
    const QString name = QFileInfo(transcriptPath).completeBaseName();
    if (name.startsWith(QLatin1String("rollout-"))) {
        // "rollout" is part 0 and the date and time fill parts 1 to 5, so the UUID is parts 6 to
        // 10 and 11 parts are the fewest that hold it. A shorter name falls through and is used
        // whole as the id.
        const QStringList parts = name.split(u'-');
        // rollout-<yyyy>-<mm>-<dd>T<hh>-<mm>-<ss>-<uuid in five parts>
        if (parts.size() >= 11)
            return parts.mid(6, 5).join(u'-');
    }
    return shortenedSessionPrefix(name);
}

std::optional<QString> promptFromHookPayload(const QJsonObject& payload)
{
    const QStringList keys{QStringLiteral("prompt"), QStringLiteral("user_prompt"), QStringLiteral("message"),
                           QStringLiteral("text")};
    if (auto prompt = firstPrompt(payload, keys))
        return prompt;
    // A missing or mistyped "input" converts to an empty object, so the search finds nothing and
    // goes on.
    if (auto prompt = firstPrompt(payload.value(QStringLiteral("input")).toObject(), keys))
        return prompt;
    // Only "prompt" is accepted inside these two, so a "text" or "message" lying in the context is
    // not taken for what the user typed.
    for (const QString& holder : {QStringLiteral("payload"), QStringLiteral("context")})
        if (auto prompt = firstPrompt(payload.value(holder).toObject(), {QStringLiteral("prompt")}))
            return prompt;
    // The log gets the names of the keys and none of their values, which may hold the user's text.
    QStringList names = payload.keys();
    names.sort();
    debugLog(QStringLiteral("markSessionsActive: no prompt in hook payload keys=") + names.join(u','));
    return std::nullopt;
}

std::optional<qint64> terminalProcessGroupFromPayload(const QJsonObject& payload)
{
    // A first key that is present but unreadable still gives way to the second. Zero counts as a
    // value and ends the search.
    if (const auto group = integerValue(payload.value(QStringLiteral("terminal_pgrp"))))
        return group;
    return integerValue(payload.value(QStringLiteral("terminal_process_group")));
}

// The slashes on both sides make this a whole folder name, so "/my.codex/" does not match. An
// empty path counts as Claude.
AgentType agentTypeForTranscriptPath(const QString& path)
{
    if (path.contains(QLatin1String("/.codex/")))
        return AgentType::codex;
    if (path.contains(QLatin1String("/.gemini/")))
        return AgentType::gemini;
    return AgentType::claude;
}

bool isSameUserTurn(const std::optional<ConversationInfo>& conversation, const std::optional<QString>& userMessage,
                    const std::optional<QDateTime>& userMessageTime)
{
    if (!conversation)
        return false;
    const QString known = ConversationReader::cleanText(conversation->lastUserMessage).value_or(QString());
    const QString given = ConversationReader::cleanText(userMessage).value_or(QString());
    // Either text may be a shortened copy of the other, so a prefix in one direction is enough.
    // Empty texts are ruled out because every string starts with the empty one.
    if (!known.isEmpty() && !given.isEmpty() && (known.startsWith(given) || given.startsWith(known)))
        return true;
    // Reached when the texts do not match, so times at most 2 seconds apart, in either direction,
    // make it the same turn even if the texts differ.
    return conversation->lastUserMessageTime && userMessageTime &&
           std::abs(conversation->lastUserMessageTime->msecsTo(*userMessageTime)) <= kSameTurnMillis;
}

QString toolNameFromPayload(const QJsonObject& payload)
{
    return PermissionDedup::toolName(payload);
}

QJsonObject hookToolInput(const QJsonObject& payload)
{
    for (const char* key : {"tool_input", "input"})
        if (const QJsonValue input = payload.value(QLatin1String(key)); input.isObject())
            return input.toObject();
    return {};
}

AgentType agentTypeFromHookPayload(const QJsonObject& payload)
{
    const QString name = stringValue(payload, QStringLiteral("agent_type")).toLower();
    // Claude's own hooks name no agent; other agents' transcripts still tell theirs.
    if (name.isEmpty())
        return agentTypeForTranscriptPath(stringValue(payload, QStringLiteral("transcript_path")));
    static const std::array<std::pair<QLatin1StringView, AgentType>, 7> markers{{
        {QLatin1StringView("codex"), AgentType::codex},
        {QLatin1StringView("gemini"), AgentType::gemini},
        {QLatin1StringView("opencode"), AgentType::opencode},
        {QLatin1StringView("copilot"), AgentType::copilot},
        {QLatin1StringView("kiro"), AgentType::kiro},
        {QLatin1StringView("droid"), AgentType::droid},
        {QLatin1StringView("factory"), AgentType::droid},
    }};
    // The first marker found wins, so the table's order settles a name that contains several. A
    // name with no marker gives Claude without a look at the transcript path.
    for (const auto& [marker, agent] : markers)
        if (name.contains(marker))
            return agent;
    return AgentType::claude;
}

// Stricter than agentTypeFromHookPayload: an "agent_type" of "codex-cli" gives the Codex agent
// type there, but here it counts only if the transcript path agrees.
bool isCodexHookPayload(const QJsonObject& payload)
{
    return stringValue(payload, QStringLiteral("agent_type")).compare(QLatin1String("codex"), Qt::CaseInsensitive) ==
               0 ||
           stringValue(payload, QStringLiteral("transcript_path")).contains(QLatin1String("/.codex/"));
}

bool isPermissionRequestEventName(const QString& event)
{
    return event == QLatin1String("PermissionRequest") || event == QLatin1String("permission_request");
}

bool isAskUserQuestionPayload(const QJsonObject& payload)
{
    return toolNameFromPayload(payload) == QLatin1String("AskUserQuestion");
}

bool isEscalatedSandboxRequest(const QString& event, const QJsonObject& payload)
{
    // Narrower than HookEventNames::preTool(): the other pre-tool names never count as an
    // escalated request.
    if (event != QLatin1String("PreToolUse") && event != QLatin1String("BeforeTool"))
        return false;
    const QString key = QStringLiteral("sandbox_permissions");
    const QJsonValue inInput = hookToolInput(payload).value(key);
    // Text in the tool input hides the payload's own value, even when it is empty or says
    // something else.
    const QString value = inInput.isString() ? inInput.toString() : stringValue(payload, key);
    return value == QLatin1String("require_escalated");
}

bool isShortIdToolStart(const QString& event, const QString& sessionId)
{
    return event == QLatin1String("PreToolUse") && !sessionId.isEmpty() && sessionId.size() <= kShortIdMaxLength;
}

bool isPermissionRequestEvent(const QString& event, const QJsonObject& payload)
{
    // Comes first so that the question tool gets no permission card, whichever event name carries
    // it.
    if (isAskUserQuestionPayload(payload))
        return false;
    const bool shortId = isShortIdToolStart(event, stringValue(payload, QStringLiteral("session_id")));
    const bool escalated = isEscalatedSandboxRequest(event, payload);
    // For Codex, an escalated tool start means the call is already running, so it makes no card.
    // `escalated` is true only for pre-tool events, so a Codex "PermissionRequest" passes this
    // test and still becomes one.
    if ((isCodexHookPayload(payload) || shortId) && escalated)
        return false;
    return isPermissionRequestEventName(event) || escalated;
}

// An empty array passes, since no element breaks the rule.
bool isArrayOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    return std::all_of(array.begin(), array.end(), [](const QJsonValue& element) { return element.isObject(); });
}

QJsonArray hookQuestions(const QJsonObject& object)
{
    QJsonArray questions;
    const QJsonValue value = object.value(QLatin1String("questions"));
    // All or nothing: one element that is not an object empties the whole list, so no partial set
    // of questions is shown.
    if (!isArrayOfObjects(value))
        return questions;
    for (const QJsonValue& question : value.toArray())
        questions.append(sanitizeHookQuestion(question.toObject()));
    return questions;
}

QJsonObject sanitizeHookQuestion(const QJsonObject& question)
{
    // Free text is allowed whatever the payload says; a member of that name in `question` is not
    // read.
    QJsonObject clean{{QStringLiteral("allowsFreeText"), true}};
    if (const QJsonValue text = question.value(QLatin1String("question")); text.isString())
        clean.insert(QStringLiteral("question"), TextUtil::firstCharacters(text.toString(), kMaxQuestionLength));
    if (const QJsonValue header = question.value(QLatin1String("header")); header.isString())
        clean.insert(QStringLiteral("header"), header);
    if (const QJsonValue multi = question.value(QLatin1String("multiSelect")); multi.isBool())
        clean.insert(QStringLiteral("multiSelect"), multi);
    // Options with a stray non-object element are left out entirely, while an empty array is kept
    // as an empty list.
    if (const QJsonValue options = question.value(QLatin1String("options")); isArrayOfObjects(options)) {
        QJsonArray cleanOptions;
        for (const QJsonValue& option : options.toArray())
            cleanOptions.append(sanitizeHookOption(option.toObject()));
        clean.insert(QStringLiteral("options"), cleanOptions);
    }
    return clean;
}

std::optional<QString> sessionIdFromRolloutPath(const QString& path)
{
    const QString name = QFileInfo(path).completeBaseName();
    if (!name.startsWith(QLatin1String("rollout-")))
        return std::nullopt;
    const QStringList parts = name.split(u'-', Qt::SkipEmptyParts);
    if (parts.size() >= 11)
        return parts.mid(6, 5).join(u'-');
    // With 8 to 10 parts there is no room for a five-part id after the timestamp, so the single
    // part at index 7 is returned. hookEventSessionId has no such step and keeps the whole name.
    if (parts.size() >= 8)
        return parts.at(7);
    return std::nullopt;
}

bool isUsableTTY(const QString& tty)
{
    const QString trimmed = tty.trimmed();
    return !trimmed.isEmpty() && trimmed.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0 &&
           trimmed != QLatin1String("??");
}

}  // namespace HookPayloads
