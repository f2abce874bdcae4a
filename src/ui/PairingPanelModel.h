#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

class PairingAccount;
class Pasteboard;

/// The pairing panel: which block it shows (paired, QR code, progress, error or nothing), its
/// texts, and the requests it makes of the account. It holds no pairing state of its own
/// beyond its three flags. Main thread only.
class PairingPanelModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString block READ block NOTIFY changed)
    Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
    Q_PROPERTY(QString shortCode READ shortCode NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString setupText READ setupText NOTIFY changed)
    Q_PROPERTY(bool showsGenerateButton READ showsGenerateButton NOTIFY changed)
    Q_PROPERTY(QString generateTitle READ generateTitle NOTIFY changed)
    Q_PROPERTY(bool generating READ generating NOTIFY changed)
    Q_PROPERTY(QString deviceText READ deviceText NOTIFY changed)
    Q_PROPERTY(QString accountText READ accountText NOTIFY changed)
    Q_PROPERTY(QString accountNameText READ accountNameText NOTIFY changed)
    Q_PROPERTY(bool disconnecting READ disconnecting NOTIFY changed)
    Q_PROPERTY(QString disconnectTitle READ disconnectTitle NOTIFY changed)
    Q_PROPERTY(bool showDisconnectConfirmation READ showDisconnectConfirmation NOTIFY changed)

public:
    PairingPanelModel(PairingAccount& account, std::shared_ptr<Pasteboard> pasteboard, QObject* parent = nullptr);

    /// "paired", "unconfigured" (no backend to pair with), "code", "progress", "error" or "none".
    [[nodiscard]] QString block() const;
    /// The QR image's address for the views; empty without a link (no pairing page is set).
    [[nodiscard]] QString qrSource() const;
    [[nodiscard]] QString shortCode() const;
    [[nodiscard]] QString error() const;
    /// What is wrong with the backend settings and how to set them; empty while there is a backend.
    [[nodiscard]] QString setupText() const;
    [[nodiscard]] bool showsGenerateButton() const;
    [[nodiscard]] QString generateTitle() const;
    [[nodiscard]] bool generating() const { return m_generating; }
    [[nodiscard]] QString deviceText() const;
    [[nodiscard]] QString accountText() const;
    /// The account's name when it is shown beside a different e-mail; empty otherwise.
    [[nodiscard]] QString accountNameText() const;
    [[nodiscard]] bool disconnecting() const { return m_disconnecting; }
    [[nodiscard]] QString disconnectTitle() const;
    [[nodiscard]] bool showDisconnectConfirmation() const { return m_showDisconnectConfirmation; }

    /// The panel came on screen: asks for a code unless paired, a link exists or there is no backend.
    Q_INVOKABLE void appear();
    /// Starts a pairing request unless one started here is in flight.
    Q_INVOKABLE void requestPairingCode();
    /// Puts the shown link on the clipboard.
    Q_INVOKABLE void copyPairingURL();
    Q_INVOKABLE void askToDisconnect();
    Q_INVOKABLE void cancelDisconnect();
    Q_INVOKABLE void confirmDisconnect();

signals:
    void changed();

private:
    QCoro::Task<> runPairingRequest();
    QCoro::Task<> runDisconnect();
    void setFlag(bool& flag, bool value);

    PairingAccount& m_account;
    std::shared_ptr<Pasteboard> m_pasteboard;
    bool m_generating = false;
    bool m_disconnecting = false;
    bool m_showDisconnectConfirmation = false;
};
