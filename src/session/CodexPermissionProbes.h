#pragma once

#include "session/TranscriptReads.h"
#include "terminal/TerminalScreenReader.h"

#include <QString>

#include <functional>
#include <optional>

class TerminalInputInjector;

/// The slow reads of the Codex permission detection; each runs off the main thread and tests
/// hand in their own.
struct CodexPermissionProbes {
    /// A fresh capture of the tty's visible screen, never an older one the injector kept.
    std::function<std::optional<TerminalScreenReader::Snapshot>(const QString& tty)> captureVisibleScreen;
    /// The terminal of the session's Codex process; a process merely running in `cwd` counts
    /// only with `allowCwdFallback`.
    std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& cwd,
                                         const std::optional<QString>& rolloutPath, bool allowCwdFallback)>
        findCodexTTY;
    /// The rollout as a file-activity pass reads it (with a process listing at most 0.75 s old
    /// while it holds an unanswered request).
    std::function<CodexRolloutRead(const QString& path)> readRollout;

    /// The injector's captures, /proc and the rollout files.
    [[nodiscard]] static CodexPermissionProbes standard(TerminalInputInjector& injector);
};
