/*
 * Repairs the account's session rows in two independent passes, both of which need a writable
 * account. One uploads the finished sessions it is given as a single batch and then syncs the
 * turns of the recent ones; the other reads this device's rows back, works out each project name
 * from its path again and writes the names that differ. Both hold a weak token across their awaits
 * and stop once this object is gone, because later steps use its members again.
 */
#include "backend/SessionBackfills.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/MirrorOrders.h"
#include "backend/BackendRows.h"
#include "backend/MirrorLog.h"
#include "backend/TurnsSync.h"
#include "platform/Clock.h"
#include "shared/SessionIds.h"
#include "transcripts/ProjectIdentity.h"

#include <QJsonArray>

#include <map>
#include <utility>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

using MirrorSupport::log;
using SessionIds::logId;

constexpr qint64 kRecentTurnsSeconds = 600;

QDateTime activityTime(const ConversationInfo& conversation)
{
    // The end of the session counts first, then the user's last message, and the last modification
    // when neither is known.
    return conversation.completedAt.value_or(conversation.lastUserMessageTime.value_or(conversation.lastModified));
}

}  // namespace

SessionBackfills::SessionBackfills(const MirrorParts& parts, TurnsSync& turns)
    : m_client(parts.client), m_deviceId(parts.deviceId), m_clock(parts.clock), m_account(parts.account), m_turns(turns)
{
}

SessionBackfills::~SessionBackfills() = default;

QCoro::Task<> SessionBackfills::uploadHistory(QList<ConversationInfo> conversations)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    // Counted on the full list, before the unfinished sessions are dropped: a finished parent may
    // have children that are still running, and they would be missing afterwards.
    const QHash<QString, CodexSubagentCounts> children = MirrorOrders::codexSubagentCountsByParent(conversations);
    conversations.removeIf([](const ConversationInfo& conversation) {
        return conversation.state != SessionState::idle && conversation.state != SessionState::completed;
    });
    if (conversations.isEmpty())
        co_return;
    // Plain rows: the upload bookkeeping of the session syncs is not touched.
    const QDateTime current = m_clock.now();
    QJsonArray rows;
    for (const ConversationInfo& conversation : std::as_const(conversations)) {
        // A session with no entry here gets no counts at all, rather than counts of zero.
        const auto counts = children.constFind(conversation.sessionId);
        rows.append(BackendRows::makeSessionRow(conversation, *userId, m_deviceId,
                                                counts == children.cend() ? std::nullopt : std::optional(*counts),
                                                current)
                        .toJson());
    }
    const std::weak_ptr<const bool> alive(m_alive);
    const BackendClient::Upsert options{.onConflict = SessionRow::conflictKey};
    const std::optional<BackendResponse> answer = co_await answered(
        m_client->upsert(QStringLiteral("sessions"), rows, options), alive,
        [](const QString& why) { log(QStringLiteral("session-history-backfill failed err=") + why); });
    // Turns follow only after their session rows: a failed upload ends the repair here.
    if (!answer)
        co_return;
    // Measured from the moment the rows were built, not from the end of the upload. At 12:00:00
    // the cut-off is 11:50:00: activity at 11:50:01 is recent, activity at exactly 11:50:00 no
    // longer is.
    const QDateTime cutOff = current.addSecs(-kRecentTurnsSeconds);
    QList<ConversationInfo> recent = conversations;
    recent.removeIf([&](const ConversationInfo& conversation) { return activityTime(conversation) <= cutOff; });
    if (!recent.isEmpty()) {
        co_await m_turns.sync(recent, false, 0, true);
        if (alive.expired())
            co_return;
    }
    log(QStringLiteral("session-history-backfill rows=%1").arg(rows.size()));
}

QCoro::Task<> SessionBackfills::renameProjectsFromPathsOnce()
{
    // Set before the first await, so a second call that comes while the first is still waiting
    // does nothing.
    if (std::exchange(m_projectsRenamed, true))
        co_return;
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    BackendQuery query(QStringLiteral("sessions"));
    query.select(QStringLiteral("session_id,project_name,project_path"))
        .eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("device_id"), m_deviceId);
    const std::weak_ptr<const bool> alive(m_alive);
    const std::optional<BackendResponse> answer = co_await answered(
        m_client->select(query), alive,
        [](const QString& why) { log(QStringLiteral("backfillProjectNamesFromPath failed: ") + why); });
    if (!answer)
        co_return;
    QList<std::pair<QString, QString>> renames;  // session id, new name
    std::map<QString, QString> preferenceRenames;  // old name, new name: the first session decides
    // An answer that is not an array yields no rows here, and so no renames.
    for (const QJsonValue& value : answer->value.toArray()) {
        const auto row = SessionNameRow::fromJson(value.toObject());
        if (!row || row->projectPath.value_or(QString()).isEmpty())
            continue;
        const QString name = ConversationReader::projectDisplayName(row->projectPath);
        const QString stored = row->projectName.value_or(QString());
        // A path that gives no usable name must not replace a stored one, and an equal name needs
        // no write.
        if (name == QLatin1String("Unknown") || name == stored)
            continue;
        renames.append({row->sessionId, name});
        // emplace keeps the first entry. If two sessions stored as "app" now read "web" and "api",
        // each session gets its own name, but the preference of "app" moves to "web". A session
        // without a stored name has no preference to move.
        if (!stored.isEmpty())
            preferenceRenames.emplace(stored, name);
    }
    if (renames.isEmpty())
        co_return;
    for (const auto& [sessionId, name] : std::as_const(renames)) {
        BackendQuery session(QStringLiteral("sessions"));
        session.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), sessionId);
        const QJsonObject values{{QStringLiteral("project_name"), name}};
        const BackendResponse renamed = co_await m_client->update(session, values);
        // The next pass reads the client from this object again, so its life is checked after each
        // await; a rename that failed is logged and the others still go on.
        if (alive.expired())
            co_return;
        if (renamed.error)
            log(QStringLiteral("backfill session %1 -> %2 failed: %3")
                    .arg(logId(sessionId), name, renamed.error->description()));
    }
    log(QStringLiteral("backfill: renamed project_name on %1 sessions").arg(renames.size()));
    for (const auto& [oldName, newName] : preferenceRenames) {
        BackendQuery preference(QStringLiteral("project_preferences"));
        preference.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("project_name"), oldName);
        const QJsonObject values{{QStringLiteral("project_name"), newName}};
        co_await m_client->update(preference, values);  // a failed preference rename is left as it was
        if (alive.expired())
            co_return;
    }
}
