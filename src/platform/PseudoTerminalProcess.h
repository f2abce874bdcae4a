#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <variant>

/// A child whose standard input, output and error are a fresh pseudo-terminal of its own (it
/// believes it runs in a terminal nobody sees), read and written through the master side.
/// Every wait is bounded by the caller's deadline. Destroying it closes the master side and
/// ends the child's process group when it still runs. Blocking: never on the main thread.
class PseudoTerminalProcess {
public:
    struct Launch {
        QString program;  ///< an absolute path: nothing is looked up on PATH
        QStringList arguments{};
        std::optional<QString> workingDirectory{};
        QProcessEnvironment environment{};  ///< exactly the child's environment
    };
    enum class ReadStatus { data, ended, timedOut };
    /// What one whole run came to.
    struct Run {
        std::optional<QString> launchError{};
        int exitStatus = 0;
        QByteArray output{};
        bool timedOut = false;  ///< still running at its limit, and ended for that
    };

    /// The running child, or why no child runs ("openpty failed: ...", "fork failed: ...").
    [[nodiscard]] static std::variant<std::unique_ptr<PseudoTerminalProcess>, QString> start(const Launch& launch);

    /// Runs a child until nothing holds its terminal any more, handing every read to `onOutput`;
    /// one still running at `limit` is ended (its last output still read). `started` and
    /// `ending` run on this thread while the master side is open.
    [[nodiscard]] static Run run(const Launch& launch, std::chrono::milliseconds limit,
                                 const std::function<void(const PseudoTerminalProcess&)>& started,
                                 const std::function<void(const QByteArray&)>& onOutput,
                                 const std::function<void()>& ending);

    ~PseudoTerminalProcess();
    Q_DISABLE_COPY_MOVE(PseudoTerminalProcess)

    [[nodiscard]] pid_t processId() const { return m_pid; }
    [[nodiscard]] int masterFd() const { return m_master; }
    /// The slave device ("/dev/pts/N"); empty when the system could not name it.
    [[nodiscard]] const QString& slaveName() const { return m_slaveName; }

    /// Appends what the child wrote to `out`: `data` once some arrived, `ended` once nothing
    /// holds the terminal any more, `timedOut` at the deadline.
    [[nodiscard]] ReadStatus read(QByteArray& out, const QDeadlineTimer& deadline);
    /// Ends the child's process group: SIGTERM (SIGKILL with `force`).
    void terminate(bool force = false);
    /// The exit status once the child has exited (128 + the signal for one a signal ended);
    /// none at the deadline.
    [[nodiscard]] std::optional<int> waitForExit(const QDeadlineTimer& deadline);

private:
    PseudoTerminalProcess(pid_t pid, int master, QString slaveName);

    pid_t m_pid;
    int m_master;
    QString m_slaveName;
    std::optional<int> m_exitStatus;
};
