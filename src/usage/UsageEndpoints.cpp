/*
 * Chooses the vendor addresses that usage fetches talk to, and decides whether an address may
 * receive a token. A setting that is empty falls back to the built-in host.
 */
#include "usage/UsageEndpoints.h"

#include "platform/Defaults.h"

#include <QHostAddress>

namespace {

QString setting(const char* name, const char* fallback)
{
    const QString value = Defaults::standard()->string(QStringLiteral("usage.") + QLatin1String(name));
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

}  // namespace

UsageEndpoints UsageEndpoints::fromSettings()
{
    // The values follow the field order of UsageEndpoints.
    return {setting("claudeApi", "https://api.anthropic.com"),
            setting("codexBackend", "https://chatgpt.com/backend-api"),
            setting("codexAuth", "https://auth.openai.com"),
            setting("googleOAuth", "https://oauth2.googleapis.com"),
            setting("googleCodeAssist", "https://cloudcode-pa.googleapis.com")};
}

bool mayCarryBearerToken(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    const QString host = url.host();
    return url.scheme() == QLatin1String("http")
           && (host == QLatin1String("localhost") || QHostAddress(host).isLoopback());
}
