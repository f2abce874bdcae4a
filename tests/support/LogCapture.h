#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

/// Collects the console lines written while it lives (from any thread).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    Q_DISABLE_COPY_MOVE(LogCapture)

    [[nodiscard]] QStringList lines() const;
    /// Whether some line contains `text`.
    [[nodiscard]] bool contains(const QString& text) const;

private:
    friend void captureMessage(QtMsgType, const QMessageLogContext&, const QString&);
    mutable std::mutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};
