#include "platform/Keychain.h"

#include "platform/SerialQueue.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <memory>

namespace {

constexpr int kJobTimeoutMs = 5000;

// QtKeychain jobs report back through the event loop; wait on a local loop with a limit so
// that a store that never answers cannot hang the caller. A job that has not answered must
// outlive the wait, or its late answer reaches a deleted object: it deletes itself once done.
template <typename Job, typename Read>
auto runJob(std::unique_ptr<Job> job, Read read) -> decltype(read(*job))
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kJobTimeoutMs, &loop, &QEventLoop::quit);
    job->setAutoDelete(false);
    job->start();
    if (!finished)
        loop.exec();
    if (!finished) {
        QObject::disconnect(job.get(), nullptr, &loop, nullptr);
        job.release()->setAutoDelete(true);
        return {};
    }
    if (job->error() != QKeychain::NoError)
        return {};
    return read(*job);
}

// The store's client is not safe to share between threads: every job runs on the main thread,
// and a caller elsewhere waits for it there. Once the application quits, the store answers
// nothing.
template <typename Work>
auto onMainThread(Work work) -> decltype(work())
{
    decltype(work()) result{};
    MainQueue::runAndWait([&] { result = work(); });
    return result;
}

class SecretServiceKeychain final : public Keychain {
public:
    std::optional<QByteArray> find(const QString& service, const QString& account) override
    {
        return onMainThread([&] {
            auto job = std::make_unique<QKeychain::ReadPasswordJob>(service);
            job->setKey(account);
            return runJob(std::move(job), [](QKeychain::ReadPasswordJob& done) {
                return std::optional<QByteArray>(done.binaryData());
            });
        });
    }

    bool add(const QString& service, const QString& account, const QByteArray& data) override
    {
        return onMainThread([&] {
            auto job = std::make_unique<QKeychain::WritePasswordJob>(service);
            job->setKey(account);
            job->setBinaryData(data);
            return runJob(std::move(job), [](QKeychain::WritePasswordJob&) { return true; });
        });
    }

    void remove(const QString& service, const QString& account) override
    {
        (void)onMainThread([&] {
            auto job = std::make_unique<QKeychain::DeletePasswordJob>(service);
            job->setKey(account);
            return runJob(std::move(job), [](QKeychain::DeletePasswordJob&) { return true; });
        });
    }
};

}  // namespace

Keychain& Keychain::system()
{
    static SecretServiceKeychain keychain;
    return keychain;
}
