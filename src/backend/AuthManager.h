#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class BackendClient;
class BackendCredential;
class QJsonObject;
class QTimer;

/// This computer's link to one phone account: it opens a pairing request (an 8-digit code and a
/// link), polls it until the phone approves, rejects or lets it expire, keeps the approved account
/// in the standard defaults and the device token it was issued in the credential store, and
/// unpairs. Main thread only.
class AuthManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPaired READ isPaired NOTIFY isPairedChanged)

public:
    /// Where the manager finds its backend and how this computer names itself.
    struct Environment {
        QString baseAddress{};
        QString publicKey{};
        std::shared_ptr<BackendCredential> credential{};
        QString deviceId{};
        QString deviceName{};
        /// Empty: no page, so the request has a code but no link.
        QString pairingPageAddress{};
        std::chrono::milliseconds pollInterval{std::chrono::seconds(2)};
        /// Why there is no backend, for the pairing views; absent when `baseAddress` is one.
        std::optional<QString> backendProblem{};

        /// The configured backend and the pairing page, the keychain's device token and this
        /// computer's identity; no backend (and no credential) while the settings are unusable.
        [[nodiscard]] static Environment standard();
    };

    /// Restores the stored pairing.
    explicit AuthManager(QObject* parent = nullptr);
    AuthManager(Environment environment, QObject* parent);
    ~AuthManager() override;

    /// The one instance, created on first use.
    [[nodiscard]] static AuthManager& shared();

    [[nodiscard]] bool isPaired() const { return m_isPaired; }
    /// Whether there is a backend to pair with.
    [[nodiscard]] bool hasBackend() const { return m_pairingClient != nullptr; }
    /// What the user must do before pairing can work; absent while there is a backend.
    [[nodiscard]] std::optional<QString> backendProblem() const;
    [[nodiscard]] const std::optional<QString>& userId() const { return m_userId; }
    [[nodiscard]] const std::optional<QString>& pairedDeviceName() const { return m_pairedDeviceName; }
    [[nodiscard]] const std::optional<QString>& pairedAccountEmail() const { return m_pairedAccountEmail; }
    [[nodiscard]] const std::optional<QString>& pairedAccountName() const { return m_pairedAccountName; }

    // The request being shown, and the last failure text of the pairing views.
    [[nodiscard]] const std::optional<QString>& pairingURL() const { return m_pairingURL; }
    [[nodiscard]] const std::optional<QString>& shortCode() const { return m_shortCode; }
    [[nodiscard]] const std::optional<QString>& error() const { return m_error; }

    /// Opens a new pairing request and polls it; failures land in `error`.
    QCoro::Task<> generatePairingRequest();
    /// Removes this device's row in the backend, tells the phone, and forgets the pairing; true
    /// when this computer is now unpaired.
    QCoro::Task<bool> disconnectMac();
    /// Forgets the pairing on this computer only; calling it again changes nothing more.
    void clearLocalPairing();

signals:
    void isPairedChanged();
    /// Announced on every assignment of the user id, present or not.
    void userIdChanged();
    void pairedAccountChanged();
    /// The code, link or failure text changed.
    void pairingRequestChanged();

private:
    struct Approval;

    void restorePairedUser();
    void publish(const std::optional<QString>& userId, const std::optional<QString>& deviceName,
                 const std::optional<QString>& accountEmail, const std::optional<QString>& accountName, bool paired);
    void publishRequest(const std::optional<QString>& token, const std::optional<QString>& code,
                        const std::optional<QString>& error);
    void setError(const std::optional<QString>& error);
    QCoro::Task<bool> withdrawShownRequest();
    void startPairingPoll(const QString& token);
    void stopPairingPoll();
    QCoro::Task<> checkPairingStatus(QString token);
    [[nodiscard]] std::optional<Approval> approvalOf(const QJsonObject& row) const;
    void completePairing(const Approval& approval);
    QCoro::Task<> sendPairingDisconnectedPush(QString userId);

    Environment m_environment;
    BackendClient* m_client = nullptr;         // speaks with the device token once there is one
    BackendClient* m_pairingClient = nullptr;  // the public key alone: pairing requests are its only rows
    QTimer* m_pollTimer = nullptr;

    bool m_isPaired = false;
    std::optional<QString> m_userId;
    std::optional<QString> m_pairedDeviceName;
    std::optional<QString> m_pairedAccountEmail;
    std::optional<QString> m_pairedAccountName;
    std::optional<QString> m_pairingToken;
    std::optional<QString> m_pairingURL;
    std::optional<QString> m_shortCode;
    std::optional<QString> m_error;
};
