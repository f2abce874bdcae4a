#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <memory>

class QProcess;

/// An id no other test run uses, so tests sharing the stand-in never meet each other's rows.
inline QString uniqueId(const char* prefix)
{
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128);
}

/// The backend stand-in (tests/support/backend) running for one test executable: a private
/// PostgreSQL with the project's schema behind the REST, realtime and functions interfaces on
/// 127.0.0.1. Started on first use, stopped at the end of the executable.
class BackendStandin {
public:
    /// The running stand-in; a start that fails ends the executable with its reason.
    [[nodiscard]] static BackendStandin& shared();
    /// Stops the shared stand-in, if it was started.
    static void stopShared();

    ~BackendStandin();
    Q_DISABLE_COPY_MOVE(BackendStandin)

    [[nodiscard]] const QUrl& url() const { return m_url; }
    [[nodiscard]] const QString& anonKey() const { return m_anonKey; }
    [[nodiscard]] const QString& serviceRoleKey() const { return m_serviceRoleKey; }
    /// The secret it prints for signing tokens, as a reader of its output sees it.
    [[nodiscard]] QString jwtSecret() const { return QString::fromUtf8(m_jwtSecret); }

    /// The token of a signed-in phone account.
    [[nodiscard]] QString accountToken(const QString& account) const;
    /// Pairs `deviceId` with `account` as an approval does (a paired_devices row naming a new token
    /// id) and answers the device's token, valid for `lifetimeSeconds`.
    [[nodiscard]] QString pairDevice(const QString& account, const QString& deviceId, qint64 lifetimeSeconds = 3600);

    /// One request with the service-role key (which passes every access rule), for setting up and
    /// checking rows; waits for the answer. `pathAndQuery` is below /rest/v1/.
    struct Answer {
        int status = 0;
        QJsonValue json;
    };
    Answer service(const QByteArray& verb, const QString& pathAndQuery, const QJsonValue& body = {},
                   const QByteArray& prefer = "return=representation");

    /// The same as the signed-in phone of `account`, whose rows the access rules decide.
    Answer phone(const QString& account, const QByteArray& verb, const QString& pathAndQuery,
                 const QJsonValue& body = {});

    /// Cuts every realtime connection, as a network failure would.
    void dropRealtime();

private:
    BackendStandin() = default;
    [[nodiscard]] bool start(QString* failure);
    [[nodiscard]] QString sign(const QJsonObject& claims) const;
    Answer request(const QString& bearer, const QByteArray& verb, const QString& pathAndQuery, const QJsonValue& body,
                   const QByteArray& prefer);

    std::unique_ptr<QProcess> m_process;
    QUrl m_url;
    QString m_anonKey;
    QString m_serviceRoleKey;
    QByteArray m_jwtSecret;
};
