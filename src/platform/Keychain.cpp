#include "platform/Keychain.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

constexpr int kJobTimeoutMs = 5000;

// QtKeychain jobs report back through the event loop; wait on a local loop with a limit
// so that a store that never answers cannot hang the caller.
bool runJob(QKeychain::Job& job)
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kJobTimeoutMs, &loop, &QEventLoop::quit);
    job.setAutoDelete(false);
    job.start();
    if (!finished)
        loop.exec();
    return finished && job.error() == QKeychain::NoError;
}

class SecretServiceKeychain final : public Keychain {
public:
    std::optional<QByteArray> find(const QString& service, const QString& account) override
    {
        QKeychain::ReadPasswordJob job(service);
        job.setKey(account);
        if (!runJob(job))
            return std::nullopt;
        return job.binaryData();
    }

    bool add(const QString& service, const QString& account, const QByteArray& data) override
    {
        QKeychain::WritePasswordJob job(service);
        job.setKey(account);
        job.setBinaryData(data);
        return runJob(job);
    }

    void remove(const QString& service, const QString& account) override
    {
        QKeychain::DeletePasswordJob job(service);
        job.setKey(account);
        runJob(job);
    }
};

}  // namespace

Keychain& Keychain::system()
{
    static SecretServiceKeychain keychain;
    return keychain;
}
