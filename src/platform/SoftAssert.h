#pragma once

#include "platform/SerialQueue.h"

#include <QtGlobal>

/// Assertions for stated preconditions ("main thread only" and the like). A failed one logs
/// where it failed and the code carries on with the given fallback; tests make failures fatal,
/// so that a broken precondition cannot pass unseen there.
namespace SoftAssert {

/// Whether a failure aborts the process; off in the app, on in the test executables.
void setFatal(bool fatal);
/// Reports the failed `condition` at `file`:`line`.
void fail(const char* condition, const char* file, int line);

}  // namespace SoftAssert

/// Runs `action` (a return, a break, or nothing) after reporting when `condition` is false.
#define VB_ASSERT(condition, action)                          \
    if (Q_LIKELY(condition)) {                                \
    } else {                                                  \
        SoftAssert::fail(#condition, __FILE__, __LINE__);     \
        action;                                               \
    }                                                         \
    do {                                                      \
    } while (false)

/// For state that belongs to the main thread (Qt's GUI thread and its event loop).
#define VB_ASSERT_MAIN_THREAD(action) VB_ASSERT(MainQueue::isCurrent(), action)
