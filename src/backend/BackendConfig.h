#pragma once

#include <QString>

/// The hosted backend's address and public key, fixed when the app is built. A build
/// made without them keeps the placeholder "YOUR..." and runs without a backend.
namespace BackendConfig {

[[nodiscard]] QString baseAddress();
[[nodiscard]] QString publicKey();
/// The pairing web page, which takes the code as the last path segment.
[[nodiscard]] QString pairingPageAddress();
/// Neither value still holds the placeholder.
[[nodiscard]] bool isBackendConfigured();

}  // namespace BackendConfig
