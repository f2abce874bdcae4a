#pragma once

#include "agents/CodexAppServerProtocol.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>

class BackendClient;
class Clock;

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
    /// Inserts the pending rows of `rows`, all that are waiting in each request, until none is
    /// left or the client is gone. Rows whose insert fails stay for the next call; the failure
    /// is written to the realtime log. `rows` lives until the upload ends.
    static QCoro::Task<> upload(std::shared_ptr<CodexResponseChunkRows> rows, QPointer<BackendClient> client);

private:
    QString m_commandId;
    qint64 m_nextIndex = 0;
    QJsonArray m_pending;
    QHash<QString, QString> m_toolNameByCallId;  ///< of the output stream
    bool m_uploading = false;
};

/// The response-chunk rows of the phone commands answered by remote Codex turns, by command id.
/// A command's rows are let go once its turn can send no more: the turn's listener stops at
/// `turnLifetime` after it starts. Main thread.
class CodexResponseChunkUploads {
public:
    /// `client` is null without a backend: nothing is kept then.
    CodexResponseChunkUploads(BackendClient* client, const Clock& clock,
                              std::chrono::milliseconds turnLifetime);

    /// Numbers the turn's output events as the command's next rows and inserts them.
    void publish(const QString& commandId, const QList<CodexAppServerProtocol::ParsedChunk>& chunks);
    /// The commands whose rows are still kept.
    [[nodiscard]] qsizetype keptCount() const { return m_byCommand.size(); }

private:
    struct Entry {
        std::shared_ptr<CodexResponseChunkRows> rows;
        QDateTime firstAt;
    };
    void forgetFinishedTurns(const QDateTime& now);

    QPointer<BackendClient> m_client;
    const Clock& m_clock;
    const std::chrono::milliseconds m_turnLifetime;
    QHash<QString, Entry> m_byCommand;
};
