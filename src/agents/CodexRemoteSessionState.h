#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>

#include <optional>

class CodexAppServerConnection;
class QProcess;

/// A Codex session driven remotely through a Codex app server.
struct CodexRemoteSessionState {
    QString shortSessionId;  ///< the thread's compact id, as log lines and the stored form show it
    QString fullThreadId;    ///< the key under which the uploader files it
    /// Where the server listens: "unix://" and a socket of the private runtime directory for the
    /// servers this app launches, "stdio://" for one it runs over its standard input and output,
    /// or the loopback "ws://" address a terminal interface was found attached to.
    QString serverURL;
    std::optional<QString> projectPath;
    QPointer<QProcess> serverProcess;  ///< the app server when this app launched it; empty after a restart
    QDateTime createdAt;
};

/// An approval request received from a Codex app server and not answered yet.
struct CodexAppServerPendingApproval {
    QString sessionId;
    QString fullThreadId;
    QString itemId;
    std::optional<QString> approvalId;
    QString method;        ///< the JSON-RPC method as received
    QJsonValue requestId;  ///< the JSON-RPC id as received, of any type
    QPointer<CodexAppServerConnection> connection;  ///< the connection the request arrived on
    std::optional<QJsonObject> requestedPermissions;
    QDateTime createdAt;
};
