/*
 * Ends a phone command's job at most once, by its own result or by a kill, and keeps the table
 * that finds a job by its command id.
 */
#include "backend/RemoteJob.h"

#include <algorithm>

void RemoteJob::kill()
{
    if (m_finished)
        return;
    // Set before stopWork, so that a flow woken by the stopping already sees that it may not go
    // on.
    m_killed = true;
    stopWork();
    emitKilled();
    emit finished();
}

bool RemoteJob::markFinished()
{
    return !std::exchange(m_finished, true);
}

void RemoteJobs::track(const QString& commandId, RemoteJob* job)
{
    m_jobs.insert(commandId, job);
    QObject::connect(job, &RemoteJob::finished, job, [this, commandId, job] {
        // A newer job filed under the same id must not be dropped when the older one ends.
        if (m_jobs.value(commandId) == job)
            m_jobs.remove(commandId);
    });
}

bool RemoteJobs::kill(const QString& commandId)
{
    const QPointer<RemoteJob> job = m_jobs.take(commandId);
    if (!job)
        return false;
    job->kill();
    return true;
}

qsizetype RemoteJobs::runningCount() const
{
    return std::count_if(m_jobs.cbegin(), m_jobs.cend(), [](const QPointer<RemoteJob>& job) { return bool(job); });
}
