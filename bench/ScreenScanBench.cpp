// What reading agents' screens costs: parsing one 320-line screen (a long coloured transcript
// with a model picker at its foot, and one without any menu), and the background step of one
// interactive scan pass over 16 terminals whose captures are served from memory.
#include "session/TuiScanPass.h"
#include "terminal/TuiScreenParser.h"

#include <benchmark/benchmark.h>

namespace {

const QString esc = QStringLiteral("\x1b");

/// `rows` lines of coloured transcript, most of them near 120 columns wide.
QString transcriptRows(int rows)
{
    QStringList lines;
    for (int row = 0; row < rows; ++row) {
        lines.append(esc + QStringLiteral("[2m● ") + esc + QStringLiteral("[0mRead src/module_%1.cpp · ").arg(row)
                     + QStringLiteral("const value = compute(row, column); ").repeated(2) + QStringLiteral("(%1 lines)").arg(row * 7));
    }
    return lines.join(u'\n');
}

QString pickerScreen()
{
    return transcriptRows(308)
        + QStringLiteral("\n❯ /model\n  Select model\n  Your pick is the default for new sessions.\n"
                         "  ❯ 1. Default (recommended) ✔  Use the default model · $4/$20 per Mtok\n"
                         "    2. Opus                     For complex work and everyday tasks\n"
                         "    3. Sonnet                   Most efficient for simpler tasks\n"
                         "    4. Haiku                    Fastest for quick answers\n"
                         "  ◐ Medium effort (default) ←/→ to adjust\n"
                         "  ↑/↓ to navigate · s to use this session only · enter to save · esc to cancel\n");
}

void BM_ParsePickerScreen320Lines(benchmark::State& state)
{
    const QString screen = pickerScreen();
    for (auto _ : state)
        benchmark::DoNotOptimize(TuiScreenParser::parseInteractiveTuiScreen(screen, QStringLiteral("Claude")));
}
BENCHMARK(BM_ParsePickerScreen320Lines)->Unit(benchmark::kMicrosecond);

void BM_ParseIdleScreen320Lines(benchmark::State& state)
{
    const QString screen = transcriptRows(318) + QStringLiteral("\n❯ \n  ? for shortcuts");
    for (auto _ : state)
        benchmark::DoNotOptimize(TuiScreenParser::parseInteractiveTuiScreen(screen, QStringLiteral("Claude")));
}
BENCHMARK(BM_ParseIdleScreen320Lines)->Unit(benchmark::kMicrosecond);

/// 16 terminals of 120x40, every other one showing the picker; the sweep visits them all again.
void BM_ScanPass16Terminals(benchmark::State& state)
{
    const QString picker = transcriptRows(31) + QStringLiteral("\n❯ /model\nSelect model\n❯ 1. Opus\n2. Sonnet\nEnter to confirm");
    const QString idle = transcriptRows(38) + QStringLiteral("\n❯ ");
    QHash<QString, QString> screens;
    QList<TuiScanTarget> targets;
    QList<SweptTerminal> swept;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 16; ++i) {
        const QString tty = QStringLiteral("/dev/pts/%1").arg(i);
        screens.insert(tty, i % 2 ? idle : picker);
        targets.append(TuiScanTarget{QStringLiteral("session-%1").arg(i), QStringLiteral("/work/p%1").arg(i),
                                     QStringLiteral("Claude"), std::nullopt, tty, now.addSecs(-i)});
        swept.append(SweptTerminal{tty, QStringLiteral("claude"), QStringLiteral("/work/p%1").arg(i)});
    }
    ScreenScanProbes probes;
    probes.captureVisibleScreen = [&](const QString& tty, double) {
        return std::optional(TerminalScreenReader::Snapshot{now, screens.value(tty)});
    };
    probes.runningAgentTerminals = [&] { return swept; };
    for (auto _ : state)
        benchmark::DoNotOptimize(TuiScanPass::run(now, targets, true, true, probes));
}
BENCHMARK(BM_ScanPass16Terminals)->Unit(benchmark::kMicrosecond);

}  // namespace
