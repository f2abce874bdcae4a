/*
 * Picks the sessions whose terminal screens are to be scanned and writes captured screen states to
 * the backend. Scan targets come from the committed session rows, filtered by liveness and age,
 * then sorted and cut to a limit. A captured state is first compared by time with the last one
 * recorded for its session, so an older capture arriving late is not written. States are converted
 * from Qt variants to JSON on the way out, and an absent state clears the stored one.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "platform/Log.h"

#include <QJsonObject>
#include <QPointer>

#include <algorithm>

namespace {

// Stands in for the last activity of a live session whose row has no readable time, so the target
// still carries a valid date.
const QDateTime kDistantPast(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);

/// The first of the row's times that reads as one.
std::optional<QDateTime> lastActivityOf(const SessionRow& row)
{
    // This is an order of preference, not a search for the newest: a readable user message time
    // wins even over a later updatedAt. Blank or unparsable texts fall through to the next one.
    for (const auto& text : {row.lastUserMessageTime, std::optional(row.updatedAt), row.lastModified}) {
        if (!text || text->trimmed().isEmpty())
            continue;
        if (const auto time = BackendRows::parseTimestampText(*text))
            return time;
    }
    return std::nullopt;
}

/// The capture time a state names in its "updatedAt", else the caller's, else now.
QDateTime stateTimeOf(const std::optional<QVariantMap>& tuiState, const std::optional<QDateTime>& capturedAt,
                      const QDateTime& now)
{
    if (tuiState) {
        // A value that is not a string, or does not parse, is passed over in favour of the
        // caller's time.
        const QVariant updatedAt = tuiState->value(QStringLiteral("updatedAt"));
        if (updatedAt.typeId() == QMetaType::QString) {
            if (const auto time = BackendRows::parseTimestampText(updatedAt.toString()))
                return *time;
        }
    }
    return capturedAt.value_or(now);
}

}  // namespace

// ── Scan targets ─────────────────────────────────────────────────────────────────────────────

QList<TerminalTuiScanTarget> BackendMirror::tuiScanTargets(const QDateTime& now, int limit,
                                                              double maxAgeSeconds) const
{
    const QList<SessionRow> rows = d->m_sessionRows.committedRows();
    QList<TerminalTuiScanTarget> targets;
    for (const SessionRow& row : std::as_const(rows)) {
        if (auto target = makeTuiScanTarget(row, now, maxAgeSeconds))
            targets.append(std::move(*target));
    }
    // Sorted before the cut, because the limit keeps the front of the list.
    sortTuiScanTargets(targets);
    // A negative limit counts as zero: five targets with a limit of -1 leave an empty list instead
    // of a negative resize.
    if (targets.size() > limit)
        targets.resize(std::max(limit, 0));
    return targets;
}

// Gives nothing for a row without an agent type. Live sessions qualify at any age; others must
// have been active within maxAgeSeconds.
std::optional<TerminalTuiScanTarget> BackendMirror::makeTuiScanTarget(const SessionRow& row, const QDateTime& now,
                                                                         double maxAgeSeconds)
{
    const QString agentType = row.agentType.trimmed();
    if (agentType.isEmpty())
        return std::nullopt;
    const QString state = row.state.toLower();
    const bool isLive = state == QLatin1String("active") || state == QLatin1String("permission")
                        || state == QLatin1String("compacting");
    // With a limit of 600 seconds, a finished session last active exactly 600 seconds ago still
    // qualifies and one at 600.5 does not. A time later than now gives a negative age and passes.
    const std::optional<QDateTime> activity = lastActivityOf(row);
    // A finished session without a readable time counts as long gone.
    if (!isLive && (!activity || static_cast<double>(activity->msecsTo(now)) / 1000.0 > maxAgeSeconds))
        return std::nullopt;
    return TerminalTuiScanTarget{.sessionId = row.sessionId,
                                 .projectPath = row.projectPath,
                                 .agentType = agentType,
                                 .lastActivity = activity.value_or(kDistantPast),
                                 .isLive = isLive};
}

// ── Screen state writes ──────────────────────────────────────────────────────────────────────

QCoro::Task<bool> BackendMirror::syncTuiState(QString sessionId, std::optional<QVariantMap> tuiState,
                                                 std::optional<QDateTime> capturedAt)
{
    // Without a user there is no row to address, and false tells the caller the state was not
    // written.
    const auto userId = mirrorUserId();
    if (!userId)
        co_return false;
    const QDateTime current = now();
    const QDateTime stateTime = stateTimeOf(tuiState, capturedAt, current);
    // Recorded before the first co_await, so a call that comes in while this one waits is already
    // measured against this state's time.
    if (const auto newer = recordTuiStateCapture(sessionId, stateTime)) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("tui state stale update skipped sid=%1 stateAt=%2 previous=%3")
                         .arg(sessionId.left(8), BackendRows::timestampText(stateTime),
                              BackendRows::timestampText(*newer)));
        co_return true;  // the backend holds a newer capture: nothing of this one is owed
    }

    const QPointer<BackendMirror> alive(this);
    // The column takes the time of writing; the capture time serves just for the staleness check.
    const QString updatedAt = BackendRows::timestampText(current);
    BackendResponse response;
    if (tuiState) {
        QJsonObject columns{{QStringLiteral("user_id"), *userId},
                            {QStringLiteral("session_id"), sessionId},
                            {QStringLiteral("device_id"), d->m_environment.deviceId},
                            {QStringLiteral("updated_at"), updatedAt},
                            {QStringLiteral("tui_state"), backendJSONValue(*tuiState)}};
        response = co_await upsertLiveStatusRow(std::move(columns));
    } else {
        // Clearing needs no row of its own: a session without one has nothing to clear.
        BackendQuery row(QStringLiteral("session_live_status"));
        // Both filters are needed: the row belongs to one user and one session, and the update
        // changes whatever it matches.
        row.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), sessionId);
        // An explicit JSON null empties the column, whereas leaving the key out would leave the
        // old state in place.
        QJsonObject cleared{{QStringLiteral("updated_at"), updatedAt}, {QStringLiteral("tui_state"), QJsonValue::Null}};
        response = co_await d->m_client->update(std::move(row), std::move(cleared));
    }
    if (alive && !response.ok())
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("tui state sync failed sid=%1 err=%2")
                         .arg(sessionId.left(8), response.error->description()));
    // The response lives in the coroutine's own frame, so it can be read even after the mirror is
    // gone.
    co_return response.ok();
}

// Returns the newer time already held when stateTime is out of date, and nothing when the state
// may be written.
std::optional<QDateTime> BackendMirror::recordTuiStateCapture(const QString& sessionId, const QDateTime& stateTime)
{
    return d->m_liveStatus.recordCapture(sessionId, stateTime);
}

// Converts by the variant's stored type and calls itself for the contents of maps and lists, so
// nesting of any depth keeps its shape.
QJsonValue BackendMirror::backendJSONValue(const QVariant& value)
{
    // Going by type keeps values from changing kind: true stays a boolean instead of becoming 1,
    // and the text "12" stays a string.
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), backendJSONValue(it.value()));
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        // toList also turns a string list into variants, so both list types share this loop.
        for (const QVariant& item : value.toList())
            array.append(backendJSONValue(item));
        return array;
    }
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        // An invalid variant becomes JSON null, so a key without a value stays in its object.
        return QJsonValue::Null;
    case QMetaType::QJsonValue:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
        return value.toJsonValue();
    default:
        // Other types go out as text; one that Qt cannot convert to a string becomes an empty
        // string.
        return value.toString();
    }
}
