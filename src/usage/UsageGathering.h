#pragma once

#include "usage/UsageEndpoints.h"

#include <QMap>
#include <QNetworkAccessManager>
#include <QString>

/// What the agents' fetches of one gathering share, made afresh for each: the addresses the
/// settings give when it begins, its connections and cookies, and why a fetch failed. The
/// fetches interleave on the main thread while they wait, so each writes its own key of
/// `errors` without a lock.
struct UsageGathering {
    const UsageEndpoints endpoints = UsageEndpoints::fromSettings();
    QNetworkAccessManager network;
    /// Agent key ("claude", "codex", "gemini") → why its fetch failed.
    QMap<QString, QString> errors;
};
