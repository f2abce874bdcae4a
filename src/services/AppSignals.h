#pragma once

#include <QObject>

/// Announcements between parts of the app that do not know each other. Connect with a context
/// object; emitted and delivered on the main thread.
class AppSignals : public QObject {
    Q_OBJECT
public:
    [[nodiscard]] static AppSignals& shared();

signals:
    /// The user finished the first-run onboarding.
    void installOnboardingDidComplete();
    /// The user closed the first-run window without finishing it.
    void installOnboardingDismissed();
    /// This computer was unpaired locally.
    void didUnpairCurrentMac();
    /// A keystroke delivery found the Accessibility permission missing.
    void accessibilityRequired();
    /// The user changed the number of mirrored conversation turns on this computer.
    void syncTurnsChanged(int turns);

private:
    AppSignals() = default;
};
