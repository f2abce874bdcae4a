/*
 * Pairs this computer with a phone's account and undoes that pairing. A new request first
 * withdraws the one still shown, then a timer polls the row of the new one until it is approved,
 * rejected or expired. An approval yields a device token, whose claims name the account; the
 * credential and the account details are stored before listeners are told. m_pairingToken names
 * the request being shown, and a poll answer for another one is dropped. Unpairing removes the
 * device row on the backend first and the local state only once that has succeeded.
 */
#include "backend/AuthManager.h"

#include "backend/BackendClient.h"
#include "backend/BackendConfig.h"
#include "backend/BackendCredential.h"
#include "backend/DeviceIdentity.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "services/AppSignals.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <array>

namespace {

// These names are the stored format: restorePairedUser reads what completePairing wrote, so
// renaming one loses that value for computers already paired.
const QString kUserId = QStringLiteral("vestibrook_paired_user_id");
const QString kDeviceName = QStringLiteral("vestibrook_paired_device_name");
const QString kAccountEmail = QStringLiteral("vestibrook_paired_account_email");
const QString kAccountName = QStringLiteral("vestibrook_paired_account_name");
const QString kNotConfigured = QStringLiteral("Supabase client not configured");
// Exactly eight digits, leading zeros included: 01234567 passes, 1234567 does not.
const QRegularExpression kShortCode(QStringLiteral("^[0-9]{8}$"));

std::optional<QString> storedString(const Defaults& store, const QString& key)
{
    // Keeps a key that was never stored apart from one stored as an empty string.
    return store.contains(key) ? std::optional<QString>(store.string(key)) : std::nullopt;
}

void storeOrRemove(Defaults& store, const QString& key, const std::optional<QString>& value)
{
    if (value)
        store.set(key, *value);
    else
        store.remove(key);
}

std::optional<QString> stringField(const QJsonObject& row, const char* key)
{
    const QJsonValue value = row.value(QLatin1String(key));
    // A missing field, a null and a number all count as absent, but an empty string is still a
    // value, so callers for whom empty is wrong test for it themselves.
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

/// The request's secret: whoever holds it reads the request back, with the device token the
/// approval put there, so it comes from the system's secure source.
QString securePairingToken()
{
    // Four words of 32 bits make the 16 bytes that fromRfc4122 takes.
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char*>(words.data()), sizeof(words));
    // Keeps the low four random bits and sets the high four: 0xab becomes 0x4b.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xff becomes 0xbf. Together with
    // the version this leaves 122 random bits.
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toUpper();
}

void logAuth(const QString& line)
{
    Log::console(lcBackend, line);
}

}  // namespace

/// What an approved request hands this computer: the account comes from the signed token the
/// approval issued, never from a column of the request row.
struct AuthManager::Approval {
    // Becomes this computer's credential when the pairing completes.
    QString deviceToken;
    // Never empty here: approvalOf gives no approval without it.
    QString userId;
    // This and the two below come from the request row and may be absent; they have no say in
    // which account is paired.
    std::optional<QString> phoneName;
    std::optional<QString> accountEmail;
    std::optional<QString> accountName;
};

AuthManager::Environment AuthManager::Environment::standard()
{
    // Only the reason is filled in, for backendProblem to pass on.
    if (!BackendConfig::isBackendConfigured())
        return {.backendProblem = BackendConfig::problem()};
    return {.baseAddress = BackendConfig::baseAddress(),
            .publicKey = BackendConfig::publicKey(),
            .credential = KeychainCredential::shared(),
            .deviceId = DeviceIdentity::deviceId(),
            .deviceName = DeviceIdentity::deviceName(),
            .pairingPageAddress = BackendConfig::pairingPageAddress()};
}

AuthManager::AuthManager(QObject* parent) : AuthManager(Environment::standard(), parent) {}

AuthManager::AuthManager(Environment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)), m_pollTimer(new QTimer(this))
{
    // The timer is not started here; it runs only while a request is polled.
    m_pollTimer->setInterval(m_environment.pollInterval);
    connect(m_pollTimer, &QTimer::timeout, this, [this] {
        // A slow answer can overlap the next tick. Once one of them settles the request,
        // m_pairingToken is cleared and the other's answer is dropped.
        if (m_pairingToken)
            (void)checkPairingStatus(*m_pairingToken);
    });
    const QUrl base(m_environment.baseAddress, QUrl::StrictMode);
    // The host is checked as well because an address without a scheme, such as example/api, is a
    // valid relative URL with no host. No client is made then, and the pairing calls report that
    // none is configured.
    if (!m_environment.baseAddress.isEmpty() && base.isValid() && !base.host().isEmpty()) {
        m_client = new BackendClient(base, m_environment.publicKey, m_environment.credential, this);
        // Gets no credential: a request is opened and polled before an approval has issued a
        // device token.
        m_pairingClient = new BackendClient(base, m_environment.publicKey, nullptr, this);
    }
    // The signals this emits fire before anyone outside can have connected, so users of a new
    // manager must read its state once themselves.
    restorePairedUser();
}

AuthManager::~AuthManager() = default;

std::optional<QString> AuthManager::backendProblem() const
{
    if (hasBackend())
        return std::nullopt;
    return m_environment.backendProblem.value_or(kNotConfigured);
}

AuthManager& AuthManager::shared()
{
    // The static is a plain pointer, so the manager is not destroyed along with the statics at
    // exit, when the application object is already gone.
    static AuthManager* manager = new AuthManager;  // never replaced
    return *manager;
}

void AuthManager::restorePairedUser()
{
    const auto store = Defaults::standard();
    const QString userId = store->string(kUserId);
    // The user id alone decides whether this computer is paired; a name or an email left without
    // it is ignored.
    if (userId.isEmpty()) {
        publish(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
        return;
    }
    publish(userId, storedString(*store, kDeviceName), storedString(*store, kAccountEmail),
            storedString(*store, kAccountName), true);
}

// ── Pairing request ──────────────────────────────────────────────────────────────────────────

QCoro::Task<> AuthManager::generatePairingRequest()
{
    if (!m_pairingClient) {
        setError(kNotConfigured);
        co_return;
    }
    // Sits in the coroutine's frame and turns null when the manager is destroyed, so it can be
    // tested after each wait.
    QPointer<AuthManager> self(this);
    setError(std::nullopt);
    const bool withdrawn = co_await withdrawShownRequest();
    // False means that the withdrawal failed or that the phone had already approved the old
    // request. Showing a new code would be wrong in both cases.
    if (!withdrawn || !self)
        co_return;

    const QString token = securePairingToken();
    const BackendResponse expired = co_await m_pairingClient->rpc(QStringLiteral("expire_stale_pending_pairings"));
    if (!self)
        co_return;
    // Clearing out old requests is only housekeeping, so its failure does not stop the new one.
    if (!expired.ok())
        logAuth(QStringLiteral("AuthManager: expire_stale_pending_pairings failed (non-fatal): ")
                + expired.error->description());

    // The backend draws the code, so no other caller can hold it first.
    const QJsonObject params{{"p_pairing_token", token},
                             {"p_device_id", m_environment.deviceId},
                             {"p_device_name", m_environment.deviceName}};
    const BackendResponse opened = co_await m_pairingClient->rpc(QStringLiteral("open_pairing_request"), params);
    if (!self)
        co_return;
    if (!opened.ok()) {
        setError(QStringLiteral("Failed to generate pairing request: ") + opened.error->description());
        co_return;
    }
    // toString gives an empty string for anything but a JSON string, so a code sent as a number
    // fails the check below too.
    const QString code = opened.value.toString();
    if (!kShortCode.match(code).hasMatch()) {
        setError(QStringLiteral("Failed to generate pairing request: the backend answered no pairing code"));
        co_return;
    }
    // Shows the code before polling starts; the first check comes one full interval later.
    publishRequest(token, code, std::nullopt);
    startPairingPoll(token);
}

QCoro::Task<bool> AuthManager::withdrawShownRequest()
{
    if (!m_pairingToken)
        co_return true;
    // A code still open after a new one is shown could be approved on the phone while this
    // computer polls only the new one: the phone would count a pairing that never completes here.
    QPointer<AuthManager> self(this);
    // Copied because the member can change during the wait. The member itself stays set, since
    // checkPairingStatus accepts only an answer for the request still shown.
    const QString token = *m_pairingToken;
    const QJsonObject params{{"p_pairing_token", token}};
    const BackendResponse withdrawn = co_await m_pairingClient->rpc(QStringLiteral("withdraw_pairing_request"), params);
    if (!self)
        co_return false;
    // The old request may still be open, so its code stays on show and its polling goes on; only
    // the error is added.
    if (!withdrawn.ok()) {
        setError(QStringLiteral("Failed to generate pairing request: ") + withdrawn.error->description());
        co_return false;
    }
    if (withdrawn.value.toString() == QLatin1String("approved")) {
        co_await checkPairingStatus(token);  // the phone was quicker: take that pairing
        co_return false;
    }
    co_return true;
}

void AuthManager::startPairingPoll(const QString& token)
{
    m_pairingToken = token;
    // Starting a running timer restarts its interval, so a new request gets a full one.
    m_pollTimer->start();
}

void AuthManager::stopPairingPoll()
{
    // Stops further ticks only. A check already waiting for its answer goes on, and the token
    // comparison after its wait decides whether that answer counts.
    m_pollTimer->stop();
}

// The token is taken by value: the caller passes the contents of m_pairingToken, which can be
// cleared while this waits.
QCoro::Task<> AuthManager::checkPairingStatus(QString token)
{
    if (!m_pairingClient)
        co_return;
    QPointer<AuthManager> self(this);
    const BackendResponse answer = co_await m_pairingClient->select(
        BackendQuery(QStringLiteral("pairing_requests"))
            .eq(QStringLiteral("pairing_token"), token)
            .single()
            .header("x-pairing-token", token.toUtf8()));
    // A failed read, an unusable row, or the answer for a request no longer shown: the next tick decides.
    if (!self || !answer.ok() || m_pairingToken != token)
        co_return;
    const QJsonObject row = answer.value.toObject();
    const std::optional<QString> status = stringField(row, "status");
    // An answer that is not an object has turned into an empty one and ends here, with polling
    // still on.
    if (!status || !stringField(row, "pairing_token"))
        co_return;
    if (*status == QLatin1String("approved")) {
        // An approved row without a usable token changes nothing, and the next tick reads it
        // again. The same holds for a status not named here.
        if (const auto approval = approvalOf(row)) {
            stopPairingPoll();
            completePairing(*approval);
        }
    } else if (*status == QLatin1String("rejected") || *status == QLatin1String("expired")) {
        stopPairingPoll();
        // Clears the token and the code together with setting the message, so a dead code is not
        // shown beside it.
        publishRequest(std::nullopt, std::nullopt,
                       *status == QLatin1String("rejected")
                           ? QStringLiteral("iPhone에서 연결이 거절되었습니다. 새 코드를 생성하세요.")
                           : QStringLiteral("페어링 코드가 만료되었습니다. 새 코드를 생성하세요."));
    }
}

std::optional<AuthManager::Approval> AuthManager::approvalOf(const QJsonObject& row) const
{
    const std::optional<QString> deviceToken = stringField(row, "device_token");
    if (!deviceToken || deviceToken->isEmpty())
        return std::nullopt;
    const QJsonObject claims = BackendTokens::claims(*deviceToken);
    const QString userId = claims.value(QLatin1String("sub")).toString();
    // The token must name this computer: with the device id A here, a token issued for B gives no
    // approval.
    if (userId.isEmpty() || claims.value(QLatin1String("device_id")).toString() != m_environment.deviceId)
        return std::nullopt;
    return Approval{.deviceToken = *deviceToken,
                    .userId = userId,
                    .phoneName = stringField(row, "approved_device_name"),
                    .accountEmail = stringField(row, "account_email"),
                    .accountName = stringField(row, "account_name")};
}

void AuthManager::completePairing(const Approval& approval)
{
    // The credential is replaced before publish emits its signals, so a listener that calls the
    // backend at once already uses the new token.
    if (m_environment.credential)
        m_environment.credential->replace(approval.deviceToken);
    const auto store = Defaults::standard();
    store->set(kUserId, approval.userId);
    // An absent detail removes the stored one, so an earlier account's name or email cannot stay
    // beside the new user id.
    storeOrRemove(*store, kDeviceName, approval.phoneName);
    storeOrRemove(*store, kAccountEmail, approval.accountEmail);
    storeOrRemove(*store, kAccountName, approval.accountName);
    publish(approval.userId, approval.phoneName, approval.accountEmail, approval.accountName, true);
    // Clearing the request last also makes answers to checks still under way count as outdated.
    publishRequest(std::nullopt, std::nullopt, std::nullopt);
}

// ── Unpairing ────────────────────────────────────────────────────────────────────────────────

QCoro::Task<bool> AuthManager::disconnectMac()
{
    if (!m_client) {
        setError(kNotConfigured);
        co_return false;
    }
    // With no account there is no row to delete, so unpairing twice succeeds and still announces
    // itself.
    if (!m_userId || m_userId->isEmpty()) {
        clearLocalPairing();
        emit AppSignals::shared().didUnpairCurrentMac();
        co_return true;
    }
    // Without the id the row cannot be named, so the pairing is kept instead of being cleared here
    // while the row stays.
    if (m_environment.deviceId.isEmpty()) {
        setError(QStringLiteral("This computer's device id is missing"));
        co_return false;
    }
    setError(std::nullopt);
    QPointer<AuthManager> self(this);
    // Copied, since the member may change while the calls below wait.
    const QString userId = *m_userId;
    const BackendResponse removed = co_await m_client->remove(BackendQuery(QStringLiteral("paired_devices"))
                                                                  .eq(QStringLiteral("user_id"), userId)
                                                                  .eq(QStringLiteral("device_id"), m_environment.deviceId));
    if (!self)
        co_return false;
    // The local pairing is still whole at this point, so the user can simply try again.
    if (!removed.ok()) {
        setError(QStringLiteral("Failed to disconnect this computer: ") + removed.error->description());
        co_return false;
    }
    // Sent before the local state is cleared, because m_client works with the credential that
    // clearLocalPairing wipes.
    co_await sendPairingDisconnectedPush(userId);
    if (!self)
        co_return false;
    clearLocalPairing();
    emit AppSignals::shared().didUnpairCurrentMac();
    co_return true;
}

QCoro::Task<> AuthManager::sendPairingDisconnectedPush(QString userId)
{
    const QString deviceId = m_environment.deviceId;
    const QJsonObject body{{"session_id", QString(QStringLiteral("pairing-") + deviceId)},
                           {"user_id", userId},
                           {"device_id", deviceId},
                           {"type", "pairing_disconnected"},
                           {"device_name", m_environment.deviceName}};
    // Only the answer is read after this wait; the caller checks whether the manager still exists.
    const BackendResponse pushed = co_await m_client->invoke(QStringLiteral("push-notification"), body);
    if (!pushed.ok())
        logAuth(QStringLiteral("AuthManager: pairing disconnect push failed (non-fatal): ") + pushed.error->description());
}

void AuthManager::clearLocalPairing()
{
    const auto store = Defaults::standard();
    for (const QString& key : {kUserId, kDeviceName, kAccountEmail, kAccountName})
        store->remove(key);
    // Cleared before the signals below, so listeners do not act with the old token.
    if (m_environment.credential)
        m_environment.credential->clear();
    publish(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    stopPairingPoll();
    publishRequest(std::nullopt, std::nullopt, std::nullopt);
}

// ── Published state ──────────────────────────────────────────────────────────────────────────

void AuthManager::publish(const std::optional<QString>& userId, const std::optional<QString>& deviceName,
                          const std::optional<QString>& accountEmail, const std::optional<QString>& accountName,
                          bool paired)
{
    // The order shows to listeners: at userIdChanged the account details and the paired flag are
    // still the earlier ones. Those that need the details should wait for pairedAccountChanged.
    m_userId = userId;
    emit userIdChanged();
    m_pairedDeviceName = deviceName;
    m_pairedAccountEmail = accountEmail;
    m_pairedAccountName = accountName;
    emit pairedAccountChanged();
    const bool pairedChanged = m_isPaired != paired;
    m_isPaired = paired;
    // Going from one account straight to another leaves the flag true, so only the two signals
    // above tell of it.
    if (pairedChanged)
        emit isPairedChanged();
}

void AuthManager::publishRequest(const std::optional<QString>& token, const std::optional<QString>& code,
                                 const std::optional<QString>& error)
{
    m_pairingToken = token;
    m_shortCode = code;
    const bool hasPage = !m_environment.pairingPageAddress.isEmpty();
    // Needs both a code and a page address; the code 01234567 gives an address ending in
    // /pair/01234567.
    m_pairingURL = code && hasPage
                       ? std::optional<QString>(m_environment.pairingPageAddress + QStringLiteral("/pair/") + *code)
                       : std::nullopt;
    m_error = error;
    emit pairingRequestChanged();
}

void AuthManager::setError(const std::optional<QString>& error)
{
    // Unlike publishRequest, this leaves the token, the code and the address as they are.
    m_error = error;
    emit pairingRequestChanged();
}
