#pragma once

#include "terminal/TimedCache.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class Clock;
class SupersetPanes;
class TerminalAppTargets;
class TtyDevice;
class TtyOwnership;

/// Reading what a terminal shows: asked of the program that owns the tty, through its own
/// control interface (tmux, kitty, WezTerm, the Superset host, or the scripting of macOS
/// terminals). Recent answers are kept under their own lock for readers that accept them.
class TerminalScreenReader final {
public:
    /// Visible text of the terminal showing a tty, and when it was read.
    struct Snapshot {
        QDateTime capturedAt;
        QString text;
        bool operator==(const Snapshot&) const = default;
    };

    TerminalScreenReader(TtyDevice& ttys, Clock& clock, TtyOwnership& ownership, TerminalAppTargets& apps,
                         SupersetPanes& superset, std::function<bool()> isMainThread);

    /// The terminal's visible text; none on the main thread. A `maxAge` above 0 accepts and
    /// stores a cached answer of at most that many seconds.
    [[nodiscard]] std::optional<Snapshot> captureVisibleScreen(const QString& tty, double maxAge);

private:
    [[nodiscard]] std::optional<QString> captureByOwner(const QString& tty);
    void store(const std::optional<QString>& text, const QString& tty, const QDateTime& capturedAt);

    TtyDevice& m_ttys;
    Clock& m_clock;
    TtyOwnership& m_ownership;
    TerminalAppTargets& m_apps;
    SupersetPanes& m_superset;
    const std::function<bool()> m_isMainThread;
    TimedCache<QString> m_cache;
};
