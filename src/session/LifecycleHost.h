#pragma once

#include "session/MirrorTasks.h"
#include "transcripts/ConversationInfo.h"

#include <QString>

class SessionMirror;
class SessionTerminals;

/// What the turn owners need of the model around them: the mirror, and the terminals the app
/// sets after the model is made. The rest of their state they take as `TurnParts`; their
/// outcomes they announce.
class LifecycleHost : public MirrorTasks {
public:
    /// The mirror for a call that must be made now; null while none is set.
    [[nodiscard]] virtual SessionMirror* mirror() const = 0;
    /// The terminals' side: screens and ttys, asked off the main thread; null while none are set.
    [[nodiscard]] virtual SessionTerminals* sessionTerminals() const = 0;
};
