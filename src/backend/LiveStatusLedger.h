#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

/// What the live-status writes last stored per session: the status the backend accepted (for the
/// throttle and the question hold) and the newest screen capture written. Main thread only: the
/// writes run through the session sequencer and the screen scan, both on the main thread.
class LiveStatusLedger {
public:
    struct Record {
        QDateTime time;
        QString state;
        std::optional<QString> tool;
        std::optional<QString> toolInput;
    };

    /// The session's last accepted status; null without one.
    [[nodiscard]] const Record* last(const QString& sessionId) const;
    /// Stores the status unless a later write that finished first stored a newer one.
    void record(const QString& sessionId, const Record& record);
    /// The capture time stored before, when `stateTime` is older than it; else stores `stateTime`.
    [[nodiscard]] std::optional<QDateTime> recordCapture(const QString& sessionId, const QDateTime& stateTime);

    /// The sessions with a status or a capture stored.
    [[nodiscard]] QSet<QString> sessionIds() const;
    void forget(const QString& sessionId);
    void clear();

private:
    QHash<QString, Record> m_lastStatus;
    QHash<QString, QDateTime> m_lastCaptureAt;
};
