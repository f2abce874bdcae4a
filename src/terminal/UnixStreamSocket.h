#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <chrono>

/// A blocking client connection to a local program's Unix stream socket, for the request and
/// reply protocols of desktop apps and editor bridges. The socket must be a socket owned by
/// this user (a token or a prompt goes over it); reads are buffered and every wait is bounded
/// both by the idle time-out and by one deadline for the whole exchange. Closed when it goes.
class UnixStreamSocket {
public:
    /// Linux keeps 108 bytes for the path; the peer programs' own limit is 103.
    static constexpr qsizetype maxPathBytes = 103;

    enum class Status {
        ok,
        pathTooLong,
        notUserSocket,  ///< no socket of this user at the path, or one in a folder others can write
        failed,         ///< a system call failed: see error()
        timedOut,
        closed,         ///< the peer ended the stream
        tooLarge,       ///< a line or frame over the caller's limit
    };

    struct Options {
        std::chrono::milliseconds idleTimeout{2000};
        /// Bounds the whole exchange, however many unrelated messages the peer sends.
        std::chrono::milliseconds overallTimeout{10000};
        /// Also refuse a socket whose folder a group or other users can write.
        bool requirePrivateFolder = false;
    };

    UnixStreamSocket(const QString& path, const Options& options);
    ~UnixStreamSocket();
    Q_DISABLE_COPY_MOVE(UnixStreamSocket)

    /// `ok` once connected, else why the connect failed.
    [[nodiscard]] Status openStatus() const { return m_openStatus; }
    /// The errno of the last `failed` status.
    [[nodiscard]] int error() const { return m_error; }
    /// The system's text for error().
    [[nodiscard]] QString errorText() const;

    [[nodiscard]] Status writeAll(const QByteArray& bytes);
    /// Exactly `count` bytes into `out`.
    [[nodiscard]] Status readExactly(qsizetype count, QByteArray& out);
    /// One line without its line feed; a line longer than `maxBytes` gives `tooLarge`.
    [[nodiscard]] Status readLine(qsizetype maxBytes, QByteArray& line);

    /// Whether `path` is a socket owned by this user (and, when asked, in a folder only its
    /// owner or root owns and no one else can write).
    [[nodiscard]] static bool isUserSocket(const QString& path, bool requirePrivateFolder);

private:
    [[nodiscard]] Status fill();

    int m_fd = -1;
    Status m_openStatus = Status::ok;
    int m_error = 0;
    std::chrono::milliseconds m_idleTimeout;
    QDeadlineTimer m_deadline;
    QByteArray m_buffer;
};

struct timeval;

/// A time-out as the socket options SO_RCVTIMEO and SO_SNDTIMEO take it.
[[nodiscard]] timeval toTimeval(std::chrono::milliseconds timeout);
