#pragma once

#include <QString>
#include <QUrl>

/// The vendors' base addresses, read from the settings (keys "usage.<name>") with the
/// vendors' own hosts as defaults, so that a test can point them at a local stand-in.
struct UsageEndpoints {
    QString claudeApi;      ///< GET /api/oauth/usage
    QString codexBackend;   ///< default of config.toml's "chatgpt_base_url"
    QString codexAuth;      ///< POST /oauth/token
    QString googleOAuth;    ///< POST /token
    QString googleCodeAssist;  ///< POST /v1internal:...

    [[nodiscard]] static UsageEndpoints fromSettings();
};

/// A bearer token goes only over https, or plain http to this machine's loopback.
[[nodiscard]] bool mayCarryBearerToken(const QUrl& url);
