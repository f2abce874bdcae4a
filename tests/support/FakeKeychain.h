#pragma once

#include "platform/Keychain.h"
#include "platform/SecretVault.h"

#include <QCoroTimer>
#include <QHash>
#include <QPair>
#include <QStringList>

#include <chrono>
#include <coroutine>
#include <optional>

/// An in-memory credential store that records each call ("find service/account", ...). It can be
/// told to refuse new items, to answer every call with a failure, to answer late, or never.
class FakeKeychain final : public Keychain {
public:
    QCoro::Task<Read> find(QString service, QString account) override
    {
        co_await answerTo(QStringLiteral("find %1/%2").arg(service, account));
        if (failWith)
            co_return Read{*failWith, {}};
        const auto it = items.constFind({service, account});
        co_return it == items.cend() ? Read{Status::notFound, {}} : Read{Status::done, *it};
    }

    QCoro::Task<Status> add(QString service, QString account, QByteArray data) override
    {
        co_await answerTo(QStringLiteral("add %1/%2").arg(service, account));
        if (failWith)
            co_return *failWith;
        if (refuseAdd || items.contains({service, account}))
            co_return Status::refused;
        items.insert({service, account}, data);
        co_return Status::done;
    }

    QCoro::Task<Status> remove(QString service, QString account) override
    {
        co_await answerTo(QStringLiteral("remove %1/%2").arg(service, account));
        if (failWith)
            co_return *failWith;
        co_return items.remove({service, account}) > 0 ? Status::done : Status::notFound;
    }

    QHash<QPair<QString, QString>, QByteArray> items;
    QStringList calls;
    bool refuseAdd = false;
    /// Every call answers with this failure.
    std::optional<Status> failWith;
    /// Every call answers this much later, through the event loop.
    std::chrono::milliseconds answerDelay{0};
    /// No call ever answers (its task never finishes), like a locked keyring.
    bool silent = false;

private:
    QCoro::Task<> answerTo(QString call)
    {
        calls << call;
        if (silent)
            co_await std::suspend_always{};
        if (answerDelay.count() > 0)
            co_await QCoro::sleepFor(answerDelay);
    }
};

/// The app's secrets over a fake store, loaded: the fake answers at once.
struct FakeSecrets {
    FakeSecrets() { vault.load(); }

    FakeKeychain keychain;
    SecretVault vault{keychain, AppSecrets::all()};
};
