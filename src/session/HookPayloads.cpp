#include "session/HookPayloads.h"

#include "platform/DebugTrace.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/TextCleaner.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QStringList>

#include <cmath>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace HookPayloads {

namespace {

constexpr qsizetype kShortIdLength = 8;
constexpr qsizetype kMinContainedIdLength = 4;
constexpr qint64 kSameTurnMillis = 2000;

bool isCodexPayload(const QJsonObject& payload)
{
    return stringValue(payload, QStringLiteral("agent_type")).compare(QLatin1String("codex"), Qt::CaseInsensitive) ==
               0 ||
           stringValue(payload, QStringLiteral("transcript_path")).contains(QLatin1String("/.codex/"));
}

std::optional<QString> firstPrompt(const QJsonObject& object, const QStringList& keys)
{
    for (const QString& key : keys) {
        const auto cleaned = ConversationReader::cleanText(stringValue(object, key));
        if (cleaned && !cleaned->isEmpty())
            return cleaned;
    }
    return std::nullopt;
}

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

QString shortenedSessionPrefix(const QString& sessionId)
{
    return sessionId.startsWith(QLatin1String("session-")) ? sessionId.right(kShortIdLength) : sessionId;
}

bool matchesConversation(const ConversationInfo& conversation, const QJsonObject& payload)
{
    const QString raw = stringValue(payload, QStringLiteral("session_id"));
    if (!raw.isEmpty()) {
        if (shortenedSessionPrefix(raw) == conversation.sessionId)
            return true;
        return raw.contains(u'-') && conversation.sessionId.size() >= kMinContainedIdLength &&
               raw.contains(conversation.sessionId);
    }
    const QString cwd = stringValue(payload, QStringLiteral("cwd"));
    return !cwd.isEmpty() && ConversationReader::standardizedPath(cwd) ==
                                 ConversationReader::standardizedPath(conversation.projectPath);
}

QString normalizedHookSessionId(const QString& sessionId, const QJsonObject& payload)
{
    if (sessionId.isEmpty())
        return sessionId;
    if (isCodexPayload(payload))
        return sessionId.contains(u'-') ? sessionId : sessionId.left(kShortIdLength);
    return shortenedSessionPrefix(sessionId);
}

QString hookEventSessionId(const QString& transcriptPath, const QString& rawSessionId, const QJsonObject& payload)
{
    if (transcriptPath.isEmpty())
        return normalizedHookSessionId(rawSessionId, payload);
    const QString name = QFileInfo(transcriptPath).completeBaseName();
    if (name.startsWith(QLatin1String("rollout-"))) {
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
    if (auto prompt = firstPrompt(payload.value(QStringLiteral("input")).toObject(), keys))
        return prompt;
    for (const QString& holder : {QStringLiteral("payload"), QStringLiteral("context")})
        if (auto prompt = firstPrompt(payload.value(holder).toObject(), {QStringLiteral("prompt")}))
            return prompt;
    QStringList names = payload.keys();
    names.sort();
    debugLog(QStringLiteral("markSessionsActive: no prompt in hook payload keys=") + names.join(u','));
    return std::nullopt;
}

std::optional<qint64> terminalProcessGroupFromPayload(const QJsonObject& payload)
{
    if (const auto group = integerValue(payload.value(QStringLiteral("terminal_pgrp"))))
        return group;
    return integerValue(payload.value(QStringLiteral("terminal_process_group")));
}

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
    if (!known.isEmpty() && !given.isEmpty() && (known.startsWith(given) || given.startsWith(known)))
        return true;
    return conversation->lastUserMessageTime && userMessageTime &&
           std::abs(conversation->lastUserMessageTime->msecsTo(*userMessageTime)) <= kSameTurnMillis;
}

bool isUsableTTY(const QString& tty)
{
    const QString trimmed = tty.trimmed();
    return !trimmed.isEmpty() && trimmed.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0 &&
           trimmed != QLatin1String("??");
}

}  // namespace HookPayloads
