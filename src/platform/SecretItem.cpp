#include "platform/SecretItem.h"

#include "platform/AtomicFile.h"
#include "platform/Keychain.h"
#include "platform/Log.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

SecretItem::SecretItem(Keychain& keychain, QString service, QString account, QString fallbackPath)
    : m_keychain(keychain),
      m_service(std::move(service)),
      m_account(std::move(account)),
      m_fallbackPath(std::move(fallbackPath))
{
}

QString SecretItem::privateFallbackPath() const
{
    // The folder is made private when this creates it; the file is private from its first byte.
    ::mkdir(QFile::encodeName(QFileInfo(m_fallbackPath).path()).constData(), 0700);
    return m_fallbackPath;
}

std::optional<QByteArray> SecretItem::load() const
{
    if (auto data = loadFromStore())
        return data;
    return loadFromFile();
}

std::optional<QByteArray> SecretItem::loadFromStore() const
{
    return m_keychain.find(m_service, m_account);
}

std::optional<QByteArray> SecretItem::loadFromFile() const
{
    QFile file(m_fallbackPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().trimmed();
}

void SecretItem::save(const QByteArray& data)
{
    // The store only adds: its old item makes way, and comes back if neither place takes the
    // new value. The old file stays until the store holds the new value, and an atomic write
    // leaves it whole when the new one cannot be written.
    const std::optional<QByteArray> previous = loadFromStore();
    m_keychain.remove(m_service, m_account);
    if (m_keychain.add(m_service, m_account, data)) {
        QFile::remove(m_fallbackPath);
        return;
    }
    if (AtomicFile::write(privateFallbackPath(), data, 0600))
        return;
    Log::console(lcPlatform, "SecretItem",
                 QStringLiteral("Cannot save %1: the credential store refused it and %2 cannot be written; "
                                "keeping the previous value")
                     .arg(m_service, m_fallbackPath));
    if (previous && !m_keychain.add(m_service, m_account, *previous))
        Log::console(lcPlatform, "SecretItem",
                     QStringLiteral("Cannot put the previous %1 back into the credential store").arg(m_service));
}

void SecretItem::remove()
{
    m_keychain.remove(m_service, m_account);
    QFile::remove(m_fallbackPath);
}
