/*
 * Keeps the login item's state in memory and counts attempts, including failed ones.
 */
#pragma once

#include "platform/LoginItem.h"

/// A login item whose registration can be made to fail.
class FakeLoginItem final : public LoginItem {
public:
    bool isEnabled() const override { return enabled; }
    bool registerItem(QString& error) override
    {
        ++registrations;
        // Any non-empty text makes both calls fail with it and leaves the enabled state as it was.
        // Clearing it lets them succeed again.
        if (!failure.isEmpty()) {
            error = failure;
            return false;
        }
        enabled = true;
        return true;
    }
    bool unregisterItem(QString& error) override
    {
        ++unregistrations;
        if (!failure.isEmpty()) {
            error = failure;
            return false;
        }
        enabled = false;
        return true;
    }

    bool enabled = false;
    QString failure;
    int registrations = 0;
    int unregistrations = 0;
};
