#pragma once

#include <QHash>
#include <QString>

#include <optional>

class Defaults;

/// The hosted backend's address and public key, and the pairing web page. Each comes from its
/// environment variable (`VESTIBROOK_BACKEND_URL`, `VESTIBROOK_BACKEND_KEY`,
/// `VESTIBROOK_PAIRING_PAGE_URL`), else from the settings ("backendURL", "backendKey",
/// "pairingPageURL"), else from the build, whose placeholder "YOUR..." runs the app without a
/// backend, or without a pairing link. Read and checked once per process, at start-up.
namespace BackendConfig {

inline constexpr char addressVariable[] = "VESTIBROOK_BACKEND_URL";
inline constexpr char keyVariable[] = "VESTIBROOK_BACKEND_KEY";
inline constexpr char pairingPageVariable[] = "VESTIBROOK_PAIRING_PAGE_URL";
inline const QString addressSetting = QStringLiteral("backendURL");
inline const QString keySetting = QStringLiteral("backendKey");
inline const QString pairingPageSetting = QStringLiteral("pairingPageURL");

/// The backend the app is set up to reach.
struct Settings {
    QString baseAddress;
    QString publicKey;
    /// What keeps the app from using them, in words a user can act on; absent when they can be used.
    std::optional<QString> problem;
    /// The pairing web page, which takes the code as the last path segment; absent while none
    /// is set or the one set is unusable, and then no pairing link is made.
    std::optional<QString> pairingPage;
    /// Why the pairing page set is unusable; absent when it is usable or none is set.
    std::optional<QString> pairingPageProblem;
};

/// The values from `environment`, else `settings`, else the build, with the trailing slashes of
/// the addresses dropped, and what is wrong with them.
[[nodiscard]] Settings resolve(const QHash<QString, QString>& environment, const Defaults& settings);

/// The process's backend, resolved on first use from its environment and the settings suite.
[[nodiscard]] const Settings& current();
[[nodiscard]] QString baseAddress();
[[nodiscard]] QString publicKey();
/// Why there is no backend; absent when there is one.
[[nodiscard]] std::optional<QString> problem();
/// The pairing web page, which takes the code as the last path segment; empty while none is usable.
[[nodiscard]] QString pairingPageAddress();
/// The address and key are set and usable.
[[nodiscard]] bool isBackendConfigured();
/// Logs the backend in use, or exactly why there is none, and the same of the pairing page.
void logOutcome();

}  // namespace BackendConfig
