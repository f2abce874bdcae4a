#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <sys/types.h>

/// Synthetic keyboard input, as if the user typed it into the focused window.
class KeyboardEvents {
public:
    /// Keys the terminal input code presses by name. `paste` is the terminals' paste shortcut.
    enum class Key { paste, returnKey, controlReturn, escape, controlU, controlA, controlK, up, down, right, left };

    /// One press and release: a named key, or, without one, a run of text typed character by character.
    struct KeyEvent {
        std::optional<Key> key;
        QString text;
        bool operator==(const KeyEvent&) const = default;
    };

    virtual ~KeyboardEvents() = default;

    /// Whether events can be made at all (a display that offers synthetic input).
    [[nodiscard]] virtual bool isAvailable() = 0;
    /// Posts the event. With a target it is posted only while the focused window belongs to that
    /// process, since synthetic events always go to the focused window. False when refused or
    /// when the events could not be made.
    [[nodiscard]] virtual bool post(const KeyEvent& event, std::optional<pid_t> target) = 0;
    /// Asks the window manager to raise and focus a window of `pid`; false when it has none.
    [[nodiscard]] virtual bool activate(pid_t pid) = 0;

    /// XTest on the X display $DISPLAY names; unavailable without one.
    [[nodiscard]] static std::shared_ptr<KeyboardEvents> system();
    /// XTest on a given display (tests use a private server).
    [[nodiscard]] static std::shared_ptr<KeyboardEvents> connectToDisplay(const QString& displayName);
};
