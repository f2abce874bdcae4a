#pragma once

#include "usage/AgentUsage.h"

#include <QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

struct UsageGathering;

/// The Gemini entry of a gathering: the Code Assist quota of the account signed in to the
/// Gemini CLI, its token refreshed through the OAuth client that the installed CLI declares.
/// Keeps nothing from one gathering to the next. Main thread only; the CLI's files are read in
/// the background.
class GeminiUsageSource {
public:
    /// Where the Gemini CLI's launcher lies when a package manager installed it.
    [[nodiscard]] static QStringList standardLaunchers();

    /// The Gemini CLI is found through `launchers`.
    explicit GeminiUsageSource(QStringList launchers);
    Q_DISABLE_COPY_MOVE(GeminiUsageSource)

    /// Absent, with an error under "gemini", when the quota could not be read. The caller keeps
    /// this source and `gathering` until the fetch ends.
    QCoro::Task<std::optional<AgentUsage>> fetch(UsageGathering& gathering);

    /// "Pro", "Flash" and "Flash Lite", each from its bucket with the least quota left.
    [[nodiscard]] static QList<ModelTierUsage> modelTiers(const QJsonArray& buckets, const QDateTime& now);
    [[nodiscard]] static std::optional<QString> planName(const std::optional<QString>& tierId,
                                                         const std::optional<QString>& email);
    /// The unverified "email" claim of a JSON Web Token.
    [[nodiscard]] static std::optional<QString> emailFromIDToken(const std::optional<QString>& idToken);
    /// The OAuth client (identifier, secret) of the installed Gemini CLI found through the first
    /// of `launchers` that leads to one.
    [[nodiscard]] static std::optional<std::pair<QString, QString>> findOAuthClientCredentials(
        const QStringList& launchers);

private:
    QCoro::Task<std::optional<QString>> refreshAccessToken(UsageGathering& gathering, QString refreshToken,
                                                           QString credsPath);

    const QStringList m_launchers;
};
