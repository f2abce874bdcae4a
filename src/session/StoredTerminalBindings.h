#pragma once

#include "session/SessionTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;

/// The terminal bindings as they are kept across restarts: one compact JSON list in the
/// defaults, rewritten a second after a burst of changes, and read back with the bindings whose
/// agent has gone left out. Main thread only.
class StoredTerminalBindings : public QObject {
    Q_OBJECT

public:
    /// The bindings worth keeping as they stand when the list is written.
    using KeptBindings = std::function<QList<TerminalSessionInfo>(const QDateTime& now)>;

    StoredTerminalBindings(std::shared_ptr<Clock> clock, KeptBindings kept, QObject* parent = nullptr);
    ~StoredTerminalBindings() override;

    /// Compact JSON array; "lastSeen" in seconds since 2001-01-01 UTC, absent fields left out.
    [[nodiscard]] static QByteArray encode(const QList<TerminalSessionInfo>& bindings);
    /// Absent when the data is not such an array or any element lacks a required key or has a
    /// value of the wrong type: a damaged list is dropped whole. An unknown agent name gives none.
    [[nodiscard]] static std::optional<QList<TerminalSessionInfo>> decode(const QByteArray& data);
    /// The current bindings of a decoded list by session id; a later entry replaces an earlier one.
    [[nodiscard]] static QHash<QString, TerminalSessionInfo> currentById(const QList<TerminalSessionInfo>& bindings,
                                                                         const QDateTime& now);

    /// The bindings changed: the list is rewritten once the burst is over.
    void scheduleWrite();
    /// Reads the stored list back and probes its agents off the main thread; `restored` follows
    /// with the bindings whose agent still runs.
    void restore();

signals:
    void restored(const QList<TerminalSessionInfo>& alive);

private:
    std::shared_ptr<Clock> m_clock;
    KeptBindings m_kept;
    std::unique_ptr<ClockTimer> m_write;
};
