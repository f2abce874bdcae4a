#include "usage/ClaudePlanCache.h"

#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"

#include <QPointer>
#include <QThreadPool>

ClaudePlanCache::ClaudePlanCache(Lookup lookup, QObject* parent)
    : QObject(parent), m_lookup(std::move(lookup))
{
    VB_ASSERT(m_lookup, return);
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
