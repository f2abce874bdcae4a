#include "usage/ClaudePlanCache.h"

#include "platform/SerialQueue.h"
#include "usage/UsageDataProvider.h"

#include <QPointer>
#include <QThreadPool>

ClaudePlanCache::ClaudePlanCache(Lookup lookup, QObject* parent)
    : QObject(parent), m_lookup(lookup ? std::move(lookup) : Lookup(&UsageDataProvider::claudePlanNameFromKeychain))
{
}

std::optional<QString> ClaudePlanCache::plan()
{
    if (!m_started) {
        m_started = true;
        QThreadPool::globalInstance()->start([lookup = m_lookup, self = QPointer(this)] {
            MainQueue::post([self, plan = lookup()] {
                if (!self)
                    return;
                self->m_plan = plan.isEmpty() ? std::nullopt : std::optional(plan);
                emit self->planChanged();
            });
        });
    }
    return m_plan;
}
