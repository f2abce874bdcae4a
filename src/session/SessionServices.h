#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationReader.h"

#include <QDateTime>
#include <QList>

#include <functional>
#include <memory>

class Clock;

/// What the session model asks of the backend mirror; the uploader answers it.
class SessionMirror {
public:
    virtual ~SessionMirror() = default;
    /// Uploads sessions of the last two days as older sessions; runs on by itself, not awaited.
    virtual void backfillSessionHistory(const QList<ConversationReader::ConversationInfo>& conversations) = 0;
};

/// What the session model asks of the Codex permission checks.
class CodexPermissionChecks {
public:
    virtual ~CodexPermissionChecks() = default;
    /// A partly resolved Codex card young enough, and not ruled out by its screen, to stay a while.
    [[nodiscard]] virtual bool shouldKeepCodexPermissionInGrace(const PermissionInfo& permission) = 0;
};

/// Where the model reads sessions and projects from. Every reader runs off the main thread;
/// tests hand in their own.
struct SessionSources {
    /// The sessions of one refresh pass.
    std::function<QList<ConversationReader::ConversationInfo>()> recentConversations;
    /// The newest sessions of each project since a time, and how many each had.
    std::function<ConversationReader::ProjectHistory(int perProjectLimit, const QDateTime& since)> projectHistory;
    /// The newest sessions since a time, at most `limit`.
    std::function<QList<ConversationReader::ConversationInfo>(const QDateTime& since, int limit)> conversationsSince;
    /// The project folders of these sessions and those found on disk.
    std::function<QList<LocalDeviceProjectInfo>(const QList<ConversationReader::ConversationInfo>&)> deviceProjects;

    /// The agents' files, through the transcript readers.
    [[nodiscard]] static SessionSources standard(const std::shared_ptr<Clock>& clock);
};
