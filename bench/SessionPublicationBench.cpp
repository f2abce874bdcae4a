// What the main-thread half of a refresh pass costs the session model: folding the scan by
// session id, writing the changed records in place, appending and removing sessions, and the
// row-level updates of the published list model. Sessions are spread over 50 projects; every
// pass alternates between two scans that differ in 5 % of the sessions, one new and one gone.
// Each snapshot is gathered beforehand with probes that answer at once, as warm caches do, so
// that the figure is the merge alone. A hook event's edit of one published record is timed apart.
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "session/IslandViewModel.h"
#include "session/RefreshCoordinator.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionStore.h"
#include "support/IslandModelServices.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ConversationReader::SubAgentInfo;

constexpr int kProjects = 50;

ConversationInfo session(int number, const QDateTime& now)
{
    const QString project = QStringLiteral("project-%1").arg(number % kProjects);
    const QString id = QStringLiteral("0198a3c2-%1-7000-8000-00000000abcd").arg(number, 4, 10, QLatin1Char('0'));
    return {
        .projectName = project,
        .projectPath = QStringLiteral("/home/dev/src/") + project,
        .lastUserMessage = QStringLiteral("Refactor the parser so that tails are decoded leniently, then run the tests"),
        .lastAssistantMessage = QStringLiteral("Done: the window now starts after its first line feed. ").repeated(4),
        .sessionFile = QStringLiteral("/home/dev/.claude/projects/-home-dev-src-") + project + u'/' + id +
                       QStringLiteral(".jsonl"),
        .sessionId = id,
        .lastModified = now.addSecs(-number * 7),
        .branchName = QStringLiteral("feature/lenient-tails"),
        .state = number % 5 == 0 ? SessionState::active : SessionState::completed,
        .agentType = number % 3 == 0 ? AgentType::codex : AgentType::claude,
        .lastToolUse = QStringLiteral("Bash"),
        .subagentCount = 2,
        .lastMsgType = QStringLiteral("done"),
        .lastUserMessageTime = now.addSecs(-number * 7 - 30),
        .claudeSubAgents = {SubAgentInfo{.agentType = QStringLiteral("explore"), .createdAt = now},
                            SubAgentInfo{.agentType = QStringLiteral("plan"), .createdAt = now}},
        .inputTokens = 120'000,
        .outputTokens = 8'000,
        .cacheReadTokens = 900'000,
        .modelName = QStringLiteral("claude-sonnet-4-5-20250929"),
        .contextWindowSize = 200'000,
    };
}

// Sessions 0..count-1, and the same with every 20th answer changed, the last one gone and one new.
std::pair<QList<ConversationInfo>, QList<ConversationInfo>> twoScans(int count)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<ConversationInfo> first;
    for (int i = 0; i < count; ++i)
        first << session(i, now);
    QList<ConversationInfo> second = first;
    for (int i = 0; i < count; i += 20)
        second[i].lastAssistantMessage = QStringLiteral("Changed in this pass.");
    second.removeLast();
    second << session(count, now);
    return {first, second};
}

// What the disk and the process table would say of a quiet machine: finished turns, closed files.
RefreshSnapshot gathered(const QList<ConversationInfo>& scan, const QList<ConversationInfo>& published)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const RefreshProbes warm{
        .claudeTail = [](const ConversationInfo&) { return ClaudeTailFacts{.stopConfirmed = true}; },
        .codexMeta = [](const QString&) { return ConversationReader::CodexSessionMeta{}; },
        .fileDate = [now](const QString&) -> std::optional<QDateTime> { return now.addSecs(-60); },
        .openCodexTranscripts = [](const QDateTime&) { return QSet<QString>(); },
        .agentRecentlyRunning = [](const QString&) { return false; },
        .processes = [] { return std::shared_ptr<const ProcessSnapshot>(); },
    };
    return gatherRefreshSnapshot(scan, published, warm, now);
}

void BM_PublicationPass(benchmark::State& state)
{
    QTemporaryDir root;
    Paths::setRoots({root.path(), root.path(), root.path(), root.path()});
    IslandModelServices services;
    IslandViewModel model(AccessibilityTrust::system(), TtyDevice::system(), Workspace::connectToDisplay({}),
                          Clock::system(), SessionSources{
        .recentConversations = [] { return QList<ConversationInfo>(); },
        .projectHistory = [](int, const QDateTime&) { return ConversationReader::ProjectHistory(); },
        .conversationsSince = [](const QDateTime&, int) { return QList<ConversationInfo>(); },
        .deviceProjects = [](const QList<ConversationInfo>&) { return QList<LocalDeviceProjectInfo>(); },
    }, services.provider, services.player);
    const auto [first, second] = twoScans(int(state.range(0)));
    const RefreshSnapshot firstSnapshot = gathered(first, second);
    const RefreshSnapshot secondSnapshot = gathered(second, first);
    model.refreshCoordinator().applyResults(firstSnapshot);
    bool flip = false;
    for (auto _ : state) {
        model.refreshCoordinator().applyResults(flip ? firstSnapshot : secondSnapshot);
        flip = !flip;
    }
    benchmark::DoNotOptimize(model.sessionStore().published().size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    Paths::resetRoots();
}

BENCHMARK(BM_PublicationPass)->Arg(20)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    // The model's background steps post to the main loop; it needs an application object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// What a hook event's edit of one session's record costs with many sessions listed.
void BM_EditOnePublishedRecord(benchmark::State& state)
{
    QTemporaryDir root;
    Paths::setRoots({root.path(), root.path(), root.path(), root.path()});
    IslandModelServices services;
    IslandViewModel model(AccessibilityTrust::system(), TtyDevice::system(), Workspace::connectToDisplay({}),
                          Clock::system(), SessionSources::standard(Clock::system()), services.provider,
                          services.player);
    const QList<ConversationInfo> sessions = twoScans(int(state.range(0))).first;
    model.sessionStore().setPublished(sessions);
    const QString id = sessions.at(sessions.size() / 2).sessionId;
    bool flip = false;
    for (auto _ : state) {
        model.sessionStore().editPublished(id, [&](ConversationInfo& c) {
            c.lastToolUse = flip ? QStringLiteral("Bash make") : QStringLiteral("Read notes.md");
        });
        flip = !flip;
    }
    state.SetItemsProcessed(state.iterations());
    Paths::resetRoots();
}

BENCHMARK(BM_EditOnePublishedRecord)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
