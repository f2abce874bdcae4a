/*
 * Records key events and activation requests in order instead of sending them to the system, with
 * public switches that make either one fail. The mutex covers the recording calls.
 */
#pragma once

#include "platform/KeyboardEvents.h"

#include <QList>

#include <functional>
#include <mutex>

/// Records the key events posted and the activations asked for.
class FakeKeyboardEvents final : public KeyboardEvents {
public:
    struct Posted {
        KeyEvent event;
        std::optional<pid_t> target;
        bool operator==(const Posted&) const = default;
    };

    bool isAvailable() override { return available; }

    bool post(const KeyEvent& event, std::optional<pid_t> target) override
    {
        std::lock_guard lock(m_mutex);
        // A refused event leaves no trace, so the list holds only the posts that succeeded.
        if (!available || !postSucceeds)
            return false;
        posted.append({event, target});
        return true;
    }

    bool activate(pid_t pid) override
    {
        std::lock_guard lock(m_mutex);
        activated.append(pid);
        // The callback runs with the mutex held, so it must not call post() or activate() on this
        // same object, which would deadlock.
        if (onActivate)
            onActivate(pid);
        return activationSucceeds;
    }

    bool available = true;
    bool postSucceeds = true;
    bool activationSucceeds = true;
    std::function<void(pid_t)> onActivate;
    QList<Posted> posted;
    QList<pid_t> activated;

private:
    std::mutex m_mutex;
};
