#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

/// Notices shown to the user by the desktop's notification service.
class UserNotifications {
public:
    struct Notification {
        QString title;
        QString subtitle{};
        QString body{};
        bool operator==(const Notification&) const = default;
    };
    /// Why a notice was not shown; none once the service took it.
    using Finished = std::function<void(const std::optional<QString>& error)>;

    virtual ~UserNotifications() = default;

    /// Hands `notification` to the service; `finished` runs once, on this thread's event loop
    /// (at once when there is no service to ask).
    virtual void deliver(const Notification& notification, Finished finished) = 0;

    /// The freedesktop notification service on the session bus.
    [[nodiscard]] static std::shared_ptr<UserNotifications> system();
};

/// org.freedesktop.Notifications over D-Bus. The service has no subtitle: it leads the body.
/// Without a bus every delivery fails at once; a service that does not answer within two
/// seconds fails it then.
class FreedesktopNotifications final : public UserNotifications {
public:
    /// `busAddress` empty means the session bus.
    explicit FreedesktopNotifications(QString busAddress = {});
    ~FreedesktopNotifications() override;

    void deliver(const Notification& notification, Finished finished) override;

    /// The body the service shows: the subtitle, a line break and the body, as plain text in
    /// the service's markup.
    [[nodiscard]] static QString serviceBody(const Notification& notification);

private:
    QString m_busAddress;
    QString m_connectionName;
};
