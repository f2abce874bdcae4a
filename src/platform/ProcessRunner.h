#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

/// One child process to run: an argument vector (never a shell string) and a time limit.
struct ProcessRequest {
    ProcessRequest(QString program, QStringList arguments = {})
        : program(std::move(program)), arguments(std::move(arguments)) {}

    QString program;
    QStringList arguments;
    std::chrono::milliseconds timeout{2000};
    QByteArray standardInput;
    std::optional<QString> workingDirectory;
    std::optional<QProcessEnvironment> environment;
};

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;

    /// Started, finished in time, and exited normally with status 0.
    [[nodiscard]] bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
};

/// Runs child processes with a time limit, reading their output while they run.
/// Blocks the calling thread: call it from a serial queue or the thread pool, never from the main thread.
namespace ProcessRunner {
[[nodiscard]] ProcessResult run(const ProcessRequest& request);
}
