#include "shared/PairingManager.h"

#include "platform/SecretVault.h"

#include <QRandomGenerator>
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

namespace ShortCodeGenerator {

QString generate()
{
    return generate([] { return QRandomGenerator::system()->generate64(); });
}

QString generate(const std::function<std::uint64_t()>& randomWord)
{
    constexpr std::uint64_t kRange = 100'000'000;
    // Words from the last, incomplete run of kRange values on would favour small codes.
    constexpr std::uint64_t kRemainder = (UINT64_MAX % kRange + 1) % kRange;
    static_assert(kRemainder != 0);
    constexpr std::uint64_t kRejectFrom = 0 - kRemainder;  // 2^64 - kRemainder
    std::uint64_t word = randomWord();
    while (word >= kRejectFrom)
        word = randomWord();
    return QStringLiteral("%1").arg(word % kRange, 8, 10, QLatin1Char('0'));
}

}  // namespace ShortCodeGenerator
