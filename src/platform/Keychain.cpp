#include "platform/Keychain.h"

#include "platform/Log.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <chrono>
#include <memory>

namespace {

constexpr std::chrono::seconds kAnswerLimit{5};

Keychain::Status statusOf(const QKeychain::Job& job)
{
    switch (job.error()) {
    case QKeychain::NoError:
        return Keychain::Status::done;
    case QKeychain::EntryNotFound:
        return Keychain::Status::notFound;
    case QKeychain::NoBackendAvailable:
        return Keychain::Status::unavailable;
    default:
        return Keychain::Status::refused;
    }
}

class SecretServiceKeychain final : public Keychain {
public:
    QCoro::Task<Read> find(QString service, QString account) override
    {
        auto job = std::make_unique<QKeychain::ReadPasswordJob>(service);
        job->setKey(account);
        const Status status = co_await run(job);
        co_return Read{status, status == Status::done ? job->binaryData() : QByteArray()};
    }

    QCoro::Task<Status> add(QString service, QString account, QByteArray data) override
    {
        auto job = std::make_unique<QKeychain::WritePasswordJob>(service);
        job->setKey(account);
        job->setBinaryData(data);
        co_return co_await run(job);
    }

    QCoro::Task<Status> remove(QString service, QString account) override
    {
        auto job = std::make_unique<QKeychain::DeletePasswordJob>(service);
        job->setKey(account);
        co_return co_await run(job);
    }

private:
    // QtKeychain runs its jobs one at a time, so a job that never finishes holds up every later
    // one: after the first time-out no job is started again. A job that has not answered must
    // outlive the wait, or its late answer reaches a deleted object: it is let go, and deletes
    // itself once done.
    template <typename Job>
    QCoro::Task<Status> run(std::unique_ptr<Job>& job)
    {
        if (m_unavailable)
            co_return Status::unavailable;
        job->setAutoDelete(false);
        bool finished = false;
        // A job can finish inside start(), before a wait could see its signal.
        const auto early = QObject::connect(job.get(), &QKeychain::Job::finished, job.get(), [&finished] { finished = true; });
        job->start();
        QObject::disconnect(early);
        if (!finished) {
            QKeychain::Job* waited = job.get();
            const auto answer = co_await qCoro(waited, &QKeychain::Job::finished, kAnswerLimit);
            finished = answer.has_value();
        }
        if (!finished) {
            m_unavailable = true;
            Log::console(lcPlatform, "Keychain",
                         QStringLiteral("The credential store did not answer within %1 s; it is not asked again "
                                        "in this run")
                             .arg(kAnswerLimit.count()));
            job.release()->setAutoDelete(true);
            co_return Status::unavailable;
        }
        const Status status = statusOf(*job);
        if (status == Status::unavailable)
            m_unavailable = true;
        co_return status;
    }

    bool m_unavailable = false;
};

}  // namespace

Keychain& Keychain::system()
{
    static SecretServiceKeychain keychain;
    return keychain;
}
