/*
 * Turns parsed Codex output into numbered rows and inserts them into the backend in order. A row
 * gets its index when it is appended and then waits in its command's array, which the upload
 * coroutine empties batch by batch. The uploads object keeps one row set per command id, so later
 * publishes go on with the same numbering. Sets that have reached the turn lifetime are dropped on
 * the next publish, not by a timer.
 */
#include "backend/CodexResponseChunks.h"

#include "backend/BackendClient.h"
#include "platform/Clock.h"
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

QCoro::Task<> CodexResponseChunkRows::upload(std::shared_ptr<CodexResponseChunkRows> rows,
                                             QPointer<BackendClient> client)
{
    // One insert at a time keeps the rows in order; rows added meanwhile go with the next one.
    if (!client || rows->m_uploading)
        co_return;
    rows->m_uploading = true;
    while (client && !rows->m_pending.isEmpty()) {
        const QJsonArray sent = rows->m_pending;
        const QString table = QStringLiteral("remote_response_chunks");
        const BackendResponse response = co_await client->insert(table, sent);
        if (!response.ok()) {
            Log::realtime(QStringLiteral("codex chunk upload failed: ") + response.error->description());
            break;
        }
        // Only now are the sent rows dropped, and only as many as were sent: if three went out and
        // two were appended during the wait, those two stay for the next pass.
        for (qsizetype i = 0; i < sent.size(); ++i)
            rows->m_pending.removeFirst();
    }
    rows->m_uploading = false;
}

CodexResponseChunkUploads::CodexResponseChunkUploads(BackendClient* client, const Clock& clock,
                                                     std::chrono::milliseconds turnLifetime)
    : m_client(client), m_clock(clock), m_turnLifetime(turnLifetime)
{
}

void CodexResponseChunkUploads::publish(const QString& commandId,
                                        const QList<CodexAppServerProtocol::ParsedChunk>& chunks)
{
    if (!m_client)
        return;
    const QDateTime now = m_clock.now();
    // Done before the reference into the hash is taken, because removing entries could invalidate
    // it.
    forgetFinishedTurns(now);
    Entry& entry = m_byCommand[commandId];
    if (!entry.rows)
        entry = {std::make_shared<CodexResponseChunkRows>(commandId), now};
    entry.rows->append(chunks);
    (void)CodexResponseChunkRows::upload(entry.rows, m_client);
}

void CodexResponseChunkUploads::forgetFinishedTurns(const QDateTime& now)
{
    // An upload under way holds its rows until it ends.
    m_byCommand.removeIf(
        [&](const auto& item) { return item.value().firstAt.msecsTo(now) >= qint64(m_turnLifetime.count()); });
}
