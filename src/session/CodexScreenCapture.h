#pragma once

#include "terminal/TerminalScreenReader.h"

#include <QString>

#include <optional>

/// A Codex session whose screen a look reads, fixed when the look is asked for.
struct CodexScanTarget {
    QString sessionId;
    QString sessionFile;
    std::optional<QString> projectPath;
    std::optional<QString> tty;  ///< as the model knew it; looked up when absent
};

/// A screen captured for a Codex session, and the terminal it came from.
struct CodexScreenCapture {
    QString tty;
    TerminalScreenReader::Snapshot snapshot;
};
