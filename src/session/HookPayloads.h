#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// Readers of hook payloads (the decoded JSON object of one hook event) and the turn tests the
// lifecycle shares. Every value is untrusted: a key of the wrong type reads as absent.
namespace HookPayloads {

/// The text under `key`; empty when absent or not text.
[[nodiscard]] QString stringValue(const QJsonObject& payload, const QString& key);
/// The text under `key`; none when absent or not text.
[[nodiscard]] std::optional<QString> optionalStringValue(const QJsonObject& payload, const char* key);

/// An id of the "session-<date>-<suffix>" form reduced to its last 8 characters; others unchanged.
[[nodiscard]] QString shortenedSessionPrefix(const QString& sessionId);

/// Whether the payload names the conversation: by its session id (a long hyphenated id may
/// contain the conversation's id of 4 or more characters), else by working directory.
[[nodiscard]] bool matchesConversation(const ConversationReader::ConversationInfo& conversation,
                                       const QJsonObject& payload);

/// The id in the form the model keys sessions by; Codex ids without "-" keep 8 characters.
[[nodiscard]] QString normalizedHookSessionId(const QString& sessionId, const QJsonObject& payload);

/// The session id of an event: from the transcript file name when one is given, else the
/// payload's id normalised.
[[nodiscard]] QString hookEventSessionId(const QString& transcriptPath, const QString& rawSessionId,
                                         const QJsonObject& payload);

/// As much of a prompt as the views and the mirror show, and as the transcript readers keep: a
/// prompt of megabytes would otherwise stay in its session's record for the app's lifetime.
inline constexpr qsizetype keptPromptCharacters = 200;

/// The cleaned prompt of a prompt-submit payload, from the first key that holds one, cut to
/// its first `keptPromptCharacters` characters.
[[nodiscard]] std::optional<QString> promptFromHookPayload(const QJsonObject& payload);

/// "terminal_pgrp", else "terminal_process_group", as a number or decimal text.
[[nodiscard]] std::optional<qint64> terminalProcessGroupFromPayload(const QJsonObject& payload);

/// The agent a transcript path belongs to, by the agent folder it lies in.
[[nodiscard]] ConversationReader::AgentType agentTypeForTranscriptPath(const QString& path);

/// Whether the message (or its time) belongs to the conversation's latest user turn.
[[nodiscard]] bool isSameUserTurn(const std::optional<ConversationReader::ConversationInfo>& conversation,
                                  const std::optional<QString>& userMessage,
                                  const std::optional<QDateTime>& userMessageTime);

// Readers of what an event asks for.
/// "tool_name", else "tool", else empty.
[[nodiscard]] QString toolNameFromPayload(const QJsonObject& payload);
/// "tool_input" when it is an object, else "input", else an empty object.
[[nodiscard]] QJsonObject hookToolInput(const QJsonObject& payload);
/// The agent that "agent_type" names (any spelling that contains the agent's name); without
/// one, the agent whose folder holds the transcript; Claude otherwise.
[[nodiscard]] ConversationReader::AgentType agentTypeFromHookPayload(const QJsonObject& payload);
/// "agent_type" is exactly Codex (any case), or the transcript lies under "/.codex/".
[[nodiscard]] bool isCodexHookPayload(const QJsonObject& payload);
[[nodiscard]] bool isPermissionRequestEventName(const QString& event);
/// The request is the question tool's own: its tool name is exactly "AskUserQuestion". Another
/// tool that merely carries a "questions" array is an ordinary request.
[[nodiscard]] bool isAskUserQuestionPayload(const QJsonObject& payload);
/// A pre-tool hook that asks for escalated sandbox rights; the tool input's value decides first.
[[nodiscard]] bool isEscalatedSandboxRequest(const QString& event, const QJsonObject& payload);
/// A pre-tool hook whose session id is as short as a Codex compact id.
[[nodiscard]] bool isShortIdToolStart(const QString& event, const QString& sessionId);
/// Whether the event becomes a permission card.
[[nodiscard]] bool isPermissionRequestEvent(const QString& event, const QJsonObject& payload);
/// The "questions" of `object`, each reduced to the members a question card shows.
[[nodiscard]] QJsonArray hookQuestions(const QJsonObject& object);
[[nodiscard]] QJsonObject sanitizeHookQuestion(const QJsonObject& question);
/// The UUID in a Codex rollout file name ("rollout-<date>T<time>-<uuid>.jsonl").
[[nodiscard]] std::optional<QString> sessionIdFromRolloutPath(const QString& path);
/// Whether the value is an array whose elements are all objects.
[[nodiscard]] bool isArrayOfObjects(const QJsonValue& value);

/// A tty text that names a terminal: not blank, "none" or "??".
[[nodiscard]] bool isUsableTTY(const QString& tty);

}  // namespace HookPayloads
