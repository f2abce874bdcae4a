#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

/// What the first-run scan found: transcript files per agent, those touched in the last ten
/// minutes, and the folders they belong to.
struct OnboardingScanSummary {
    qint64 claudeCount = 0;
    qint64 codexCount = 0;
    qint64 geminiCount = 0;
    qint64 claudeActiveCount = 0;
    qint64 codexActiveCount = 0;
    qint64 geminiActiveCount = 0;
    qint64 activeCount = 0;
    qint64 projectCount = 0;
    qint64 totalCount = 0;

    bool operator==(const OnboardingScanSummary&) const = default;
};

/// Counts the agents' session files under a home folder by name and modification time only;
/// no file is opened. Symbolic links below the three roots are not followed, and the walk
/// stops after `maxEntries` entries so a pathological tree cannot stall it.
namespace OnboardingScan {

constexpr std::chrono::seconds activeWindow{600};
constexpr int maxEntries = 200000;
constexpr int maxCodexDepth = 8;

/// Blocks until done; safe on any thread.
[[nodiscard]] OnboardingScanSummary scanLocalSessions(const QString& home, const QDateTime& now);

}  // namespace OnboardingScan
