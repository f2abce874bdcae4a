#include "shared/PairingManager.h"

#include "platform/AtomicFile.h"
#include "platform/Keychain.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"

#include <QFile>
#include <QRandomGenerator>
#include <QUuid>

#include <sys/stat.h>

PairingManager& PairingManager::shared()
{
    static PairingManager manager(Keychain::system());
    return manager;
}

PairingManager::PairingManager(Keychain& keychain) : m_keychain(keychain) {}

QString PairingManager::fallbackFilePath()
{
    // The folder is made private when this creates it; the key file is private from its first byte.
    const QByteArray dir = QFile::encodeName(Paths::hookDir());
    ::mkdir(dir.constData(), 0700);
    return Paths::hookDir() + QStringLiteral("/.pairing_key");
}

QString PairingManager::getOrCreatePairingKey()
{
    if (auto stored = loadPairingKey())
        return *stored;
    return regeneratePairingKey();
}

std::optional<QString> PairingManager::loadPairingKey()
{
    if (const auto data = m_keychain.find(keychainService, keychainAccount)) {
        if (auto key = TextUtil::decodeStrict(*data))
            return key;
    }
    QFile file(fallbackFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll()).trimmed();
}

void PairingManager::savePairingKey(const QString& key)
{
    deletePairingKey();
    if (m_keychain.add(keychainService, keychainAccount, key.toUtf8()))
        return;
    (void)AtomicFile::write(fallbackFilePath(), key.toUtf8(), 0600);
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
    m_keychain.remove(keychainService, keychainAccount);
    QFile::remove(fallbackFilePath());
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
