/*
 * Adapts the authentication manager to the account interface the pairing views use. Queries and
 * requests go straight through with no copy of the state, and three manager signals become one
 * change signal.
 */
#include "ui/PairingAccount.h"

#include "backend/AuthManager.h"

namespace {

class AuthManagerAccount final : public PairingAccount {
public:
    explicit AuthManagerAccount(AuthManager& manager) : m_manager(manager)
    {
        // The list compiles because the three signals share one type; a signal with other
        // parameters needs its own connect.
        for (auto signal : {&AuthManager::isPairedChanged, &AuthManager::pairedAccountChanged,
                            &AuthManager::pairingRequestChanged})
            connect(&manager, signal, this, &PairingAccount::changed);
    }

    bool isPaired() const override { return m_manager.isPaired(); }
    std::optional<QString> backendProblem() const override { return m_manager.backendProblem(); }
    std::optional<QString> pairingURL() const override { return m_manager.pairingURL(); }
    std::optional<QString> shortCode() const override { return m_manager.shortCode(); }
    std::optional<QString> error() const override { return m_manager.error(); }
    std::optional<QString> pairedDeviceName() const override { return m_manager.pairedDeviceName(); }
    std::optional<QString> pairedAccountEmail() const override { return m_manager.pairedAccountEmail(); }
    std::optional<QString> pairedAccountName() const override { return m_manager.pairedAccountName(); }

    // The manager's own task is handed back, so no coroutine frame here refers to this adapter.
    QCoro::Task<> generatePairingRequest() override { return m_manager.generatePairingRequest(); }
    QCoro::Task<bool> disconnectMac() override { return m_manager.disconnectMac(); }

private:
    // Not owned; it must outlive the adapter.
    AuthManager& m_manager;
};

}  // namespace

std::unique_ptr<PairingAccount> PairingAccount::over(AuthManager& manager)
{
    return std::make_unique<AuthManagerAccount>(manager);
}
