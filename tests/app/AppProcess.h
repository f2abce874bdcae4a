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
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    [[nodiscard]] qint64 pid() const { return m_process.processId(); }

    /// Every line printed so far, standard output and error together.
    QStringList lines();
    bool waitForLineContaining(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitForExit(std::chrono::milliseconds timeout);
    [[nodiscard]] int exitCode() const { return m_process.exitCode(); }
    void killHard();

private:
    QProcess m_process;
    QByteArray m_output;
};
