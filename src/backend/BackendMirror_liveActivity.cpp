/*
 * Chooses which session the phone's live activity shows and pushes its state. The general path
 * copies rows and recent permission events under the state lock, sends an idle push when nothing
 * is live, and otherwise ranks an unanswered permission before newer work. Session pushes end in
 * pushLiveActivitySession, which builds the content, skips it when its signature is already shown,
 * and records it only once sent. The time windows cover the gap between a permission event and the
 * cached row that catches up later.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/TextUtil.h"

#include <QJsonArray>
#include <QCoroTimer>
#include <QPointer>

#include <algorithm>

namespace {

using MirrorSupport::isFinishedState;

const auto logLiveActivity = &LiveActivityPublisher::log;

// How far back an answered permission still counts as resolved: at 12:00:30, answers since
// 12:00:20 do. The longer window below is for permissions being presented.
constexpr qint64 kResolvedWindowSecs = 10;
constexpr qint64 kPresentationWindowSecs = 60;
constexpr std::chrono::milliseconds kTerminalFallbackWait{1000};
constexpr qsizetype kDetailsCharacters = 200;
constexpr qsizetype kSignatureCharacters = 64;

/// What a permission push shows beside the row's own tool and description.
struct PermissionDetails {
    QString tool;
    QString description;
    std::optional<qint64> id;
    QStringList options;
};

/// Labels of the pending row's options, trimmed; "for this session" choices are the Mac's own.
QStringList optionLabels(const std::optional<QList<QHash<QString, QString>>>& options)
{
    QStringList labels;
    // A row without options gives an empty list. Labels lose their outer spaces, and one such as
    // Allow for this Session is dropped, as the test ignores case and finds the word anywhere.
    for (const auto& option : options.value_or(QList<QHash<QString, QString>>{})) {
        const auto label = option.constFind(QStringLiteral("label"));
        if (label == option.cend())
            continue;
        const QString trimmed = label->trimmed();
        if (!trimmed.isEmpty() && !trimmed.toLower().contains(QLatin1String("session")))
            labels << trimmed;
    }
    return labels;
}

// A row pushed as active shows what it is doing, in this order: thinking after a user entry, then
// the last tool, so Bash gives Bash..., then the last message. Other states show only the last
// message.
QString activityText(const SessionRow& row, const QString& pushedState)
{
    if (pushedState != QLatin1String("active"))
        return row.lastAssistantMessage.value_or(QString());
    if (row.lastEntryIsUser)
        return QStringLiteral("thinking...");
    if (row.lastToolUse)
        return *row.lastToolUse + QStringLiteral("...");
    return row.lastAssistantMessage.value_or(QStringLiteral("working..."));
}

/// Neither replaced by a newer session nor of a project the user muted on the phone.
bool isShownOnPhone(const SessionRow& row, const QSet<QString>& muted)
{
    return !row.replacedBy && !muted.contains(row.projectName.value_or(QString()));
}

}  // namespace

// ── Which session the live activity shows ────────────────────────────────────────────────────

bool BackendMirror::sessionRowPrecedes(const SessionRow& a, const SessionRow& b,
                                          const QHash<QString, QDateTime>& resolved)
{
    // Unanswered permissions come first, then the latest update: a permission row from 12:00
    // precedes an active row from 12:05, but once its session is in resolved the active row wins.
    const auto waiting = [&](const SessionRow& row) {
        return row.state == QLatin1String("permission") && !resolved.contains(row.sessionId);
    };
    if (waiting(a) != waiting(b))
        return waiting(a);
    return a.updatedAt > b.updatedAt;
}

QCoro::Task<> BackendMirror::pushLiveActivityActive(bool force)
{
    const QSet<QString> muted = d->m_preferences.mutedProjects();
    QHash<QString, QDateTime> resolved;
    QHash<QString, QDateTime> presenting;
    QList<SessionRow> cached;
    {
        // One guard covers the copies so that they describe the same moment; it ends with this
        // block because the pushes below suspend and must not do so holding the lock.
        StateGuard guard(d->m_stateLock);
        const QDateTime current = now();
        resolved = d->m_permissions.resolvedSince(current.addSecs(-kResolvedWindowSecs));
        presenting = d->m_permissions.presentingSince(current.addSecs(-kPresentationWindowSecs));
        cached = d->m_sessionRows.committedRows();
    }
    QList<SessionRow> live;
    for (const SessionRow& row : std::as_const(cached)) {
        const bool working = row.state == QLatin1String("active") || row.state == QLatin1String("permission")
                             || row.state == QLatin1String("question");
        // A session answered in the last ten seconds stays in the list even if its state is no
        // longer a working one.
        if (isShownOnPhone(row, muted) && (working || resolved.contains(row.sessionId)))
            live.append(row);
    }
    // The idle push goes under the first committed session's id, or a fixed one when there are no
    // rows at all.
    if (live.isEmpty()) {
        const QString idleId = cached.isEmpty() ? QStringLiteral("vestibrook") : cached.first().sessionId;
        const QString userId = mirrorUserId().value_or(QString());
        co_await d->m_liveActivity.pushIdle(idleId, d->m_preferences.characterStyle(), userId, force);
        co_return;
    }
    // While the bridge presents a permission the cached row does not show yet, any push would
    // show the session as merely working; the bridge pushes again once its row is written.
    bool presentedPermission = false;
    bool presentedOther = false;
    // Splits the sessions presented but not yet answered by whether their row has reached the
    // permission state. One that has lets the push go ahead, since it outranks working rows;
    // otherwise the push is held back, even under force.
    for (const SessionRow& row : std::as_const(live)) {
        if (!presenting.contains(row.sessionId) || resolved.contains(row.sessionId))
            continue;
        (row.state == QLatin1String("permission") ? presentedPermission : presentedOther) = true;
    }
    if (!presentedPermission && presentedOther) {
        logLiveActivity(QStringLiteral("active push deferred reason=permission-presentation-pending"));
        co_return;
    }
    co_await pushLeadingLiveActivityRow(live, resolved, force);
}

// Shows this session whatever its rank, forced and as active, even if its cached row still says
// permission; without a committed row the general choice is made instead.
QCoro::Task<> BackendMirror::pushLiveActivityForSession(QString sessionId)
{
    const std::pair<std::optional<SessionRow>, int> cached = d->m_sessionRows.committedWithLiveCount(sessionId);
    if (cached.first)
        co_await pushLiveActivitySession(sessionId, *cached.first, cached.second, true, true);
    else
        co_await pushLiveActivityActive(true);
}

QCoro::Task<> BackendMirror::pushLiveActivityAfterPermissionResolved(QString sessionId)
{
    const QSet<QString> muted = d->m_preferences.mutedProjects();
    QHash<QString, QDateTime> resolved;
    QList<SessionRow> working;
    {
        StateGuard guard(d->m_stateLock);
        const QDateTime current = now();
        resolved = d->m_permissions.resolvedSince(current.addSecs(-kResolvedWindowSecs));
        // Settling the decision can outlast the resolution window; this session's is news still.
        resolved.insert(sessionId, current);
        // The session just answered may still be in the permission state here; being in resolved,
        // it ranks by time only and goes out as active.
        for (const SessionRow& row : d->m_sessionRows.committedRows()) {
            if (isShownOnPhone(row, muted)
                && (row.state == QLatin1String("active") || row.state == QLatin1String("permission")))
                working.append(row);
        }
    }
    if (working.isEmpty()) {
        co_await pushLiveActivityActive(true);
        co_return;
    }
    co_await pushLeadingLiveActivityRow(working, resolved, true);
}

// The list must not be empty, since the minimum is dereferenced at once; both callers return
// earlier in that case. Its size becomes the running count, so the leading row of three is pushed
// with 3.
QCoro::Task<> BackendMirror::pushLeadingLiveActivityRow(QList<SessionRow> rows, QHash<QString, QDateTime> resolved,
                                                           bool force)
{
    const SessionRow first = *std::min_element(rows.cbegin(), rows.cend(), [&](const SessionRow& a, const SessionRow& b) {
        return sessionRowPrecedes(a, b, resolved);
    });
    // An answered permission whose row lags behind is shown as active, so that the phone does not
    // ask again.
    const bool showAsActive = first.state == QLatin1String("permission") && resolved.contains(first.sessionId);
    co_await pushLiveActivitySession(first.sessionId, first, static_cast<int>(rows.size()), showAsActive, force);
}

// Pushes once for a finished session, waits a second and pushes again, forced both times so that
// an unchanged signature does not stop it. The cache must show a finished state before each push,
// as the content is built from cached rows.
QCoro::Task<> BackendMirror::pushLiveActivityTerminalFallback(QString sessionId, QString state)
{
    if (!isFinishedState(state))
        co_return;
    const auto cachedFinished = [this, &sessionId] {
        const std::optional<SessionRow> row = d->m_sessionRows.committed(sessionId);
        return row && isFinishedState(row->state);
    };
    const QString shortId = sessionId.left(8);
    if (!cachedFinished()) {
        logLiveActivity(QStringLiteral("terminal fallback skipped sid=%1 state=%2 reason=session-cache-not-terminal")
                            .arg(shortId, state));
        co_return;
    }
    logLiveActivity(QStringLiteral("terminal fallback push sid=%1 state=%2").arg(shortId, state));
    const QPointer<BackendMirror> alive(this);
    co_await pushLiveActivityActive(true);
    if (!alive)
        co_return;
    co_await QCoro::sleepFor(kTerminalFallbackWait);
    if (alive && cachedFinished())
        co_await pushLiveActivityActive(true);
}

QCoro::Task<> BackendMirror::refreshLiveActivityIfDue(QDateTime now)
{
    // Forced, because a refresh with unchanged content would otherwise be skipped as already
    // shown.
    if (d->m_liveActivity.claimFreshnessRefresh(now))
        co_await pushLiveActivityActive(true);
}

// ── Pushes ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::pushLiveActivitySession(QString sessionId, SessionRow row, int runningCount,
                                                        bool showAsActive, bool force)
{
    if (!d->m_client)
        co_return;
    // A question is pushed as active; showAsActive does the same for a permission already
    // answered.
    const QString pushedState =
        showAsActive || row.state == QLatin1String("question") ? QStringLiteral("active") : row.state;
    const bool permission = pushedState == QLatin1String("permission");
    const QPointer<BackendMirror> alive(this);
    PermissionDetails details{row.permissionTool.value_or(QString()), row.permissionDescription.value_or(QString()),
                              std::nullopt, {}};
    if (permission) {
        // Oldest first with a limit of one, so the request shown is the one that has waited
        // longest.
        BackendQuery pending(QStringLiteral("permissions"));
        pending.select(QStringLiteral("id,tool_name,description,options"))
            .eq(QStringLiteral("user_id"), row.userId)
            .eq(QStringLiteral("session_id"), sessionId)
            .eq(QStringLiteral("status"), QStringLiteral("pending"))
            .order(QStringLiteral("created_at"))
            .limit(1);
        const BackendResponse answer = co_await d->m_client->select(pending);
        if (!alive)
            co_return;
        const QJsonArray found = answer.ok() ? answer.value.toArray() : QJsonArray();
        if (const auto oldest = found.isEmpty() ? std::nullopt : PermOpts::fromJson(found.first().toObject())) {
            // The cached row's tool and description win; the pending row only fills in what they
            // lack, then adds its id and options.
            if (details.tool.isEmpty())
                details.tool = oldest->toolName.value_or(QString());
            if (details.description.isEmpty())
                details.description = oldest->description.value_or(QString());
            details.id = oldest->id;
            details.options = optionLabels(oldest->options);
        }
        // With neither cached details nor a pending row there is nothing to ask the user, so the
        // push is left out, forced or not.
        if (details.tool.trimmed().isEmpty() && details.description.trimmed().isEmpty() && !details.id
            && details.options.isEmpty()) {
            logLiveActivity(QStringLiteral("permission push deferred sid=%1 reason=no-pending-row").arg(sessionId.left(8)));
            co_return;
        }
        if (details.tool.isEmpty())
            details.tool = QStringLiteral("Permission needed");
    } else {
        // Drops a tool and description still in the row, so that they do not show beside another
        // state.
        details = {};
    }

    const QString detailsText = TextUtil::firstCharacters(row.lastUserMessage.value_or(QString()), kDetailsCharacters);
    const QString activity = activityText(row, pushedState);
    const QString worktree = row.isWorktree ? row.worktreeName.value_or(QString()) : QString();
    QJsonObject content{
        {QStringLiteral("agentType"), row.agentType},
        {QStringLiteral("projectName"), row.projectName.value_or(QString())},
        {QStringLiteral("state"), pushedState},
        {QStringLiteral("details"), detailsText},
        {QStringLiteral("permissionTool"), details.tool},
        {QStringLiteral("permissionDescription"), details.description},
        {QStringLiteral("inputTokens"), row.inputTokens},
        {QStringLiteral("outputTokens"), row.outputTokens},
        {QStringLiteral("cacheReadTokens"), row.cacheReadTokens},
        {QStringLiteral("cacheCreationTokens"), row.cacheCreationTokens},
        {QStringLiteral("subagentCount"), row.subagentCount},
        {QStringLiteral("runningSubagentCount"), row.runningSubagentCount},
        {QStringLiteral("branchName"), row.branchName.value_or(QString())},
        {QStringLiteral("assistantMessage"), activity},
        {QStringLiteral("runningCount"), runningCount},
        {QStringLiteral("syncStatus"), QStringLiteral("OK")},
        {QStringLiteral("characterStyle"), d->m_preferences.characterStyle()},
        {QStringLiteral("permissionSessionId"), sessionId},
        {QStringLiteral("userId"), row.userId},
        {QStringLiteral("worktreeName"), worktree},
    };
    if (!details.options.isEmpty())
        content.insert(QStringLiteral("permissionOptions"), QJsonArray::fromStringList(details.options));
    if (details.id)
        content.insert(QStringLiteral("permissionId"), *details.id);

    QString tool;
    QString toolInput;
    // Copied out at once, so the ledger's pointer is not held over the awaited send.
    if (const LiveStatusLedger::Record* status = d->m_liveStatus.last(sessionId)) {
        tool = status->tool.value_or(QString());
        toolInput = status->toolInput.value_or(QString());
    }
    // Tokens count in whole thousands: a few hundred more is no reason to wake the phone.
    const qint64 tokenThousands =
        (row.inputTokens + row.outputTokens + row.cacheReadTokens + row.cacheCreationTokens) / 1000;
    // Holds the fields whose change is worth a push, in a fixed order. Token sums of 1950 and 1999
    // both count as 1 and leave the text the same; 2000 counts as 2 and changes it. Tool texts
    // count by their first 64 characters.
    const QString signature =
        QStringList{row.agentType, row.projectName.value_or(QString()), pushedState, detailsText,
                    row.branchName.value_or(QString()), worktree, details.tool, details.description,
                    TextUtil::firstCharacters(row.lastToolUse.value_or(QString()), kSignatureCharacters), tool,
                    TextUtil::firstCharacters(toolInput, kSignatureCharacters), activity,
                    QString::number(row.subagentCount), QString::number(row.runningSubagentCount),
                    details.options.join(QLatin1Char(',')), QString::number(details.id.value_or(0)), row.userId,
                    QString::number(runningCount), QString::number(tokenThousands)}
            .join(QLatin1Char('|'));
    if (!force && d->m_liveActivity.isShown(sessionId, signature))
        co_return;

    const QString userId = mirrorUserId().value_or(QString());
    if (userId.isEmpty())
        co_return;
    const QJsonObject body{{QStringLiteral("session_id"), sessionId},
                           {QStringLiteral("user_id"), userId},
                           {QStringLiteral("content_state"), content},
                           {QStringLiteral("alert_enabled"), false},
                           {QStringLiteral("wake_immediately"), true},
                           {QStringLiteral("stale_after_seconds"), LiveActivityPublisher::staleAfterSeconds}};
    // A permission is sent with force even if the caller did not ask for it, since the agent is
    // waiting for an answer.
    const bool sent = co_await d->m_liveActivity.send(body, sessionId, QStringLiteral("push"), force || permission);
    // Recorded only after a successful send, so that a failed push is not taken for shown and the
    // next one is tried.
    if (alive && sent)
        recordLiveActivityPush(sessionId, pushedState, signature);
}

void BackendMirror::recordLiveActivityPush(const QString& sessionId, const QString& state, const QString& signature)
{
    d->m_liveActivity.recordSessionPush(sessionId, signature);
    // A push in another state ends the presentation; after a permission push it stays noted, for
    // pushLiveActivityActive to consult.
    if (state != QLatin1String("permission"))
        d->m_permissions.forgetPresentation(sessionId);
}
