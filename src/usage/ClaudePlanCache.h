#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

/// The Claude plan as Claude Code's credentials tell it, looked up once in the background and then
/// kept: the lookup reads a file, and a plan seldom changes while the app runs.
/// Main thread only.
class ClaudePlanCache : public QObject {
    Q_OBJECT
public:
    using Lookup = std::function<QString()>;

    /// `lookup` may block (the app's reads Claude Code's credentials: UsageGatherer::claudePlanName).
    explicit ClaudePlanCache(Lookup lookup, QObject* parent = nullptr);

    /// The plan once the lookup has answered with one (an empty answer: no plan is known); the
    /// first call starts it, and its answer always
    /// comes later, through `planChanged` (so a view may ask while it is being drawn).
    [[nodiscard]] std::optional<QString> plan();

signals:
    void planChanged();

private:
    Lookup m_lookup;
    std::optional<QString> m_plan;
    bool m_started = false;
};
