#pragma once

#include "transcripts/ConversationInfo.h"

#include <QString>

#include <functional>
#include <optional>

class SessionMirror;
namespace ConversationReader {
struct ProjectPathAndName;
}  // namespace ConversationReader

/// What the permission board asks of the session model it serves: the session records, the
/// holds on a session's hooks, the mirror and the permission sound. What it finds of a session's
/// turn it tells with its signals. Main thread only.
class PermissionBoardHost {
public:
    virtual ~PermissionBoardHost() = default;

    // The published sessions (the list itself is the store's).
    /// The first published record of the session.
    [[nodiscard]] virtual std::optional<ConversationReader::ConversationInfo> hookConversation(
        const QString& sessionId) const = 0;
    /// Puts the folder and name `read` gives (read off the main thread) on the session's record and cards.
    virtual void fillProjectDetails(const QString& sessionId, const QString& shownPath,
                                    std::function<ConversationReader::ProjectPathAndName()> read) = 0;

    /// Runs `read` off the main thread and the step it returns on the main thread while the host
    /// lives; meanwhile the session's later hook events wait.
    virtual void runHoldingSession(const QString& sessionId, std::function<std::function<void()>()> read) = 0;

    // Services; either may be absent.
    [[nodiscard]] virtual SessionMirror* mirror() const = 0;
    /// Runs `call` on the mirror after the current main-thread work, when a mirror is set.
    virtual void startMirrorTask(std::function<void(SessionMirror&)> call) = 0;
    /// The mirror syncs the session's published record as it is now, when one is listed.
    void syncListedSessionNow(const QString& sessionId);
    virtual void playPermissionSound(const QString& sessionId) = 0;
};
