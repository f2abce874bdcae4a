#include "shared/PairingManager.h"

#include "platform/Keychain.h"
#include "platform/Paths.h"
#include "platform/SecretItem.h"
#include "platform/TextUtil.h"

#include <QRandomGenerator>
#include <QUuid>

PairingManager& PairingManager::shared()
{
    static PairingManager manager(Keychain::system());
    return manager;
}

PairingManager::PairingManager(Keychain& keychain) : m_keychain(keychain) {}

SecretItem PairingManager::item() const
{
    return SecretItem(m_keychain, keychainService, keychainAccount, Paths::hookDir() + QStringLiteral("/.pairing_key"));
}

QString PairingManager::getOrCreatePairingKey()
{
    if (auto stored = loadPairingKey())
        return *stored;
    return regeneratePairingKey();
}

std::optional<QString> PairingManager::loadPairingKey()
{
    // A store item that is not text is unusable; the file may still hold the key.
    const SecretItem secret = item();
    if (const auto data = secret.loadFromStore()) {
        if (auto key = TextUtil::decodeStrict(*data))
            return key;
    }
    const auto file = secret.loadFromFile();
    return file ? std::optional<QString>(QString::fromUtf8(*file)) : std::nullopt;
}

void PairingManager::savePairingKey(const QString& key)
{
    item().save(key.toUtf8());
}

QString PairingManager::regeneratePairingKey()
{
    const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    savePairingKey(key);
    return key;
}

bool PairingManager::hasPairingKey()
{
    return loadPairingKey().has_value();
}

void PairingManager::deletePairingKey()
{
    item().remove();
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
