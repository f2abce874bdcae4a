#pragma once

// Builders for Codex rollout records, and file helpers the rollout tests share.

#include "support/TestFiles.h"
#include "support/TestJson.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <gtest/gtest.h>

#include <optional>

namespace rollout {

inline const QString kTimestamp = QStringLiteral("2025-01-15T10:30:00.123Z");

using ::line;

inline QByteArray record(const QString& type, const QJsonObject& payload, const QString& timestamp = kTimestamp)
{
    return line({{"timestamp", timestamp}, {"type", type}, {"payload", payload}});
}

inline QByteArray event(const QJsonObject& payload, const QString& timestamp = kTimestamp)
{
    return record(QStringLiteral("event_msg"), payload, timestamp);
}

inline QByteArray item(const QJsonObject& payload)
{
    return record(QStringLiteral("response_item"), payload);
}

inline QByteArray sessionMeta(const QString& cwd, const QString& originator, QJsonObject extra = {})
{
    extra.insert("id", "0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
    extra.insert("cwd", cwd);
    extra.insert("originator", originator);
    return record(QStringLiteral("session_meta"), extra);
}

inline QByteArray turnContext(const QString& model, const QString& cwd = QStringLiteral("/work/app"))
{
    return record(QStringLiteral("turn_context"), {{"model", model}, {"cwd", cwd}});
}

inline QByteArray taskStarted(const QString& turnId, qint64 contextWindow = 0)
{
    QJsonObject payload{{"type", "task_started"}, {"turn_id", turnId}};
    if (contextWindow > 0)
        payload.insert("model_context_window", contextWindow);
    return event(payload);
}

inline QByteArray userMessage(const QString& text, const QString& timestamp = kTimestamp)
{
    return event({{"type", "user_message"}, {"message", text}}, timestamp);
}

inline QByteArray agentMessage(const QString& text, const std::optional<QString>& phase = std::nullopt)
{
    QJsonObject payload{{"type", "agent_message"}, {"message", text}};
    if (phase)
        payload.insert("phase", *phase);
    return event(payload);
}

inline QByteArray assistantItem(const QString& text, const std::optional<QString>& phase = std::nullopt)
{
    QJsonObject payload{{"type", "message"},
                        {"role", "assistant"},
                        {"content", QJsonArray{QJsonObject{{"type", "output_text"}, {"text", text}}}}};
    if (phase)
        payload.insert("phase", *phase);
    return item(payload);
}

/// A shell call; `escalated` asks to run outside the sandbox. Codex writes the arguments as a
/// JSON-encoded string; `asObject` writes them as an object instead.
inline QByteArray functionCall(const std::optional<QString>& callId, const QString& command, bool escalated,
                               const std::optional<QString>& justification = std::nullopt, bool asObject = false)
{
    QJsonObject arguments{{"cmd", command}};
    if (escalated)
        arguments.insert("sandbox_permissions", "require_escalated");
    if (justification)
        arguments.insert("justification", *justification);
    QJsonObject payload{{"type", "function_call"}, {"name", "exec_command"}};
    if (asObject)
        payload.insert("arguments", arguments);
    else
        payload.insert("arguments", QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)));
    if (callId)
        payload.insert("call_id", *callId);
    return item(payload);
}

inline QByteArray functionCallOutput(const std::optional<QString>& callId, const QString& output = QStringLiteral("ok"))
{
    QJsonObject payload{{"type", "function_call_output"}, {"output", output}};
    if (callId)
        payload.insert("call_id", *callId);
    return item(payload);
}

inline QByteArray execCommandEnd(const QString& callId, const QString& turnId)
{
    return event({{"type", "exec_command_end"}, {"call_id", callId}, {"turn_id", turnId}});
}

/// A usage report; `kind` is "last_token_usage" or "total_token_usage".
inline QByteArray tokenCount(const char* kind, qint64 input, qint64 output, qint64 cached = 0,
                             qint64 contextWindow = 0)
{
    QJsonObject info{{QLatin1String(kind),
                      QJsonObject{{"input_tokens", input}, {"output_tokens", output}, {"cached_input_tokens", cached}}}};
    if (contextWindow > 0)
        info.insert("model_context_window", contextWindow);
    return event({{"type", "token_count"}, {"info", info}});
}

inline QByteArray taskComplete(const std::optional<QString>& turnId,
                               const std::optional<QString>& lastMessage = std::nullopt)
{
    QJsonObject payload{{"type", "task_complete"}};
    if (turnId)
        payload.insert("turn_id", *turnId);
    if (lastMessage)
        payload.insert("last_agent_message", *lastMessage);
    return event(payload);
}

inline QByteArray turnAborted(const std::optional<QString>& turnId)
{
    QJsonObject payload{{"type", "turn_aborted"}, {"reason", "interrupted"}};
    if (turnId)
        payload.insert("turn_id", *turnId);
    return event(payload);
}

/// A record no reader needs, of exactly `size` bytes with its line feed (at least 80).
inline QByteArray filler(qint64 size)
{
    const QByteArray open = R"({"type":"response_item","payload":{"type":"reasoning","encrypted_content":")";
    const QByteArray close = "\"}}\n";
    EXPECT_GE(size, open.size() + close.size());
    return open + QByteArray(size - open.size() - close.size(), 'x') + close;
}

/// A rollout of exactly `size` bytes: `head` at the start, each placed record at its offset,
/// records no reader needs in between (at most 1,000,000 bytes each).
inline QByteArray rolloutOfSize(qint64 size, const QByteArray& head, QList<QPair<qint64, QByteArray>> placed = {})
{
    QByteArray bytes = head;
    bytes.reserve(size);
    placed.append({size, QByteArray()});
    for (const auto& [offset, content] : placed) {
        while (bytes.size() < offset) {
            const qint64 gap = offset - bytes.size();
            // Leave room for one more filler rather than a remainder too short to be a record.
            const qint64 piece = gap <= 1'000'000 ? gap : std::min<qint64>(1'000'000, gap - 1'000);
            bytes += filler(piece);
        }
        EXPECT_EQ(bytes.size(), offset);
        bytes += content;
    }
    EXPECT_EQ(bytes.size(), size);
    return bytes;
}

inline void writeFile(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::Truncate)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | mode)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline void append(const QString& path, const QByteArray& bytes)
{
    writeFile(path, bytes, QIODevice::Append);
}

/// Replaces the content with bytes of the same length and puts the modification time back, so
/// that only a reader that opens the file again can tell.
inline void replaceUnnoticed(const QString& path, const QByteArray& bytes)
{
    const QFileInfo before(path);
    ASSERT_EQ(before.size(), bytes.size());
    const QDateTime modified = before.lastModified();
    writeFile(path, bytes);
    setModified(path, modified);
}

/// The same bytes with every occurrence of `from` replaced by `to` (of the same length).
inline QByteArray swapped(QByteArray bytes, const QByteArray& from, const QByteArray& to)
{
    EXPECT_EQ(from.size(), to.size());
    return bytes.replace(from, to);
}

}  // namespace rollout
