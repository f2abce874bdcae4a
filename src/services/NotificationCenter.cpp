/*
 * Delivers named notifications over a single Qt signal: post emits it for whatever name it is
 * given, and the lambda that observe connects filters by name.
 */
#include "services/NotificationCenter.h"

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter* center = new NotificationCenter;  // lives until the process ends
    return *center;
}

void NotificationCenter::post(const QString& name, const QVariant& object)
{
    emit posted(name, object);
}

QMetaObject::Connection NotificationCenter::observe(const QString& name, const QObject* context,
                                                    std::function<void(const QVariant&)> handler)
{
    // The lambda owns its copies of the name and handler, so the caller's may go away.
    return connect(this, &NotificationCenter::posted, context,
                   [name, handler = std::move(handler)](const QString& posted, const QVariant& object) {
                       if (posted == name)
                           handler(object);
                   });
}
