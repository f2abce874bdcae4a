#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

/// Names of the notifications posted inside the process.
namespace Notifications {
/// The user finished the first-run onboarding.
inline const QString installOnboardingDidComplete = QStringLiteral("installOnboardingDidComplete");
/// This computer was unpaired locally.
inline const QString didUnpairCurrentMac = QStringLiteral("vestibrookDidUnpairCurrentMac");
/// A keystroke delivery found the Accessibility permission missing.
inline const QString accessibilityRequired = QStringLiteral("TerminalInputInjectorAccessibilityRequired");
/// The number of mirrored conversation turns changed; the object is the new count.
inline const QString syncTurnsChanged = QStringLiteral("Vestibrook.syncTurnsChanged");
}  // namespace Notifications

/// The process-wide notification centre: posters and observers need not know each other.
/// Observers run on their context object's thread (at once when posted from that thread).
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    [[nodiscard]] static NotificationCenter& defaultCenter();

    void post(const QString& name, const QVariant& object = {});

    /// Calls `handler` with the object of every notification named `name` while `context` lives.
    QMetaObject::Connection observe(const QString& name, const QObject* context,
                                    std::function<void(const QVariant& object)> handler);

signals:
    void posted(const QString& name, const QVariant& object);
};
