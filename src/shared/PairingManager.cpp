/*
 * Makes, reads, replaces and removes the one pairing key in the secret vault. The manager holds
 * just a reference to the vault, which must outlive it, and keeps no copy of the key.
 */
#include "shared/PairingManager.h"

#include "platform/SecretVault.h"

#include <QUuid>

namespace {

QString newPairingKey()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

}  // namespace

PairingManager& PairingManager::shared()
{
    static PairingManager manager(SecretVault::shared());
    return manager;
}

PairingManager::PairingManager(SecretVault& secrets) : m_secrets(secrets) {}

QString PairingManager::getOrCreatePairingKey()
{
    if (!m_secrets.isLoaded())
        return {};
    // The argument is evaluated first, so a fresh UUID is made on each call that gets here and
    // dropped when a key is already stored.
    return m_secrets.valueOrStore(AppSecrets::pairingKey(), newPairingKey());
}

std::optional<QString> PairingManager::loadPairingKey()
{
    return m_secrets.value(AppSecrets::pairingKey());
}

void PairingManager::savePairingKey(const QString& key)
{
    m_secrets.store(AppSecrets::pairingKey(), key);
}

QString PairingManager::regeneratePairingKey()
{
    const QString key = newPairingKey();
    savePairingKey(key);
    return key;
}

bool PairingManager::hasPairingKey()
{
    return loadPairingKey().has_value();
}

void PairingManager::deletePairingKey()
{
    m_secrets.remove(AppSecrets::pairingKey());
}
