#pragma once

#include "platform/ProcessRunner.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

/// A tmux server private to one test: its TMUX_TMPDIR and its socket lie in a temporary
/// folder, so no test ever sees the user's own servers. Killed with the object.
class TmuxServer {
public:
    struct Pane {
        QString id;
        QString tty;
        pid_t pid = 0;
    };

    TmuxServer();
    ~TmuxServer();
    Q_DISABLE_COPY_MOVE(TmuxServer)

    /// The folder to give as TMUX_TMPDIR.
    [[nodiscard]] QString tmuxTmpDir() const { return m_dir.path(); }
    /// The environment of the test process with TMUX_TMPDIR pointing at the private folder.
    [[nodiscard]] QProcessEnvironment environment() const;
    [[nodiscard]] QString socketPath() const;

    /// A new session of `columns` x `rows` whose one pane runs `command` (an argument vector).
    [[nodiscard]] std::optional<Pane> newSession(const QStringList& command, int columns = 120, int rows = 40,
                                                 const QStringList& environment = {});
    /// Runs tmux with the server's socket.
    ProcessResult tmux(const QStringList& arguments) const;
    [[nodiscard]] QString capture(const QString& paneId) const;
    /// Polls the pane's screen until `condition` holds or `timeout` passes; the last screen read.
    QString waitForScreen(const QString& paneId, const std::function<bool(const QString&)>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    QTemporaryDir m_dir;
    int m_sessions = 0;
};
