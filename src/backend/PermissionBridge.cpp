/*
 * Keeps the in-memory record that ties a prompt's publication, its push and the phone's decision
 * together, and runs the timer that polls for decisions. A request goes from beginPresentation
 * through notePublishedRow to markResolved and takeAnsweredRows, which turns its published rows
 * into resolved ones. Handing a decision over is bracketed by openDecisionGate and
 * closeDecisionGate. Times come in from the callers, and outdated entries are dropped when a map
 * is next used, not by a timer.
 */
#include "backend/PermissionBridge.h"

#include "backend/RealtimeClient.h"
#include "backend/RealtimeSubscriptions.h"
#include "platform/Log.h"

#include <QTimer>

namespace {

constexpr qint64 kResolvedKeySeconds = 60;
constexpr qint64 kRepeatWindowMs = 5000;
constexpr qint64 kDeliveredMemorySecs = 30;
constexpr qint64 kResolvedRowSecs = 600;

// Both m_resolvedKeys and m_publishedRows are keyed by this text, so an answer finds the rows
// published for the same request.
QString resolutionKey(const QString& sessionId, const QString& dedupKey)
{
    return sessionId + u'|' + dedupKey;
}

// An entry exactly at the cut-off goes too, so what stays is strictly later.
void dropUntil(QHash<QString, QDateTime>& times, const QDateTime& cutOff)
{
    times.removeIf([&](const auto& entry) { return entry.value() <= cutOff; });
}

}  // namespace

PermissionBridge::PermissionBridge(BackendClient* client, QString deviceId, const AccountLink& account,
                                   PermissionRows& rows, FunctionsClient& functions,
                                   const std::shared_ptr<MirrorHost>& appHost, Host& host, const Clock& clock,
                                   std::chrono::milliseconds pollInterval)
    : m_client(client),
      m_deviceId(std::move(deviceId)),
      m_account(account),
      m_rows(rows),
      m_functions(functions),
      m_appHost(appHost),
      m_host(host),
      m_clock(clock),
      m_pollInterval(pollInterval)
{
}

PermissionBridge::~PermissionBridge() = default;

void PermissionBridge::subscribe(RealtimeSubscriptions& realtime)
{
    // Kept so that startDecisionPolling can ask for the channel again; the check below makes a
    // repeated call harmless to a channel already held.
    m_realtime = &realtime;
    if (realtime.has(RealtimeSubscriptions::Purpose::permissions))
        return;
    Log::realtime(QStringLiteral("subscribePermissionRealtime called"));
    realtime.keep(RealtimeSubscriptions::Purpose::permissions, QStringLiteral("public:permissions"),
                  QStringLiteral("permissions"), [this](const RealtimeChange& change) { handleChange(change); });
}

void PermissionBridge::noteResolved(const QString& sessionId, const QDateTime& at)
{
    m_resolvedAt.insert(sessionId, at);
}

void PermissionBridge::markResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at,
                                    const std::optional<QString>& decision)
{
    m_resolvedAt.insert(sessionId, at);
    // Without a key only the session counts as resolved, and a publication under way cannot
    // recognise its request as answered.
    if (!dedupKey.isEmpty()) {
        Resolution& resolution = m_resolvedKeys[resolutionKey(sessionId, dedupKey)];
        resolution.at = at;
        if (decision)
            resolution.decision = decision;
    }
    m_presentedAt.remove(sessionId);
}

bool PermissionBridge::isResolvedSince(const QString& sessionId, const QDateTime& cutOff)
{
    // The query itself prunes: a later call with an earlier cut-off no longer finds what this one
    // dropped.
    dropUntil(m_resolvedAt, cutOff);
    return m_resolvedAt.contains(sessionId);
}

QHash<QString, QDateTime> PermissionBridge::resolvedSince(const QDateTime& cutOff)
{
    dropUntil(m_resolvedAt, cutOff);
    return m_resolvedAt;
}

bool PermissionBridge::wasKeyResolved(const QString& sessionId, const QString& dedupKey,
                                      const std::optional<QDateTime>& receivedAt, const QDateTime& now)
{
    return keyResolution(sessionId, dedupKey, receivedAt, now).has_value();
}

std::optional<PermissionBridge::Resolution> PermissionBridge::keyResolution(const QString& sessionId,
                                                                            const QString& dedupKey,
                                                                            const std::optional<QDateTime>& receivedAt,
                                                                            const QDateTime& now)
{
    // With now at 12:01:00 the cut-off is 12:00:00: an answer given at 12:00:00 is forgotten, one
    // given at 12:00:01 still counts.
    const QDateTime cutOff = now.addSecs(-kResolvedKeySeconds);
    m_resolvedKeys.removeIf([&](const auto& entry) { return entry.value().at <= cutOff; });
    const auto resolved = m_resolvedKeys.constFind(resolutionKey(sessionId, dedupKey));
    // An answer older than the request's arrival belongs to an earlier request of the same text.
    // Without an arrival time, a remembered answer of the key counts.
    if (resolved == m_resolvedKeys.cend() || (receivedAt && resolved->at < *receivedAt))
        return std::nullopt;
    return *resolved;
}

void PermissionBridge::notePublishedRow(const QString& sessionId, const QString& dedupKey,
                                        const std::optional<QDateTime>& receivedAt, qint64 rowId)
{
    m_publishedRows[resolutionKey(sessionId, dedupKey)].append({rowId, receivedAt});
}

QList<qint64> PermissionBridge::takeAnsweredRows(const QString& sessionId, const QString& dedupKey,
                                                 const Resolution& resolution)
{
    // Ages are measured from this resolution, not from the clock, so rows resolved 600 seconds or
    // more before it are dropped here.
    const QDateTime cutOff = resolution.at.addSecs(-kResolvedRowSecs);
    m_resolvedRows.removeIf([&](const auto& entry) { return entry.value().at <= cutOff; });
    const auto published = m_publishedRows.find(resolutionKey(sessionId, dedupKey));
    if (published == m_publishedRows.end())
        return {};
    QList<qint64> answered;
    published->removeIf([&](const PublishedRow& row) {
        // For an answer at 12:00:05, a row whose request arrived at 12:00:07 stays published,
        // while one from 12:00:05 or with no arrival time is taken as answered.
        if (row.receivedAt && *row.receivedAt > resolution.at)
            return false;
        answered << row.id;
        m_resolvedRows.insert(row.id, resolution);
        return true;
    });
    if (published->isEmpty())
        m_publishedRows.erase(published);
    return answered;
}

std::optional<PermissionBridge::Resolution> PermissionBridge::rowResolution(qint64 rowId) const
{
    const auto resolved = m_resolvedRows.constFind(rowId);
    return resolved == m_resolvedRows.cend() ? std::nullopt : std::optional(*resolved);
}

void PermissionBridge::beginPresentation(const QString& sessionId, const QDateTime& at)
{
    // Only the session's mark is lifted; the answered keys stay, so an old request is still
    // recognised by its key while a new one is shown.
    m_resolvedAt.remove(sessionId);
    m_presentedAt.insert(sessionId, at);
}

void PermissionBridge::forgetPresentation(const QString& sessionId)
{
    m_presentedAt.remove(sessionId);
}

std::optional<QDateTime> PermissionBridge::presentedAt(const QString& sessionId) const
{
    const auto presented = m_presentedAt.constFind(sessionId);
    return presented == m_presentedAt.cend() ? std::nullopt : std::optional(*presented);
}

QHash<QString, QDateTime> PermissionBridge::presentingSince(const QDateTime& cutOff)
{
    dropUntil(m_presentedAt, cutOff);
    return m_presentedAt;
}

bool PermissionBridge::claimPush(const QString& pushKey)
{
    // The look and the insert run without suspending in between, so of two publications with the
    // same content only the first gets true.
    if (m_pushesSent.contains(pushKey))
        return false;
    m_pushesSent.insert(pushKey);
    return true;
}

void PermissionBridge::forgetPush(const QString& pushKey)
{
    m_pushesSent.remove(pushKey);
}

// A caller that gets `delivered` holds the key and must call closeDecisionGate, or later decisions
// for it are answered `inFlight` for good.
RemoteDecisionOutcome PermissionBridge::openDecisionGate(const QString& key, const QDateTime& at)
{
    const auto last = m_deliveredAt.constFind(key);
    // After a delivery at 10:00:00.000, a repeat at 10:00:04.999 is turned away and one at
    // 10:00:05.000 may pass.
    if (last != m_deliveredAt.cend() && last->msecsTo(at) < kRepeatWindowMs)
        return RemoteDecisionOutcome::alreadyDelivered;
    if (m_deliveriesInFlight.contains(key))
        return RemoteDecisionOutcome::inFlight;
    // The memory of 30 seconds exceeds the repeat window of 5, so this never drops an entry the
    // check above still needs.
    dropUntil(m_deliveredAt, at.addSecs(-kDeliveredMemorySecs));
    m_deliveriesInFlight.insert(key);
    return RemoteDecisionOutcome::delivered;
}

void PermissionBridge::closeDecisionGate(const QString& key, std::optional<QDateTime> deliveredAt)
{
    // Without a time no delivery is remembered, so the same decision may be tried again at once.
    if (deliveredAt)
        m_deliveredAt.insert(key, *deliveredAt);
    m_deliveriesInFlight.remove(key);
}

// The resolved sessions and keys, the deliveries in flight and the watched sessions are left as
// they are; a running delivery still closes its own gate.
void PermissionBridge::forgetAccount()
{
    m_publishedRows.clear();
    m_resolvedRows.clear();
    m_pushesSent.clear();
    m_presentedAt.clear();
    m_deliveredAt.clear();
}

void PermissionBridge::startDecisionPolling(const QString& sessionId)
{
    // A set, so several starts for one session are undone by a single stop.
    m_watchedSessions.insert(sessionId);
    if (!m_client)
        return;
    if (m_realtime)
        subscribe(*m_realtime);
    // One timer serves all watched sessions; a further session only joins the set.
    if (m_pollTimer)
        return;
    m_pollTimer = std::make_unique<QTimer>();
    m_pollTimer->setInterval(m_pollInterval);
    // The timer belongs to this object and dies with it, so the captured pointer cannot dangle.
    // The dropped task runs on by itself.
    QObject::connect(m_pollTimer.get(), &QTimer::timeout, [this] { (void)pollDecisions(); });
    m_pollTimer->start();
    Log::realtime(QStringLiteral("permission decision polling started"));
}

void PermissionBridge::stopDecisionPolling(const QString& sessionId)
{
    m_watchedSessions.remove(sessionId);
    // The realtime channel stays: it costs nothing while no row changes.
    if (!m_watchedSessions.isEmpty() || !m_pollTimer)
        return;
    m_pollTimer.reset();
    Log::realtime(QStringLiteral("permission decision polling stopped"));
}
