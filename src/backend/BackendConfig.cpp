#include "backend/BackendConfig.h"

namespace BackendConfig {

QString baseAddress() { return QStringLiteral(VESTIBROOK_BACKEND_URL); }
QString publicKey() { return QStringLiteral(VESTIBROOK_BACKEND_KEY); }
QString pairingPageAddress() { return QStringLiteral(VESTIBROOK_PAIRING_PAGE_URL); }

bool isBackendConfigured()
{
    const QLatin1String placeholder("YOUR");
    return !baseAddress().contains(placeholder) && !publicKey().contains(placeholder);
}

}  // namespace BackendConfig
