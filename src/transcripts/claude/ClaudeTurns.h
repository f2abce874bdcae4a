#pragma once

#include "transcripts/ConversationTurn.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace ConversationReader {

// ── Claude transcripts: turns (the last 2,000,000 bytes, numbered from the whole file) ────

/// The newest `maxTurns` turns of a Claude Code transcript, newest first; empty when unreadable.
[[nodiscard]] QList<ConversationTurnData> parseClaudeTurns(const QString& path, int maxTurns);
/// String content, else the "text" elements of a list of objects joined by line feeds (empty
/// when there are none); absent for anything else.
[[nodiscard]] std::optional<QString> claudeMessageContentText(const QJsonObject& message);
/// A "todos" row of a tool summary: "content" (first 300), "status", "priority".
[[nodiscard]] QJsonObject summarizeTodoItem(const QJsonObject& item);
/// An "edits" row of a tool summary: "old_string", "new_string" (first 1000 each), "replace_all".
[[nodiscard]] QJsonObject summarizeEditItem(const QJsonObject& item);
/// Question options as {"label": first 200, "description": first 300}, keys kept when strings.
[[nodiscard]] QList<QJsonObject> summarizeQuestionOptions(const QList<QJsonObject>& options);

// ── Claude transcripts: queued prompts, prompt count and turn finishing ──────────────────

/// The prompt a user queued while the agent worked ("attachment" of kind "queued_command",
/// mode "prompt"), as written; absent for other entries and for machine-written text.
[[nodiscard]] std::optional<QString> queuedCommandPromptText(const QJsonObject& entry);
/// One raw line (without its line feed) is a prompt the user typed or queued.
[[nodiscard]] bool isClaudePromptLine(QByteArrayView line);
/// Prompt lines in the whole file. Remembers how far it read, so a growing transcript is read
/// once: later calls read only the appended bytes. 0 when the file cannot be read.
[[nodiscard]] qint64 countClaudePrompts(const QString& path);
/// Folds turns without a prompt into the turn before them (transcript order in and out).
[[nodiscard]] QList<ConversationTurnData> mergeContinuationTurns(const QList<ConversationTurnData>& turns);
/// Merged, newest first, at most `maxTurns`, numbered down from `promptCount` when it covers them.
[[nodiscard]] QList<ConversationTurnData> finishClaudeTurns(const QList<ConversationTurnData>& turns,
                                                            qint64 promptCount, int maxTurns);

}  // namespace ConversationReader
