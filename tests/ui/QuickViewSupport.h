#pragma once

#include "ui/IslandActions.h"

#include <QQuickItem>
#include <QString>

#include <functional>

// Helpers of the tests that load the island's QML views.

/// Takes every decision and answer as done at once, without sending it anywhere.
struct IgnoringDecisions final : PermissionDecisions {
    void submit(const PermissionInfo&, const QString&, std::function<void()> finished) override { finished(); }
};
struct IgnoringAnswers final : QuestionAnswering {
    void answer(const PermissionInfo&, const QString&, bool, std::function<void(bool)> finished) override { finished(true); }
};

/// The first item named `name` in the visual tree under `root`; delegates live only there.
inline QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}
