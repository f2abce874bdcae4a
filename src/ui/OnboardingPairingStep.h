#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class Clock;
class ClockTimer;
class PairingAccount;
class Pasteboard;

/// The first-run pairing card: which state it shows (connected, code, preparing), its texts,
/// the copy chips with their short-lived marks, and new requests on demand. It starts no
/// request by itself. Main thread only.
class OnboardingPairingStep : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString cardState READ cardState NOTIFY changed)
    Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
    Q_PROPERTY(bool hasCode READ hasCode NOTIFY changed)
    Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
    Q_PROPERTY(QString link READ link NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString setupProblem READ setupProblem NOTIFY changed)
    Q_PROPERTY(QString deviceText READ deviceText NOTIFY changed)
    Q_PROPERTY(QString emailText READ emailText NOTIFY changed)
    Q_PROPERTY(bool copiedCode READ copiedCode NOTIFY changed)
    Q_PROPERTY(bool copiedURL READ copiedURL NOTIFY changed)
    Q_PROPERTY(QString continueTitle READ continueTitle NOTIFY changed)

public:
    static constexpr int qrImageSize = 320;
    static constexpr std::chrono::milliseconds copiedMarkDuration{1600};
    using QRMaker = std::function<QImage(const QString& text, int size)>;

    OnboardingPairingStep(PairingAccount& account, std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<Clock> clock,
                          QRMaker makeQR, QObject* parent = nullptr);
    ~OnboardingPairingStep() override;

    /// An 8-digit code as two groups of four; anything else unchanged.
    [[nodiscard]] static QString formatPairingCodeForDisplay(const QString& code);

    /// "connected", "unconfigured" (no backend to pair with), "code" or "preparing".
    [[nodiscard]] QString cardState() const;
    /// The QR image's address; empty while there is no link (no pairing page is set).
    [[nodiscard]] QString qrSource() const;
    [[nodiscard]] bool hasCode() const;
    /// The formatted code, or the "---- ----" placeholder.
    [[nodiscard]] QString codeText() const;
    [[nodiscard]] QString link() const;
    [[nodiscard]] QString error() const;
    /// What is wrong with the backend settings; empty while there is a backend.
    [[nodiscard]] QString setupProblem() const;
    [[nodiscard]] QString deviceText() const;
    [[nodiscard]] QString emailText() const;
    [[nodiscard]] bool copiedCode() const { return m_copiedCode; }
    [[nodiscard]] bool copiedURL() const { return m_copiedURL; }
    [[nodiscard]] QString continueTitle() const;

    Q_INVOKABLE void copyPairingCode();
    Q_INVOKABLE void copyPairingURL();
    /// A new pairing request; the account publishes its outcome.
    Q_INVOKABLE void launchPairingRequestTask();

signals:
    void changed();

private:
    /// The QR image of the current link, made once per link.
    [[nodiscard]] const QImage& qrImage() const;
    void copy(const QString& text, bool& mark);

    PairingAccount& m_account;
    std::shared_ptr<Pasteboard> m_pasteboard;
    std::shared_ptr<Clock> m_clock;
    QRMaker m_makeQR;
    mutable QString m_qrLink;
    mutable QImage m_qrImage;
    bool m_copiedCode = false;
    bool m_copiedURL = false;
    std::vector<std::unique_ptr<ClockTimer>> m_markResets;
};
