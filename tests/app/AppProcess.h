#pragma once

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

class TempHome;

/// The app binary started over `home`: its home, temporary and XDG folders all inside it,
/// and nothing of the test's own environment but what `environment` adds. Stopped with the object.
class AppProcess {
public:
    explicit AppProcess(const TempHome& home, const QHash<QString, QString>& environment = {});
    ~AppProcess();
    Q_DISABLE_COPY_MOVE(AppProcess)

    /// The app's runtime folder ($XDG_RUNTIME_DIR) over `home`, made ready, with the test's own
    /// paths pointed at it; files the app should find at start can be written there first.
    static QString prepareRuntimeFolder(const TempHome& home);

    [[nodiscard]] qint64 pid() const { return m_process.processId(); }
    [[nodiscard]] bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    /// Every line printed so far, standard output and error together.
    QStringList lines();
    bool waitForLineContaining(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitForExit(std::chrono::milliseconds timeout);
    [[nodiscard]] int exitCode() const { return m_process.exitCode(); }
    /// A crash (a signal, a sanitizer's abort) rather than an exit.
    [[nodiscard]] bool crashed() const { return m_process.exitStatus() == QProcess::CrashExit; }
    /// Asks the app to quit, as the session manager does at log-out (SIGTERM).
    void terminate() { m_process.terminate(); }
    void killHard();

private:
    QProcess m_process;
    QByteArray m_output;
};
