// Bookkeeping around remote prompts: a resumed run that finished, and the folder a session was
// found working in.
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "terminal/SessionFiles.h"
#include "transcripts/ProjectIdentity.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

using ConversationReader::ConversationInfo;

namespace {

// Treats whitespace as no text and trims the rest: "  /work/app " becomes "/work/app", and "   "
// becomes an empty optional.
std::optional<QString> nonBlank(const std::optional<QString>& text)
{
    const QString trimmed = text.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional(trimmed);
}

}  // namespace

// Closes a resumed run in one of two ways: with a conversation, its turns and session row are
// uploaded; without one, only the session's status is marked done. Both ways end in the same
// notice to the host.
QCoro::Task<> BackendMirror::markInlineRemotePromptCompleted(QString sessionId, std::optional<QString> projectPath,
                                                                std::optional<ConversationInfo> conversation)
{
    const QDateTime at = now();
    // Recorded before the first wait, with the same instant that stamps the completed copy.
    noteInlineRemotePromptCompleted(sessionId, at);
    const std::optional<ConversationInfo> completed =
        conversation ? std::optional(makeCompletedConversationCopy(*conversation, at)) : std::nullopt;
    // The conversation's own folder takes precedence; the caller's path is used only when that one
    // is blank or there is no conversation.
    std::optional<QString> folder = completed ? nonBlank(completed->projectPath) : std::nullopt;
    if (!folder)
        folder = nonBlank(projectPath);
    const QPointer<BackendMirror> alive(this);
    if (completed) {
        const QList<ConversationInfo> turns{*completed};
        co_await syncConversationTurns(turns, false, 0, true);
        if (alive)
            co_await syncSessionImmediately(*completed);
    } else {
        co_await markNoMatchDone(sessionId, false);
        if (alive) {
            LiveStatusUpdate done{.sessionId = sessionId, .state = QStringLiteral("completed")};
            co_await enqueueLiveStatus(std::move(done));
        }
    }
    // The notice comes last, after the uploads have been attempted, and is skipped if the mirror
    // went away meanwhile.
    if (alive)
        notifyRemotePromptCompleted(sessionId, folder);
}

void BackendMirror::notifyRemotePromptCompleted(const QString& sessionId, const std::optional<QString>& folder)
{
    // Queued on the mirror's thread with copies of the arguments. Qt drops the call if the mirror
    // is destroyed before it is delivered.
    QMetaObject::invokeMethod(
        this, [this, sessionId, folder] { d->m_host->remotePromptCompleted(sessionId, folder); },
        Qt::QueuedConnection);
}

void BackendMirror::schedulePersistSessionProjectPath(const QString& sessionId, const std::optional<QString>& path,
                                                         const std::optional<QString>& agentType)
{
    // Lets callers on other threads start the write without waiting. The task is discarded, so its
    // outcome shows only in the log.
    QMetaObject::invokeMethod(
        this, [this, sessionId, path, agentType] { (void)persistSessionProjectPath(sessionId, path, agentType); },
        Qt::QueuedConnection);
}

// Writes a session's working folder to its backend row, but only if the folder exists on disk and
// differs from what was last uploaded.
QCoro::Task<> BackendMirror::persistSessionProjectPath(QString sessionId, std::optional<QString> path,
                                                          std::optional<QString> agentType)
{
    if (!d->m_client)
        co_return;
    const std::optional<QString> folder = SessionFiles::sanitizedSessionProjectPath(path, agentType, false);
    const std::optional<QString> userId = cachedUserId();
    if (!folder || !QFileInfo::exists(*folder) || !userId || userId->isEmpty())
        co_return;
    const std::optional<SessionRow> uploaded = d->m_sessionRows.committed(sessionId);
    // The stored path is cleaned before comparing, so "/work/app/" matches "/work/app" and saves a
    // needless write.
    if (uploaded && uploaded->projectPath && QDir::cleanPath(*uploaded->projectPath) == *folder)
        co_return;
    const ConversationReader::GitInfo git = ConversationReader::gitBranchInfo(*folder);
    QJsonObject patch{{QStringLiteral("project_name"), ConversationReader::projectDisplayName(folder)},
                      {QStringLiteral("project_path"), *folder},
                      {QStringLiteral("is_worktree"), git.isWorktree},
                      {QStringLiteral("updated_at"), now().toUTC().toString(Qt::ISODate)}};
    // An unknown branch or worktree name is left out of the patch, not sent as null.
    if (git.branchName)
        patch.insert(QStringLiteral("branch_name"), *git.branchName);
    if (git.worktreeName)
        patch.insert(QStringLiteral("worktree_name"), *git.worktreeName);
    BackendQuery filters(QStringLiteral("sessions"));
    // Filtered by account as well as session id, so the patch stays within this user's rows.
    filters.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), sessionId);
    const BackendResponse answer = co_await d->m_client->update(filters, patch);
    const QString what = QStringLiteral(" session project path sid=") + sessionId + QStringLiteral(" path=") + *folder;
    // After the wait only locals and the static log function are used, so no guard on the mirror
    // is needed here.
    if (answer.ok())
        realtimeLog(QStringLiteral("persisted") + what);
    else
        realtimeLog(QStringLiteral("failed to persist") + what + QStringLiteral(" error=") + answer.error->description());
}
