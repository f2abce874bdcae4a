/*
 * Derives the pairing panel's block, texts and buttons from the account, and runs its pairing and
 * disconnect requests. A request raises a flag, awaits the account and lowers the flag; the result
 * itself reaches the panel through the account's state. Flag changes and account changes leave by
 * the same signal, on which views read the getters again.
 */
#include "ui/PairingPanelModel.h"

#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "platform/SoftAssert.h"
#include "ui/PairingAccount.h"
#include "ui/PairingQRImage.h"

#include <QPointer>

PairingPanelModel::PairingPanelModel(PairingAccount& account, std::shared_ptr<Pasteboard> pasteboard, QObject* parent)
    : QObject(parent), m_account(account), m_pasteboard(std::move(pasteboard))
{
    connect(&account, &PairingAccount::changed, this, &PairingPanelModel::changed);
}

QString PairingPanelModel::block() const
{
    // The order is the priority. A code the account still holds stays on show during a new
    // request, and progress hides an earlier error.
    if (m_account.isPaired())
        return QStringLiteral("paired");
    if (m_account.backendProblem())
        return QStringLiteral("unconfigured");
    if (m_account.shortCode())
        return QStringLiteral("code");
    if (m_generating)
        return QStringLiteral("progress");
    if (m_account.error())
        return QStringLiteral("error");
    return QStringLiteral("none");
}

QString PairingPanelModel::qrSource() const
{
    // Without a pairing page there is no link to encode, and a link too long for a QR code is
    // not drawn as a broken one: the code alone is shown.
    const auto url = m_account.pairingURL();
    return url && PairingQRImage::modules(*url) ? PairingQRImageProvider::source(*url) : QString();
}

QString PairingPanelModel::shortCode() const
{
    return m_account.shortCode().value_or(QString());
}

QString PairingPanelModel::error() const
{
    return m_account.error().value_or(QString());
}

QString PairingPanelModel::setupText() const
{
    const auto problem = m_account.backendProblem();
    if (!problem)
        return {};
    return QStringLiteral("Pairing needs a backend. ") + *problem +
           QStringLiteral("\n\nSet VESTIBROOK_BACKEND_URL to your project's address and VESTIBROOK_BACKEND_KEY to its "
                          "anon key, then start Vestibrook again. The set-up guide (supabase/README.md) shows where "
                          "to find both.");
}

bool PairingPanelModel::showsGenerateButton() const
{
    return !m_account.isPaired() && !m_account.backendProblem();
}

QString PairingPanelModel::generateTitle() const
{
    return m_account.shortCode() ? QStringLiteral("Regenerate") : QStringLiteral("Generate QR");
}

QString PairingPanelModel::deviceText() const
{
    return m_account.pairedDeviceName().value_or(QStringLiteral("Re-pair to detect mobile device"));
}

QString PairingPanelModel::accountText() const
{
    if (const auto email = m_account.pairedAccountEmail())
        return *email;
    return m_account.pairedAccountName().value_or(QStringLiteral("Re-pair to load account details"));
}

QString PairingPanelModel::accountNameText() const
{
    const auto name = m_account.pairedAccountName();
    const auto email = m_account.pairedAccountEmail();
    // Empty unless both exist and differ. With a name alone, `accountText` already shows it, so
    // repeating it here would double it.
    return name && email && *name != *email ? *name : QString();
}

QString PairingPanelModel::disconnectTitle() const
{
    return m_disconnecting ? QStringLiteral("Disconnecting...") : QStringLiteral("Disconnect this computer");
}

void PairingPanelModel::setFlag(bool& flag, bool value)
{
    // Notifies on a real change only, so setting a flag twice does not refresh the views twice.
    if (flag == value)
        return;
    flag = value;
    emit changed();
}

void PairingPanelModel::appear()
{
    // Goes by the short code, not the link, so a code without a pairing page also prevents a new
    // request.
    if (!m_account.isPaired() && !m_account.shortCode() && !m_account.backendProblem())
        requestPairingCode();
}

void PairingPanelModel::requestPairingCode()
{
    VB_ASSERT_MAIN_THREAD(return);
    if (m_generating)
        return;
    // Must be set before the coroutine starts. A QCoro task runs at once, and one that finished
    // without suspending would clear the flag first, leaving it stuck at true.
    setFlag(m_generating, true);
    (void)runPairingRequest();
}

QCoro::Task<> PairingPanelModel::runPairingRequest()
{
    // The model may be destroyed while the request is pending. The guard lives in the coroutine
    // frame and turns null then, so members are touched only after testing it.
    const QPointer<PairingPanelModel> self(this);
    co_await m_account.generatePairingRequest();
    if (self)
        setFlag(m_generating, false);
}

void PairingPanelModel::copyPairingURL()
{
    const auto url = m_account.pairingURL();
    if (!url)
        return;
    if (!m_pasteboard->setText(*url))
        Log::console(lcApp, "Pairing", QStringLiteral("could not put the pairing link on the clipboard"));
}

void PairingPanelModel::askToDisconnect()
{
    setFlag(m_showDisconnectConfirmation, true);
}

void PairingPanelModel::cancelDisconnect()
{
    setFlag(m_showDisconnectConfirmation, false);
}

void PairingPanelModel::confirmDisconnect()
{
    VB_ASSERT_MAIN_THREAD(return);
    // Closes the prompt even if a disconnect is already running; a second confirmation then does
    // nothing more.
    setFlag(m_showDisconnectConfirmation, false);
    if (m_disconnecting)
        return;
    setFlag(m_disconnecting, true);
    (void)runDisconnect();
}

QCoro::Task<> PairingPanelModel::runDisconnect()
{
    const QPointer<PairingPanelModel> self(this);
    // The returned bool is not used: the panel leaves "paired" when the account says so. The guard
    // works as in `runPairingRequest`.
    co_await m_account.disconnectMac();
    if (self)
        setFlag(m_disconnecting, false);
}
