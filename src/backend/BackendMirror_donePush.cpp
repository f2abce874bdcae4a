/*
 * Tells the phone that a session has finished. Each upload commit marked for it, unless its
 * project is muted, waits half a second and is then checked again against the committed rows, so a
 * session that has gone on in the meantime sends nothing. A failed push is logged, not retried.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"
#include "transcripts/ProjectIdentity.h"

#include <QCoroTimer>
#include <QPointer>

#include <vector>

namespace {

constexpr std::chrono::milliseconds kDonePushWait{500};

QCoro::Task<> pushDoneIfAlive(QPointer<BackendMirror> uploader, SessionRow row)
{
    if (uploader)
        co_await uploader->pushDone(row.sessionId, row);
}

}  // namespace

QCoro::Task<> BackendMirror::scheduleDonePushes(QList<SessionUploadCommit> commits)
{
    std::vector<QCoro::Task<>> pushes;
    for (const SessionUploadCommit& commit : std::as_const(commits)) {
        if (commit.shouldPushDone && !d->m_mutedProjects.contains(commit.row.projectName.value_or(QString())))
            pushes.push_back(pushDoneIfAlive(this, commit.row));  // each starts at once
    }
    // QCoro tasks start when created, so the waits overlap: three sessions wait about 500 ms
    // together, not 1500. Awaiting them here keeps this task from finishing before the last push.
    for (QCoro::Task<>& push : pushes)
        co_await std::move(push);
}

QCoro::Task<> BackendMirror::pushDone(QString sessionId, SessionRow row)
{
    if (!d->m_client)
        co_return;
    const QPointer<BackendMirror> alive(this);
    co_await QCoro::sleepFor(kDonePushWait);
    if (!alive)
        co_return;
    const QString shortId = sessionId.left(8);
    // Judged after the wait, against what has been committed by then, not by the row as it was
    // when scheduled.
    if (!isDonePushCurrent(sessionId, row)) {
        Log::console(lcBackend, "Vestibrook", QStringLiteral("pushDone skipped stale sid=") + shortId);
        co_return;
    }
    // A push names its account; one without it would reach nobody's phone.
    const QString userId = mirrorUserId().value_or(QString());
    if (userId.isEmpty())
        co_return;
    const QJsonObject body{
        {QStringLiteral("session_id"), sessionId},
        {QStringLiteral("user_id"), userId},
        {QStringLiteral("device_id"), d->m_environment.deviceId},
        {QStringLiteral("type"), QStringLiteral("done")},
        {QStringLiteral("project_name"), ConversationReader::preferredProjectDisplayName(row.projectName, row.projectPath)},
        {QStringLiteral("agent_type"), row.agentType},
        {QStringLiteral("user_message"), row.lastUserMessage.value_or(QString())},
        {QStringLiteral("assistant_message"), row.lastAssistantMessage.value_or(QString())},
        {QStringLiteral("character_style"), d->m_characterStyle},
    };
    const BackendResponse answer = co_await d->m_client->invoke(QStringLiteral("push-notification"), body);
    if (alive && answer.error)
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("pushDone failed: project=%1 agent=%2 sid=%3 err=%4")
                         .arg(row.projectName.value_or(QStringLiteral("?")), row.agentType, shortId,
                              answer.error->description()));
}

bool BackendMirror::isDonePushCurrent(const QString& sessionId, const SessionRow& row)
{
    if (!isLiveActivityCandidateRow(row, now()))
        return false;
    // Ties the push to one particular finish: a session that has completed again with other
    // content still reads completed, but a different signature makes this push stale.
    const QString signature = doneSignature(row);
    const std::optional<SessionRow> committed = d->m_sessionRows.committed(sessionId);
    if (!committed || committed->state != QLatin1String("completed") || doneSignature(*committed) != signature)
        return false;
    // The finish must also have been decided on under this same signature.
    return d->m_donePushes.isDecided(sessionId, signature);
}
