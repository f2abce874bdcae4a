#pragma once

#include "session/ScreenScanTypes.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

/// The background step of an interactive scan pass: finds each target's terminal, captures and
/// parses its screen, sweeps the running agent terminals, and sets apart the Codex screens the
/// permission checks should see. Shares nothing with the main thread; the outcome is values.
namespace TuiScanPass {

/// Characters of screen text kept, from its end.
inline constexpr qsizetype keptScreenCharacters = 12000;

/// What the background step of a pass hands to the main thread.
struct Outcome {
    QHash<QString, CodexScreenRecord> codexBashCandidates;
    QHash<QString, TerminalBinding> bindings;
    QList<TuiStateUpdate> updates;
    QDateTime scanTime;
};

[[nodiscard]] Outcome run(const QDateTime& scanTime, const QList<TuiScanTarget>& targets, bool sweep,
                          bool hasUploader, const ScreenScanProbes& probes);

}  // namespace TuiScanPass
