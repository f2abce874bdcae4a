#pragma once

#include <QProcess>
#include <QString>

/// A private X server for one test: Xvfb on a display number it picks itself (-displayfd),
/// listening on no TCP port, stopped with the object.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    Q_DISABLE_COPY_MOVE(XvfbServer)

    [[nodiscard]] static bool isInstalled();
    /// Starts the server; false when it did not come up within a few seconds.
    bool start(const QString& screenSize = QStringLiteral("320x240x24"));
    /// ":N" once started.
    [[nodiscard]] const QString& display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};
