#pragma once

#include "session/CodexPermissionProbes.h"

#include <memory>

class Clock;
class PermissionBoard;
class SessionLifecycle;
class SessionRefresh;
class SessionStore;
class TerminalBindings;

/// What the Codex permission detection and the owners of its parts work over, built once where
/// the detection is built: the published list and its notes, the cards, the terminals, the turns,
/// the refresh passes, the slow reads and the clock.
struct CodexDetectionParts {
    SessionStore& store;
    PermissionBoard& board;
    TerminalBindings& bindings;
    SessionLifecycle& lifecycle;
    SessionRefresh& refresh;
    CodexPermissionProbes probes;
    std::shared_ptr<Clock> clock;
};
