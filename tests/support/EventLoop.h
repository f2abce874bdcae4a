#pragma once

#include <chrono>
#include <functional>

/// Runs the event loop until `condition` holds or `timeout` passes; returns whether it held.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Runs the event loop for `duration`.
void processEventsFor(std::chrono::milliseconds duration);
