#include "platform/SecretVault.h"

#include "platform/Keychain.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/UserAccount.h"

#include <QCoroSignal>

#include <unistd.h>

SecretVault::SecretVault(Keychain& keychain, const QList<Item>& items, QObject* parent) : QObject(parent)
{
    m_items.reserve(items.size());
    for (const Item& item : items)
        m_items.emplace_back(keychain, item.service, item.account, item.fallbackPath);
}

SecretVault::~SecretVault() = default;

SecretVault& SecretVault::shared()
{
    static auto* vault = new SecretVault(Keychain::system(), AppSecrets::all());  // lives as long as its saves
    return *vault;
}

const SecretItem* SecretVault::itemFor(const Key& key) const
{
    for (const SecretItem& item : m_items) {
        if (item.service() == key.first && item.account() == key.second)
            return &item;
    }
    return nullptr;
}

void SecretVault::load()
{
    if (std::exchange(m_loadStarted, true))
        return;
    (void)loadItems();
}

QCoro::Task<> SecretVault::loadItems()
{
    for (const SecretItem& item : m_items) {
        const std::optional<QString> read = co_await item.load();
        const Key key{item.service(), item.account()};
        std::lock_guard guard(m_lock);
        // A change made while the store was read is newer than what it held.
        if (read && !m_changed.contains(key))
            m_values.insert(key, *read);
    }
    {
        std::lock_guard guard(m_lock);
        m_loaded = true;
    }
    emit loaded();
    co_await saveChanges();
}

bool SecretVault::isLoaded() const
{
    std::lock_guard guard(m_lock);
    return m_loaded;
}

QCoro::Task<> SecretVault::ready()
{
    if (m_loadStarted && !isLoaded())
        co_await qCoro(this, &SecretVault::loaded);
}

std::optional<QString> SecretVault::value(const Item& item) const
{
    std::lock_guard guard(m_lock);
    const auto it = m_values.constFind({item.service, item.account});
    return it == m_values.cend() ? std::nullopt : std::optional<QString>(*it);
}

void SecretVault::store(const Item& item, const QString& value)
{
    change(item, value);
}

QString SecretVault::valueOrStore(const Item& item, const QString& value)
{
    {
        std::lock_guard guard(m_lock);
        const Key key{item.service, item.account};
        if (const auto it = m_values.constFind(key); it != m_values.cend())
            return *it;
        m_values.insert(key, value);
        noteChanged(key);
    }
    saveChangesSoon();
    return value;
}

void SecretVault::remove(const Item& item)
{
    change(item, std::nullopt);
}

void SecretVault::change(const Item& item, const std::optional<QString>& value)
{
    {
        std::lock_guard guard(m_lock);
        const Key key{item.service, item.account};
        if (value)
            m_values.insert(key, *value);
        else
            m_values.remove(key);
        noteChanged(key);
    }
    saveChangesSoon();
}

void SecretVault::noteChanged(const Key& key)
{
    m_changed.removeOne(key);
    m_changed.append(key);
}

void SecretVault::saveChangesSoon()
{
    if (MainQueue::isCurrent()) {
        (void)saveChanges();
        return;
    }
    QMetaObject::invokeMethod(this, [this] { (void)saveChanges(); }, Qt::QueuedConnection);
}

std::optional<SecretVault::Key> SecretVault::takeChangedKey()
{
    std::lock_guard guard(m_lock);
    if (m_changed.isEmpty())
        return std::nullopt;
    return m_changed.takeFirst();
}

// Each save writes the value memory holds when it starts, so a key changed again while an
// earlier save ran ends with its newest value, whichever thread changed it.
QCoro::Task<> SecretVault::saveChanges()
{
    if (!isLoaded() || std::exchange(m_saving, true))
        co_return;  // the load's end, or the running pass, takes the changes up
    while (const std::optional<Key> key = takeChangedKey()) {
        const SecretItem* item = itemFor(*key);
        if (!item)
            continue;
        if (const std::optional<QString> current = value({key->first, key->second, {}}))
            co_await item->save(*current);
        else
            co_await item->remove();
    }
    m_saving = false;
}

namespace AppSecrets {

namespace {

const QString kPairingService = QStringLiteral("com.vestibrook.pairing");

QString currentUserName()
{
    if (const std::optional<UserAccount> account = UserAccount::of(::getuid()))
        return account->name;
    return qEnvironmentVariable("USER");
}

}  // namespace

SecretVault::Item deviceToken()
{
    return {kPairingService, QStringLiteral("device_token"), Paths::hookDir() + QStringLiteral("/.device_token")};
}

SecretVault::Item pairingKey()
{
    return {kPairingService, QStringLiteral("pairing_key"), Paths::hookDir() + QStringLiteral("/.pairing_key")};
}

SecretVault::Item claudeCredentials()
{
    return {QStringLiteral("Claude Code-credentials"), currentUserName(), {}};
}

QList<SecretVault::Item> all()
{
    return {deviceToken(), pairingKey(), claudeCredentials()};
}

}  // namespace AppSecrets
