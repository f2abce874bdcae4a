#pragma once

#include "platform/Keychain.h"

#include <QHash>
#include <QPair>

/// An in-memory credential store that can be told to refuse new items.
class FakeKeychain final : public Keychain {
public:
    std::optional<QByteArray> find(const QString& service, const QString& account) override
    {
        const auto it = items.constFind({service, account});
        return it == items.cend() ? std::nullopt : std::optional<QByteArray>(*it);
    }

    bool add(const QString& service, const QString& account, const QByteArray& data) override
    {
        if (refuseAdd || items.contains({service, account}))
            return false;
        items.insert({service, account}, data);
        return true;
    }

    void remove(const QString& service, const QString& account) override { items.remove({service, account}); }

    QHash<QPair<QString, QString>, QByteArray> items;
    bool refuseAdd = false;
};
