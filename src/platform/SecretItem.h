#pragma once

#include <QString>

#include <QCoroTask>

#include <optional>

class Keychain;

/// One secret kept in the credential store, or in a private file (0600 in a 0700 folder) where
/// the store refuses it or cannot be reached. The file exists only while the latest value did not
/// reach the store, so a value there is newer than the store's.
class SecretItem {
public:
    /// `fallbackPath` empty: an item another program keeps, only read.
    SecretItem(Keychain& keychain, QString service, QString account, QString fallbackPath);

    [[nodiscard]] const QString& service() const { return m_service; }
    [[nodiscard]] const QString& account() const { return m_account; }

    /// The file's content (trimmed), else the store's item where it is text; absent when neither
    /// holds one.
    [[nodiscard]] QCoro::Task<std::optional<QString>> load() const;
    /// Keeps `value` in the store, else in the file; where neither takes it, the old value stays.
    QCoro::Task<> save(QString value) const;
    QCoro::Task<> remove() const;

private:
    [[nodiscard]] std::optional<QString> loadFromFile() const;
    [[nodiscard]] QString privateFallbackPath() const;

    Keychain& m_keychain;
    QString m_service;
    QString m_account;
    QString m_fallbackPath;
};
