/*
 * Turns a tty name into the text its terminal shows, asking the application that owns the tty and,
 * when the caller accepts it, answering from a timed cache. The normalised path is used for the
 * terminal check, the cache key and the ownership lookup alike, so different spellings that
 * normalise to the same path share one entry. The capture runs on the calling thread, and its
 * result, good or failed, then updates the cache.
 */
#include "terminal/TerminalScreenReader.h"

#include "terminal/SupersetPanes.h"
#include "terminal/TerminalAppTargets.h"
#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TtyOwnership.h"

#include "platform/Clock.h"
#include "platform/TtyDevice.h"

using namespace TerminalInjectorSupport;

namespace {

constexpr int cacheLimit = 128;
constexpr qint64 pruneAgeMs = 30'000;

}  // namespace

TerminalScreenReader::TerminalScreenReader(TtyDevice& ttys, Clock& clock, TtyOwnership& ownership,
                                           TerminalAppTargets& apps, SupersetPanes& superset,
                                           std::function<bool()> isMainThread)
    : m_ttys(ttys),
      m_clock(clock),
      m_ownership(ownership),
      m_apps(apps),
      m_superset(superset),
      m_isMainThread(std::move(isMainThread))
{
}

std::optional<TerminalScreenReader::Snapshot> TerminalScreenReader::captureVisibleScreen(const QString& tty,
                                                                                         double maxAge)
{
    // Checked before the cache, so the main thread gets none even when a recent answer is stored.
    if (m_isMainThread())
        return std::nullopt;
    const QString path = normalizedTTY(tty);
    if (!m_ttys.isUserTerminal(path))
        return std::nullopt;
    if (maxAge > 0) {
        const auto cached = m_cache.entry(path);
        // With maxAge 0.5 the limit is 500 ms, and an entry exactly 500 ms old is still accepted.
        if (cached && cached->first.msecsTo(m_clock.now()) <= qint64(maxAge * 1000))
            return Snapshot{cached->first, cached->second};
    }
    const std::optional<QString> text = captureByOwner(path);
    // Read after the capture returns, so the time a slow capture takes does not count towards the
    // age.
    const QDateTime now = m_clock.now();
    if (maxAge > 0)
        store(text, path, now);
    if (!text)
        return std::nullopt;
    return Snapshot{now, *text};
}

std::optional<QString> TerminalScreenReader::captureByOwner(const QString& tty)
{
    const auto owner = m_ownership.ownerApplication(tty);
    if (!owner)
        return std::nullopt;
    if (owner->mentions(QStringLiteral("superset")))
        return m_superset.captureScreen(tty);
    return m_apps.captureScreen(*owner, tty);
}

void TerminalScreenReader::store(const std::optional<QString>& text, const QString& tty, const QDateTime& capturedAt)
{
    // A failed capture drops the older entry; otherwise a later reader within its maxAge would get
    // text the terminal could no longer confirm.
    if (text)
        m_cache.store(tty, capturedAt, *text);
    else
        m_cache.remove(tty);
    // An entry captured exactly 30 s ago stays.
    m_cache.prune(cacheLimit, m_clock.now(), pruneAgeMs);
}
