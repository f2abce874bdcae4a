// What one device project discovery costs over 500 sessions spread over the sub-folders of 50
// git checkouts, in a temporary home made once.
#include "backend/DeviceProjectDiscovery.h"
#include "platform/Paths.h"
#include "transcripts/Caches.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using ConversationReader::ConversationInfo;

// The product, 500 sessions, is the input size, and the benchmark below expects one row for each
// of the 50 checkouts.
constexpr int kCheckouts = 50;
constexpr int kSessionsPerCheckout = 10;

// Builds the folder tree on disk and keeps it for its own lifetime, since the session list holds
// real paths below m_dir. The roots are redirected before the tree is made.
class Checkouts {
public:
    Checkouts()
    {
        const QString home = m_dir.filePath(QStringLiteral("home"));
        Paths::setRoots({home, m_dir.filePath(QStringLiteral("tmp")), home + QStringLiteral("/.config"),
                         home + QStringLiteral("/.local/share"), m_dir.path()});
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int checkout = 0; checkout < kCheckouts; ++checkout) {
            const QString repo = home + QStringLiteral("/Developer/repo%1").arg(checkout);
            // Each repository is only a .git folder with a HEAD that names a branch; git itself is
            // not run.
            QDir().mkpath(repo + QStringLiteral("/.git"));
            QFile head(repo + QStringLiteral("/.git/HEAD"));
            if (head.open(QIODevice::WriteOnly))
                head.write("ref: refs/heads/main\n");
            for (int i = 0; i < kSessionsPerCheckout; ++i) {
                const QString folder = repo + QStringLiteral("/pkg%1/src").arg(i);
                QDir().mkpath(folder);
                // Every session has the same project name, so only the path tells them apart. Each
                // gets its own minute: checkout 3, session 4 lies 34 minutes back, and the oldest
                // 499. The factor 10 matches kSessionsPerCheckout; with more sessions per
                // checkout, times would repeat.
                m_sessions << ConversationInfo{.projectName = QStringLiteral("src"),
                                               .projectPath = folder,
                                               .sessionId = QStringLiteral("s-%1-%2").arg(checkout).arg(i),
                                               .lastModified = now.addSecs(-60 * (checkout * 10 + i))};
            }
        }
    }

    [[nodiscard]] const QList<ConversationInfo>& sessions() const { return m_sessions; }

private:
    QTemporaryDir m_dir;
    QList<ConversationInfo> m_sessions;
};

void BM_DiscoverFiveHundredSessionsInFiftyCheckouts(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count; the tree is then made once, outside the timed loop.
    static const Checkouts checkouts;
    for (auto _ : state) {
        // Cold every time: the git facts are read again, once per path.
        ConversationReader::resetCachesForTesting();
        const QList<DeviceProjectRow> rows = DeviceProjectDiscovery::collectDeviceProjectRows(
            QStringLiteral("acct"), QStringLiteral("desk"), checkouts.sessions(), false, QDateTime::currentDateTimeUtc());
        // The ten sub-folders of a checkout must fold into one row, so 500 sessions give 50 rows.
        if (rows.size() != kCheckouts)
            state.SkipWithError("one row per checkout expected");
        benchmark::DoNotOptimize(rows);
    }
}

}  // namespace

BENCHMARK(BM_DiscoverFiveHundredSessionsInFiftyCheckouts)->Unit(benchmark::kMillisecond);
