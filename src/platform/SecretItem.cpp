#include "platform/SecretItem.h"

#include "platform/AtomicFile.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"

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

std::optional<QString> SecretItem::loadFromFile() const
{
    if (m_fallbackPath.isEmpty())
        return std::nullopt;
    QFile file(m_fallbackPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll().trimmed());
}

QCoro::Task<std::optional<QString>> SecretItem::load() const
{
    if (auto value = loadFromFile())
        co_return value;
    // A store item that is not text is unusable.
    const Keychain::Read read = co_await m_keychain.find(m_service, m_account);
    if (read.status != Keychain::Status::done)
        co_return std::nullopt;
    co_return TextUtil::decodeStrict(read.data);
}

QCoro::Task<> SecretItem::save(QString value) const
{
    // The store only adds: its old item makes way, and comes back if neither place takes the
    // new value. The old file stays until the store holds the new value, and an atomic write
    // leaves it whole when the new one cannot be written.
    const QByteArray data = value.toUtf8();
    const Keychain::Read previous = co_await m_keychain.find(m_service, m_account);
    co_await m_keychain.remove(m_service, m_account);
    const Keychain::Status added = co_await m_keychain.add(m_service, m_account, data);
    if (added == Keychain::Status::done) {
        QFile::remove(m_fallbackPath);
        co_return;
    }
    if (AtomicFile::write(privateFallbackPath(), data, 0600))
        co_return;
    Log::console(lcPlatform, "SecretItem",
                 QStringLiteral("Cannot save %1: the credential store refused it and %2 cannot be written; "
                                "keeping the previous value")
                     .arg(m_service, m_fallbackPath));
    if (previous.status != Keychain::Status::done)
        co_return;
    const Keychain::Status restored = co_await m_keychain.add(m_service, m_account, previous.data);
    if (restored != Keychain::Status::done)
        Log::console(lcPlatform, "SecretItem",
                     QStringLiteral("Cannot put the previous %1 back into the credential store").arg(m_service));
}

QCoro::Task<> SecretItem::remove() const
{
    QFile::remove(m_fallbackPath);
    co_await m_keychain.remove(m_service, m_account);
}
