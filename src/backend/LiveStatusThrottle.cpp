#include "backend/LiveStatusThrottle.h"

namespace LiveStatusThrottle {

LiveStatusThrottleDecision decide(const LiveStatusThrottleInput& input, bool force)
{
    // With no last state recorded the comparison is unequal, so a session's first write counts as
    // a state change.
    const bool stateChanged = input.lastState != input.newState;
    if (force)
        return LiveStatusThrottleDecision::go(stateChanged, true);
    const bool changed = stateChanged || input.newTool != input.lastTool || input.newToolInput != input.lastToolInput;
    // A question always goes out: the phone must not miss one behind the interval.
    if (changed || input.newState == QLatin1String("question"))
        return LiveStatusThrottleDecision::go(stateChanged, true);
    // Unchanged, but without a time to measure from, so it goes out.
    if (!input.lastUpload)
        return LiveStatusThrottleDecision::go(false, false);
    const double elapsed = static_cast<double>(input.lastUpload->msecsTo(input.now)) / 1000.0;
    // With an interval of 0.8, a repeat after 500 ms (0.5) is skipped and one after 800 ms goes
    // out, since the comparison is strict.
    return elapsed < input.interval ? LiveStatusThrottleDecision::skip() : LiveStatusThrottleDecision::go(false, false);
}

}  // namespace LiveStatusThrottle
