#include "platform/SoftAssert.h"

#include "platform/Log.h"

#include <atomic>

namespace SoftAssert {

namespace {
std::atomic<bool> g_fatal{false};
}

void setFatal(bool fatal)
{
    g_fatal = fatal;
}

void fail(const char* condition, const char* file, int line)
{
    const QString message =
        QStringLiteral("\"%1\" in %2:%3").arg(QLatin1String(condition), QLatin1String(file)).arg(line);
    if (g_fatal)
        qFatal("SOFT ASSERT: %s", qUtf8Printable(message));
    Log::console(lcPlatform, "SoftAssert", message);
}

}  // namespace SoftAssert
