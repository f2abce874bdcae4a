#pragma once

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPromise>

#include <optional>

/// A long flow of a phone command run as one object: parented to its owner, observable through
/// `finished` and `future()`, and killable. A killed job's flow stops at its next await and
/// writes nothing more. A job deletes itself once finished.
class RemoteJob : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    /// Ends the job at once: `finished` is emitted now, the flow stops at its next await.
    void kill();
    [[nodiscard]] bool isKilled() const { return m_killed; }
    [[nodiscard]] bool isFinished() const { return m_finished; }

signals:
    void finished();

protected:
    /// Stops what the flow waits for (a child process, say) when the job is killed.
    virtual void stopWork() {}
    /// Whether the flow may go on after an await: false once the job is killed.
    [[nodiscard]] bool goesOn() const { return !m_killed; }
    /// Marks the job finished, once; true the first time.
    bool markFinished();

private:
    virtual void emitKilled() = 0;

    bool m_killed = false;
    bool m_finished = false;
};

/// A job whose flow ends in a `Result`; a killed job's result is none.
template <typename Result>
class RemoteJobOf : public RemoteJob {
public:
    explicit RemoteJobOf(QObject* parent) : RemoteJob(parent) { m_promise.start(); }
    ~RemoteJobOf() override
    {
        if (markFinished())
            publish(std::nullopt);
    }

    /// Ready when the job finished or was killed; a coroutine awaiting it resumes from the
    /// event loop, after the job may be gone.
    [[nodiscard]] QFuture<std::optional<Result>> future() { return m_promise.future(); }

protected:
    /// Ends the flow with `result`, unless the job ended already.
    void emitResult(Result result)
    {
        if (!markFinished())
            return;
        publish(std::move(result));
        deleteLater();
        emit finished();
    }

private:
    void emitKilled() final
    {
        if (!markFinished())
            return;
        publish(std::nullopt);
        deleteLater();
    }
    void publish(std::optional<Result> result)
    {
        m_promise.addResult(std::move(result));
        m_promise.finish();
    }

    QPromise<std::optional<Result>> m_promise;
};

/// The jobs running for phone commands, by command id, so that a cancelled command's job can be
/// killed. Main thread.
class RemoteJobs {
public:
    /// Files `job` under `commandId` until it finishes.
    void track(const QString& commandId, RemoteJob* job);
    /// Kills the job of `commandId`, if one runs; true then.
    bool kill(const QString& commandId);
    [[nodiscard]] qsizetype runningCount() const;

private:
    QHash<QString, QPointer<RemoteJob>> m_jobs;
};
