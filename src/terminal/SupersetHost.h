#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

/// Where the Superset terminal host listens, what a client presents to it, and what its
/// replies and layout file say about sessions and panes.
namespace SupersetHost {

struct Paths {
    QString socketPath;
    QString tokenPath;
    bool operator==(const Paths&) const = default;
};

/// Under SUPERSET_HOME ("~" expanded) when it is set and not empty, else ~/.superset.
/// The first call of the process logs the paths and whether they exist.
[[nodiscard]] Paths hostPaths(const QProcessEnvironment& environment);
/// Always under ~/.superset, whatever SUPERSET_HOME says.
[[nodiscard]] Paths homePaths();

/// The token file's content trimmed; absent when the file is missing, not UTF-8 or blank.
[[nodiscard]] std::optional<QString> readToken(const QString& path);
/// What a client needs to reach the host: its paths and the token.
struct Access {
    Paths paths;
    QString token;
};
/// Absent when nothing exists at the socket path or there is no token.
[[nodiscard]] std::optional<Access> access(const Paths& paths);

/// One "listSessions" on a control connection of its own.
struct SessionListRequest {
    QString helloId;
    /// The client id is this and a new UUID.
    QString clientPrefix;
    QString listId;
    std::chrono::seconds timeout{2};
    bool logConnectFailure = true;
};
/// The sessions the host lists; absent when connecting, authenticating or listing failed.
[[nodiscard]] std::optional<QJsonArray> listSessions(const Access& access, const SessionListRequest& request);

/// "tabsState" of ~/.superset/app-state.json; absent when the file is unreadable or not JSON.
[[nodiscard]] std::optional<QJsonObject> layoutTabsState();
/// The tab that holds a pane, from the layout file.
[[nodiscard]] std::optional<QString> tabIdForPane(const QString& paneId);

/// A prefix and a new UUID in upper case.
[[nodiscard]] QString newId(const QString& prefix);

/// The terminal (a "/dev/" path) of a process, as the session walks look it up.
using TTYOfProcess = std::function<std::optional<QString>(pid_t)>;
/// An object's "pid" when it is a JSON integer that fits a process id.
[[nodiscard]] std::optional<pid_t> pidMember(const QJsonObject& session);
/// The first session whose process runs on the tty.
[[nodiscard]] std::optional<QJsonObject> sessionOnTTY(const QJsonArray& sessions, const QString& tty,
                                                      const TTYOfProcess& ttyOfProcess);
/// The tty ("/dev/" path) of the first session with that id whose process has one.
[[nodiscard]] std::optional<QString> ttyOfSession(const QJsonArray& sessions, const QString& sessionId,
                                                  const TTYOfProcess& ttyOfProcess);

}  // namespace SupersetHost

/// One connection to the terminal host: one JSON object per line each way, strictly a reply
/// for every request. The socket must belong to this user, since the token is sent over it.
/// Closed when the object goes.
class SupersetConnection {
public:
    enum class Failure { none, socket, pathTooLong, notUserSocket, connect };
    static constexpr int maxPathBytes = 103;

    /// Connects at once; `timeout` bounds the connect and every request.
    SupersetConnection(const QString& socketPath, std::chrono::seconds timeout);
    ~SupersetConnection();
    Q_DISABLE_COPY_MOVE(SupersetConnection)

    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    [[nodiscard]] Failure failure() const { return m_failure; }
    [[nodiscard]] int error() const { return m_error; }
    /// Writes the log line of a failed connect, for the operations that log one.
    void logFailure() const;
    void close();

    /// Sends the message and reads the first line of the reply; `chunkSize` bytes per read.
    [[nodiscard]] std::optional<QJsonObject> request(const QJsonObject& message, qsizetype chunkSize = 8192);
    /// "hello" with the token; true when the host answers "ok" true.
    [[nodiscard]] bool hello(const QString& requestId, const QString& token, const QString& clientId,
                             const QString& role, qsizetype chunkSize = 8192);
    /// "listSessions": the reply's "payload"/"sessions" when it is an array of objects.
    [[nodiscard]] std::optional<QJsonArray> listSessions(const QString& requestId, qsizetype chunkSize = 8192);
    /// "write" of `data` to a session; true when the host answers "ok" true.
    [[nodiscard]] bool write(const QString& requestId, const QString& sessionId, const QString& data,
                             qsizetype chunkSize = 8192);
    /// "detach"; the reply, or its absence, is ignored.
    void detach(const QString& sessionId);

    [[nodiscard]] static QJsonObject message(const QString& id, const QString& type, const QJsonValue& payload);
    [[nodiscard]] static bool isOk(const std::optional<QJsonObject>& reply);

private:
    [[nodiscard]] bool sendAll(const QByteArray& bytes);
    [[nodiscard]] std::optional<QByteArray> readLine(qsizetype chunkSize);

    QString m_path;
    std::chrono::milliseconds m_timeout;
    int m_fd = -1;
    Failure m_failure = Failure::none;
    int m_error = 0;
};
