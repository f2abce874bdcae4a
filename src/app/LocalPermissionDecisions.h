/*
 * Forwards a pressed permission button to the decider, handing over the completion callback as
 * well. It keeps only a reference, so the decider must outlive it.
 */
#pragma once

#include "session/PermissionDecider.h"
#include "ui/IslandActions.h"

/// The island's permission buttons, answered by the app's decider.
class LocalPermissionDecisions final : public PermissionDecisions {
public:
    explicit LocalPermissionDecisions(PermissionDecider& decider) : m_decider(decider) {}
    void submit(const PermissionInfo& request, const QString& optionKey, std::function<void()> finished) override
    {
        m_decider.submit(request, optionKey, std::move(finished));
    }

private:
    PermissionDecider& m_decider;
};
