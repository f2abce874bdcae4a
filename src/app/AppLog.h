#pragma once

#include "platform/Log.h"

#include <QString>

namespace AppLog {

/// Writes one "Vestibrook" line of the app shell to the console log.
inline void log(const QString& message)
{
    Log::console(lcApp, "Vestibrook", message);
}

}  // namespace AppLog
