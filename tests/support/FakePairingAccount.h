/*
 * Answers the pairing interface with fixed values for an unpaired machine: a URL and a short code
 * are on offer, and there is no error, backend problem or paired device.
 */
#pragma once

#include "ui/PairingAccount.h"

/// A pairing request shown and waiting for the phone, as on a first run.
class WaitingPairingAccount final : public PairingAccount {
public:
    bool isPaired() const override { return false; }
    std::optional<QString> backendProblem() const override { return std::nullopt; }
    // The last path segment repeats the code that shortCode() returns, so change both literals
    // together.
    std::optional<QString> pairingURL() const override { return QStringLiteral("https://pair.vestibrook.test/pair/04711235"); }
    std::optional<QString> shortCode() const override { return QStringLiteral("04711235"); }
    std::optional<QString> error() const override { return std::nullopt; }
    std::optional<QString> pairedDeviceName() const override { return std::nullopt; }
    std::optional<QString> pairedAccountEmail() const override { return std::nullopt; }
    std::optional<QString> pairedAccountName() const override { return std::nullopt; }
    // Completes without suspending and changes nothing, so the URL and code stay as they were.
    QCoro::Task<> generatePairingRequest() override { co_return; }
    QCoro::Task<bool> disconnectMac() override { co_return false; }
};
