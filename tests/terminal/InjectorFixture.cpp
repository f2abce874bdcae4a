/*
 * Builds the injector once, over the fixture's fakes, and turns its pauses and delayed work into
 * lists. The fakes are shared, so a test can still change them after the injector is built, while
 * the environment has to be ready before.
 */
#include "InjectorFixture.h"

TerminalInputInjector& InjectorTest::injector()
{
    if (!m_injector) {
        TerminalInputInjector::Dependencies deps;
        deps.processes = processTable();
        deps.commands = commands;
        deps.ttys = ttys;
        deps.keyboard = keyboard;
        deps.pasteboard = pasteboard;
        deps.workspace = workspace;
        deps.trust = trust;
        deps.clock = clock;
        deps.environment = environment;
        deps.pause = [this](std::chrono::milliseconds duration) { pauses.append(duration); };
        deps.onMainAfter = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            mainWork.append({delay, std::move(work)});
        };
        deps.isMainThread = [this] { return onMainThread; };
        m_injector = std::make_unique<TerminalInputInjector>(std::move(deps));
    }
    return *m_injector;
}

std::shared_ptr<ProcessTable> InjectorTest::processTable() const
{
    // Steady time is derived from the fake clock, so advancing that clock is what ages the table's
    // cached listing.
    return tree.table([clock = clock] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->now().toMSecsSinceEpoch()));
    });
}

void InjectorTest::addTerminal(pid_t terminal, const QString& name, pid_t shell, int pts)
{
    tree.add(FakeProcess(terminal, name).parent(1));
    tree.add(FakeProcess(shell, QStringLiteral("bash")).parent(terminal).tty(pts).cwd(home.path(QStringLiteral("project"))));
}

void InjectorTest::runMainWork()
{
    // Empties the list first, so work queued by an item waits for the next call and cannot disturb
    // this loop.
    const auto work = std::exchange(mainWork, {});
    for (const auto& [delay, item] : work)
        item();
}

qint64 InjectorTest::totalPauseMs() const
{
    qint64 total = 0;
    for (const auto pause : pauses)
        total += pause.count();
    return total;
}
