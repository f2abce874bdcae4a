#pragma once

#include <QUrl>

#include <memory>

/// Whether the system trusts this process to read and drive other applications,
/// and the system's ways of asking the user for that trust.
class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;

    [[nodiscard]] virtual bool isProcessTrusted() = 0;
    /// Like isProcessTrusted, but shows the system's prompt when the trust is missing.
    virtual bool isProcessTrustedWithPrompt() = 0;
    /// Opens the system settings page where the user grants the trust.
    virtual void openSettingsPage(const QUrl& page) = 0;

    /// Linux desktops have no such permission: the process is trusted and there is
    /// no page to open (the keyboard layer reports its own failures instead).
    [[nodiscard]] static std::shared_ptr<AccessibilityTrust> system();
};
