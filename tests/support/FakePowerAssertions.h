/*
 * Keeps a ledger of power assertions: create() adds to `held`, release() takes away, and what is
 * left there was never released.
 */
#pragma once

#include "platform/PowerAssertions.h"

#include <QHash>
#include <QList>
#include <QString>

/// Hands out assertion ids from 100 on; a type listed in `failures` fails with its status.
class FakePowerAssertions final : public PowerAssertions {
public:
    struct Creation {
        QString type;
        int level;
        QString name;
    };

    Created create(const QString& type, int level, const QString& name) override
    {
        created.append({type, level, name});
        // The attempt is already in `created`, so failures are logged too, but they use up no id.
        if (failures.contains(type))
            return {failures.value(type), 0};
        const AssertionId id = nextId++;
        held.insert(id, type);
        return {kSuccess, id};
    }

    int release(AssertionId id) override
    {
        released.append(id);
        // A second release of one id finds nothing to remove and gives kNotFound. The id leaves
        // `held` even if releaseStatus is set to a failure.
        return held.remove(id) > 0 ? releaseStatus : kNotFound;
    }

    QHash<QString, int> failures;
    int releaseStatus = kSuccess;
    AssertionId nextId = 100;
    QList<Creation> created;
    QList<AssertionId> released;
    QHash<AssertionId, QString> held;
};
