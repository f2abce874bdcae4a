#pragma once

#include "platform/SecretItem.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <QCoroTask>

#include <mutex>
#include <optional>
#include <vector>

class Keychain;

/// The app's secrets: read once from the credential store at start and served from memory
/// afterwards, so that no reader ever waits for the store. A change goes to memory at once and
/// is saved after the load, one save at a time in the order of the changes. Values may be read
/// and changed from any thread; the load and the saves run on the main thread.
class SecretVault : public QObject {
    Q_OBJECT
public:
    /// An item of the credential store, with its private file (none for another program's item).
    struct Item {
        QString service;
        QString account;
        QString fallbackPath;
    };

    /// `items`: every secret the vault serves.
    SecretVault(Keychain& keychain, const QList<Item>& items, QObject* parent = nullptr);
    ~SecretVault() override;

    /// The vault of the app's secrets over the desktop's store.
    [[nodiscard]] static SecretVault& shared();

    /// Reads every item once; later calls change nothing. Main thread only.
    void load();
    [[nodiscard]] bool isLoaded() const;
    /// Finishes once a load that has started has ended (at once when none runs). Main thread only.
    [[nodiscard]] QCoro::Task<> ready();

    /// The item's value; absent while the load runs and when there is none.
    [[nodiscard]] std::optional<QString> value(const Item& item) const;
    void store(const Item& item, const QString& value);
    /// The item's value, or `value` stored when it has none.
    [[nodiscard]] QString valueOrStore(const Item& item, const QString& value);
    void remove(const Item& item);

signals:
    /// The load has finished (on the main thread).
    void loaded();

private:
    using Key = QPair<QString, QString>;

    QCoro::Task<> loadItems();
    void change(const Item& item, const std::optional<QString>& value);
    void noteChanged(const Key& key);  // under m_lock
    void saveChangesSoon();
    QCoro::Task<> saveChanges();
    [[nodiscard]] std::optional<Key> takeChangedKey();

    [[nodiscard]] const SecretItem* itemFor(const Key& key) const;

    std::vector<SecretItem> m_items;  // fixed at construction
    bool m_loadStarted = false;      // main thread
    bool m_saving = false;           // main thread

    mutable std::mutex m_lock;  // guards the members below, memory only
    bool m_loaded = false;
    QHash<Key, QString> m_values;
    QList<Key> m_changed;  // to save, oldest change first
};

/// The secrets the app keeps or reads.
namespace AppSecrets {
/// The device token a paired computer speaks with the backend.
[[nodiscard]] SecretVault::Item deviceToken();
/// This user's long-lived pairing key.
[[nodiscard]] SecretVault::Item pairingKey();
/// Claude Code's credentials under this user's account name; only read.
[[nodiscard]] SecretVault::Item claudeCredentials();
[[nodiscard]] QList<SecretVault::Item> all();
}  // namespace AppSecrets
