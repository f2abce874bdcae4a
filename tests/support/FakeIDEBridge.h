#pragma once

#include "support/ScriptedSocketServer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

/// A stand-in for an editor's terminal bridge: writes its registry file into the folder and
/// serves the bridge socket (one JSON line each way), checking the token, listing the terminals
/// the test set and accepting "terminal.send" and "terminal.interrupt". Records every request.
class FakeIDEBridge {
public:
    /// `fileName` as the extension names it ("cursor-1234.json"); `pid` of the editor.
    FakeIDEBridge(const QString& registryFolder, const QString& fileName, const QJsonArray& terminals, qint64 pid);

    /// Raw bytes sent before each answer (lines for other requests, an overlong line).
    void setBefore(const QByteArray& bytes);
    /// The answer to every request in place of the normal one; "id" is filled in.
    void setReply(const QJsonObject& reply);

    [[nodiscard]] QList<QJsonObject> requests() const;
    [[nodiscard]] QString socketPath() const { return m_server.path(); }
    static constexpr const char* token = "secret-token";

private:
    void serve(ScriptedPeer& peer);

    mutable std::mutex m_mutex;
    QJsonArray m_terminals;
    QByteArray m_before;
    std::optional<QJsonObject> m_reply;
    QList<QJsonObject> m_requests;
    ScriptedSocketServer m_server;
};
