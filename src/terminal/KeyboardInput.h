#pragma once

#include "terminal/TerminalInjectionResult.h"
#include "terminal/TerminalKeys.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

class AccessibilityTrust;
class KeyboardEvents;
class Pasteboard;
class TtyOwnership;
class Workspace;

/// Typing like a user: synthetic key events into the window of the program that shows a tty,
/// only while nothing but that tty can receive them, behind the Accessibility gate, which asks
/// the user at most once.
class KeyboardInput final {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;
    using OnMainAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    /// `pause` blocks the calling thread; `onMainAfter` runs work on the main thread after a
    /// delay (the Accessibility request, the clipboard put back), so the services it is given
    /// outlive the main loop.
    KeyboardInput(KeyboardEvents& keyboard, Pasteboard& pasteboard, AccessibilityTrust& trust, Workspace& workspace,
                  TtyOwnership& ownership, Pause pause, OnMainAfter onMainAfter);

    [[nodiscard]] bool checkAccessibilityTrust(bool prompt);
    /// Pastes the literal part, then presses the trailing control key.
    [[nodiscard]] bool typeText(const QString& text, std::optional<pid_t> pid);
    /// Types text as key events, without the clipboard; line ends and cursor keys as keys.
    [[nodiscard]] bool typeUnicodeKeystrokes(const QString& text, std::optional<pid_t> pid);

    /// A lone control key sent to the tty's owner without bringing it to the front.
    [[nodiscard]] bool injectBackgroundControlKey(const QString& tty, const QString& text);
    [[nodiscard]] bool injectViaActivatedOwner(const QString& tty, const QString& text);
    /// Key events to the tty's owner, without the clipboard, when Accessibility is granted.
    [[nodiscard]] TerminalInjectionResult injectTargeted(const QString& tty, const QString& text);

    /// The owner shows this tty and no other.
    [[nodiscard]] bool hasUnambiguousKeyboardTarget(const QString& tty, std::optional<pid_t> owner);
    [[nodiscard]] bool frontmostAppOwnsTTY(const QString& tty);
    /// Asks ten times, 50 ms apart.
    [[nodiscard]] bool waitForFrontmostOwner(const QString& tty);

private:
    void requestAccessibilityOnce();
    [[nodiscard]] bool pasteText(const QString& literal, std::optional<pid_t> pid);
    [[nodiscard]] bool postControlKey(TerminalKeys::ControlKey key, std::optional<pid_t> pid);

    KeyboardEvents& m_keyboard;
    Pasteboard& m_pasteboard;
    AccessibilityTrust& m_trust;
    Workspace& m_workspace;
    TtyOwnership& m_ownership;
    const Pause m_pause;
    const OnMainAfter m_onMainAfter;
    std::atomic<bool> m_didRequestAccessibilityTrust{false};
};
