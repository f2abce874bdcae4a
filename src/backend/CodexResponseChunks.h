#pragma once

#include "agents/CodexAppServerProtocol.h"

#include <QJsonArray>
#include <QString>

#include <QCoroTask>

class BackendClient;

/// The "remote_response_chunks" rows of one phone command: numbered from 0 without gaps in the
/// order the events came, and inserted in batches. Main thread.
class CodexResponseChunkRows {
public:
    explicit CodexResponseChunkRows(QString commandId) : m_commandId(std::move(commandId)) {}

    void append(const QList<CodexAppServerProtocol::ParsedChunk>& chunks);
    /// The rows of one line of a Codex run's output ("codex exec --json" events or rollout
    /// records); blank lines and lines that are not JSON objects give none.
    void appendOutputLine(const QString& line);
    [[nodiscard]] qsizetype pendingCount() const { return m_pending.size(); }
    /// Inserts the pending rows, all that are waiting in each request, until none is left. Rows
    /// whose insert fails stay for the next call; the failure is written to the realtime log.
    QCoro::Task<> upload(BackendClient& client);

private:
    QString m_commandId;
    qint64 m_nextIndex = 0;
    QJsonArray m_pending;
    QHash<QString, QString> m_toolNameByCallId;  ///< of the output stream
    bool m_uploading = false;
};
