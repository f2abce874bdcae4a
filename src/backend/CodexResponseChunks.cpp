#include "backend/CodexResponseChunks.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"

#include <QJsonDocument>

void CodexResponseChunkRows::append(const QList<CodexAppServerProtocol::ParsedChunk>& chunks)
{
    for (const CodexAppServerProtocol::ParsedChunk& chunk : chunks)
        m_pending.append(QJsonObject{{QStringLiteral("command_id"), m_commandId},
                                     {QStringLiteral("chunk_index"), m_nextIndex++},
                                     {QStringLiteral("event_type"), chunk.eventType},
                                     {QStringLiteral("content"), chunk.content}});
}

void CodexResponseChunkRows::appendOutputLine(const QString& line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
    if (!document.isObject())
        return;
    // The resume writes exec events; a rollout line in its place reads too.
    append(CodexAppServerProtocol::chunksOfExecEvent(document.object()) +
           CodexAppServerProtocol::parseCodexRolloutChunk(document.object(), m_toolNameByCallId));
}

QCoro::Task<> CodexResponseChunkRows::upload(BackendClient& client)
{
    // One insert at a time keeps the rows in order; rows added meanwhile go with the next one.
    if (m_uploading)
        co_return;
    m_uploading = true;
    while (!m_pending.isEmpty()) {
        const QJsonArray sent = m_pending;
        const QString table = QStringLiteral("remote_response_chunks");
        const BackendResponse response = co_await client.insert(table, sent);
        if (!response.ok()) {
            Log::realtime(QStringLiteral("codex chunk upload failed: ") + response.error->description());
            break;
        }
        for (qsizetype i = 0; i < sent.size(); ++i)
            m_pending.removeFirst();
    }
    m_uploading = false;
}
