#pragma once

#include "platform/UserNotifications.h"

#include <QList>

/// Keeps every notice it is handed; `error` set makes each delivery fail with it.
class FakeUserNotifications final : public UserNotifications {
public:
    void deliver(const Notification& notification, Finished finished) override
    {
        delivered.append(notification);
        finished(error);
    }

    std::optional<QString> error;
    QList<Notification> delivered;
};
