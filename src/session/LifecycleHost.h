#pragma once

#include "session/MirrorTasks.h"
#include "transcripts/ConversationInfo.h"

#include <QJsonObject>
#include <QString>

class CodexPermissionChecks;
class SessionMirror;
class SessionTerminals;

/// What the lifecycle needs of the model around it: the mirror, the refresh and the hooks'
/// identities. The published list it reads and writes in the store; the cards on show it asks
/// `SessionCardsView` about, and what happens to turns it announces with its signals.
class LifecycleHost : public MirrorTasks {
public:
    /// The mirror for a call that must be made now; null while none is set.
    [[nodiscard]] virtual SessionMirror* mirror() const = 0;
    /// A refresh pass now (`force`) or within the throttle.
    virtual void requestRefresh(bool force) = 0;
    /// An unforced refresh at most once per throttle; calls in between are dropped.
    virtual void throttledRefresh() = 0;

    /// The id the model keys the hook's session by; empty when the payload names none.
    [[nodiscard]] virtual QString hookSessionId(const QJsonObject& payload) const = 0;
    /// The last gathering pass saw the transcript open or the agent running.
    [[nodiscard]] virtual bool isRecentlyActive(const QString& transcript,
                                                ConversationReader::AgentType agent) const = 0;
    /// A refresh pass not held back by the throttle, as a new session needs.
    virtual void refreshPastThrottle() = 0;
    /// The terminals' side: screens and ttys, asked off the main thread; null while none are set.
    [[nodiscard]] virtual SessionTerminals* sessionTerminals() const = 0;
    /// The Codex permission checks; null while none are set.
    [[nodiscard]] virtual CodexPermissionChecks* codexChecks() const = 0;
};
