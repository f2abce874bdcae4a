/*
 * Presents an account's pairing state as card texts, flags and a cached QR image. The getters read
 * the account afresh, so forwarding its change signal as this object's own is enough to refresh
 * bound views. State kept here is limited to the QR cache and the two copy marks with their reset
 * timers.
 */
#include "ui/OnboardingPairingStep.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "ui/PairingAccount.h"
#include "ui/PairingQRImage.h"

#include <algorithm>

OnboardingPairingStep::OnboardingPairingStep(PairingAccount& account, std::shared_ptr<Pasteboard> pasteboard,
                                             std::shared_ptr<Clock> clock, QRMaker makeQR, QObject* parent)
    : QObject(parent),
      m_account(account),
      m_pasteboard(std::move(pasteboard)),
      m_clock(std::move(clock)),
      m_makeQR(std::move(makeQR))
{
    connect(&account, &PairingAccount::changed, this, &OnboardingPairingStep::changed);
}

OnboardingPairingStep::~OnboardingPairingStep() = default;

// Counts digits whatever separates them: "1234-5678" becomes "1234 5678", while the seven digits
// of "123-4567" come back with their dash.
QString OnboardingPairingStep::formatPairingCodeForDisplay(const QString& code)
{
    QString digits;
    for (const QChar c : code)
        if (c.isNumber())
            digits += c;
    return digits.size() == 8 ? digits.left(4) + u' ' + digits.right(4) : code;
}

const QImage& OnboardingPairingStep::qrImage() const
{
    const QString link = m_account.pairingURL().value_or(QString());
    // The remembered link starts empty, so the maker is not called before a link exists, and
    // losing the link clears the image. A null result is remembered too, until the link changes.
    if (link != m_qrLink) {
        m_qrLink = link;
        m_qrImage = link.isEmpty() ? QImage() : m_makeQR(link, qrImageSize);
    }
    return m_qrImage;
}

QString OnboardingPairingStep::cardState() const
{
    // Being paired outranks a backend problem, which outranks a code. An error has no state of its
    // own: without a code the card stays "preparing".
    if (m_account.isPaired())
        return QStringLiteral("connected");
    if (m_account.backendProblem())
        return QStringLiteral("unconfigured");
    return hasCode() ? QStringLiteral("code") : QStringLiteral("preparing");
}

QString OnboardingPairingStep::qrSource() const
{
    // Without a pairing page there is no link to encode: the code alone is shown.
    return qrImage().isNull() ? QString() : PairingQRImageProvider::source(link());
}

bool OnboardingPairingStep::hasCode() const
{
    return m_account.shortCode().has_value();
}

QString OnboardingPairingStep::codeText() const
{
    const auto code = m_account.shortCode();
    return code ? formatPairingCodeForDisplay(*code) : QStringLiteral("---- ----");
}

QString OnboardingPairingStep::link() const
{
    return m_account.pairingURL().value_or(QString());
}

QString OnboardingPairingStep::error() const
{
    return m_account.error().value_or(QString());
}

QString OnboardingPairingStep::setupProblem() const
{
    return m_account.backendProblem().value_or(QString());
}

QString OnboardingPairingStep::deviceText() const
{
    return m_account.pairedDeviceName().value_or(QStringLiteral("iPhone 연결됨"));
}

QString OnboardingPairingStep::emailText() const
{
    return m_account.pairedAccountEmail().value_or(QString());
}

QString OnboardingPairingStep::continueTitle() const
{
    // The labels read "next step" once paired and "later" before.
    return m_account.isPaired() ? QStringLiteral("다음 단계") : QStringLiteral("나중에");
}

void OnboardingPairingStep::copyPairingCode()
{
    // Copies the account's own code, without the display space.
    if (const auto code = m_account.shortCode())
        copy(*code, m_copiedCode);
}

void OnboardingPairingStep::copyPairingURL()
{
    if (const auto url = m_account.pairingURL())
        copy(*url, m_copiedURL);
}

// Each press schedules its own reset and none cancels another: the first reset ends the mark.
void OnboardingPairingStep::copy(const QString& text, bool& mark)
{
    if (!m_pasteboard->setText(text))
        Log::console(lcApp, "Onboarding", QStringLiteral("could not put the pairing text on the clipboard"));
    mark = true;
    emit changed();
    std::erase_if(m_markResets, [](const auto& timer) { return !timer->isActive(); });
    // `mark` must be one of the member flags, since the reference outlives this call. Presses at 0
    // and 1000 ms clear the mark at 1600 ms.
    m_markResets.push_back(m_clock->startTimer(copiedMarkDuration, false, [this, &mark] {
        mark = false;
        emit changed();
    }));
}

void OnboardingPairingStep::launchPairingRequestTask()
{
    (void)m_account.generatePairingRequest();
}
