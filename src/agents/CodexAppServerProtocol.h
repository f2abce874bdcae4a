#pragma once

#include "agents/CodexRemoteSessionState.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

/// The messages of the Codex app-server protocol this app sends and reads, as plain functions.
namespace CodexAppServerProtocol {

// Threads and turns.
/// "thread/start" in `cwd`: workspace-write sandbox, approvals on request, and the model and
/// reasoning effort when given (an effort Codex cannot take is left out).
[[nodiscard]] QJsonObject threadStartParams(const QString& cwd, const std::optional<QString>& model,
                                            const std::optional<QString>& effort);
/// "result"."thread"."id" of a "thread/start" answer.
[[nodiscard]] std::optional<QString> threadIdFromResult(const QJsonObject& result);
/// "turn/start" of the session's thread with `prompt` as its one text input; "cwd" is `cwd`
/// or else the session's project.
[[nodiscard]] QJsonObject turnStartParams(const CodexRemoteSessionState& session, const QString& prompt,
                                          const std::optional<QString>& cwd, const std::optional<QString>& model,
                                          const std::optional<QString>& effort);
[[nodiscard]] std::optional<QString> codexTurnIdFromResult(const QJsonObject& result);
/// "turn/completed" of `threadId` (and of `turnId` once known).
[[nodiscard]] bool isCodexTurnCompletedNotification(const QJsonObject& message, const QString& threadId,
                                                    const std::optional<QString>& turnId);

// Approval requests.
/// The pending approval `message` asks for, when it is an approval request of the session's thread.
[[nodiscard]] std::optional<CodexAppServerPendingApproval> approvalRequest(const QJsonObject& message,
                                                                           const CodexRemoteSessionState& session,
                                                                           const QDateTime& now);
/// The reply's "result" for `decision` ("allow" approves, any other word refuses) and the word
/// the log shows for it.
struct ApprovalAnswer {
    QJsonObject result;
    QString word;
};
[[nodiscard]] ApprovalAnswer approvalAnswer(const CodexAppServerPendingApproval& approval, const QString& decision);
/// The two keys an approval is filed under: by session and by thread.
[[nodiscard]] QStringList approvalKeys(const CodexAppServerPendingApproval& approval);

// Output of a turn.
/// One event shown on the phone while a command runs: "text", "tool_use" or "tool_result".
struct ParsedChunk {
    QString eventType;
    QJsonObject content;

    bool operator==(const ParsedChunk&) const = default;
};
/// The events of one "item/completed" notification: an agent message's text, a command's call
/// and its output. Other items give none.
[[nodiscard]] QList<ParsedChunk> chunksOfCompletedItem(const QJsonObject& message);
/// The events of one line of "codex exec --json": its "item.completed" records, read as
/// chunksOfCompletedItem reads the app server's.
[[nodiscard]] QList<ParsedChunk> chunksOfExecEvent(const QJsonObject& line);
/// The events of one rollout line ("response_item" records): an assistant message's texts, a
/// tool call, a tool's output. `toolNameByCallId` carries the calls' tool names from a call to
/// its output for one output stream. Other lines give none.
[[nodiscard]] QList<ParsedChunk> parseCodexRolloutChunk(const QJsonObject& line,
                                                        QHash<QString, QString>& toolNameByCallId);

}  // namespace CodexAppServerProtocol
