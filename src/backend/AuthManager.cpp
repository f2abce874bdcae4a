#include "backend/AuthManager.h"

#include "platform/Defaults.h"

namespace {

const QString kUserId = QStringLiteral("vestibrook_paired_user_id");
const QString kDeviceName = QStringLiteral("vestibrook_paired_device_name");
const QString kAccountEmail = QStringLiteral("vestibrook_paired_account_email");
const QString kAccountName = QStringLiteral("vestibrook_paired_account_name");

std::optional<QString> storedString(const Defaults& store, const QString& key)
{
    return store.contains(key) ? std::optional<QString>(store.string(key)) : std::nullopt;
}

}  // namespace

AuthManager::AuthManager(QObject* parent) : QObject(parent)
{
    restorePairedUser();
}

AuthManager& AuthManager::shared()
{
    static AuthManager* manager = new AuthManager;  // never replaced
    return *manager;
}

void AuthManager::restorePairedUser()
{
    const auto store = Defaults::standard();
    const QString userId = store->string(kUserId);
    if (userId.isEmpty()) {
        publish(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
        return;
    }
    publish(userId, storedString(*store, kDeviceName), storedString(*store, kAccountEmail),
            storedString(*store, kAccountName), true);
}

void AuthManager::clearLocalPairing()
{
    const auto store = Defaults::standard();
    for (const QString& key : {kUserId, kDeviceName, kAccountEmail, kAccountName})
        store->remove(key);
    publish(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
}

void AuthManager::publish(const std::optional<QString>& userId, const std::optional<QString>& deviceName,
                          const std::optional<QString>& accountEmail, const std::optional<QString>& accountName,
                          bool paired)
{
    m_userId = userId;
    emit userIdChanged();
    m_pairedDeviceName = deviceName;
    m_pairedAccountEmail = accountEmail;
    m_pairedAccountName = accountName;
    emit pairedAccountChanged();
    const bool pairedChanged = m_isPaired != paired;
    m_isPaired = paired;
    if (pairedChanged)
        emit isPairedChanged();
}
