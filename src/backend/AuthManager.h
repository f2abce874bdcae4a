#pragma once

#include <QObject>
#include <QString>

#include <optional>

/// This computer's link to one phone account: whether it is paired and with whom. The pairing
/// survives restarts in the standard defaults. Main thread only.
class AuthManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPaired READ isPaired NOTIFY isPairedChanged)

public:
    /// Restores the stored pairing.
    explicit AuthManager(QObject* parent = nullptr);

    /// The one instance, created on first use.
    [[nodiscard]] static AuthManager& shared();

    [[nodiscard]] bool isPaired() const { return m_isPaired; }
    [[nodiscard]] const std::optional<QString>& userId() const { return m_userId; }
    [[nodiscard]] const std::optional<QString>& pairedDeviceName() const { return m_pairedDeviceName; }
    [[nodiscard]] const std::optional<QString>& pairedAccountEmail() const { return m_pairedAccountEmail; }
    [[nodiscard]] const std::optional<QString>& pairedAccountName() const { return m_pairedAccountName; }

    /// Forgets the pairing on this computer only; calling it again changes nothing more.
    void clearLocalPairing();

signals:
    void isPairedChanged();
    /// Announced on every assignment of the user id, present or not.
    void userIdChanged();
    void pairedAccountChanged();

private:
    void restorePairedUser();
    void publish(const std::optional<QString>& userId, const std::optional<QString>& deviceName,
                 const std::optional<QString>& accountEmail, const std::optional<QString>& accountName, bool paired);

    bool m_isPaired = false;
    std::optional<QString> m_userId;
    std::optional<QString> m_pairedDeviceName;
    std::optional<QString> m_pairedAccountEmail;
    std::optional<QString> m_pairedAccountName;
};
