#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class AuthManager;

/// What the pairing panel reads and asks of the account and pairing manager; tests put a
/// recording fake in its place.
class PairingAccount : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    [[nodiscard]] virtual bool isPaired() const = 0;
    /// Why pairing cannot work on this computer (no usable backend is set); absent when it can.
    [[nodiscard]] virtual std::optional<QString> backendProblem() const = 0;
    [[nodiscard]] virtual std::optional<QString> pairingURL() const = 0;
    [[nodiscard]] virtual std::optional<QString> shortCode() const = 0;
    [[nodiscard]] virtual std::optional<QString> error() const = 0;
    [[nodiscard]] virtual std::optional<QString> pairedDeviceName() const = 0;
    [[nodiscard]] virtual std::optional<QString> pairedAccountEmail() const = 0;
    [[nodiscard]] virtual std::optional<QString> pairedAccountName() const = 0;

    virtual QCoro::Task<> generatePairingRequest() = 0;
    virtual QCoro::Task<bool> disconnectMac() = 0;

    /// The manager's published state, as one account (which `manager` must outlive).
    [[nodiscard]] static std::unique_ptr<PairingAccount> over(AuthManager& manager);

signals:
    /// Any of the values above changed.
    void changed();
};
