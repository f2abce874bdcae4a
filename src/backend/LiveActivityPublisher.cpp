/*
 * Chooses the session the phone's live activity shows and sends its content. pushActive and
 * pushAfterPermissionResolved gather candidate rows from the mirror, pushLeading picks the first
 * of them, pushSession builds its content and send delivers it; with nothing live, pushIdle sends
 * an idle card. Signatures of what was last sent hold back repeats, and a time per session
 * throttles unforced pushes. The coroutines suspend while they wait, so they keep a weak m_alive
 * and check it before touching members again.
 */
#include "backend/LiveActivityPublisher.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/FunctionsClient.h"
#include "backend/LiveStatusLedger.h"
#include "backend/MirrorLog.h"
#include "backend/PermissionPublisher.h"
#include "backend/PreferencesSync.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"

#include <QCoroTimer>
#include <QJsonArray>

#include <algorithm>

namespace {

using MirrorSupport::isFinishedState;

// Key of the idle card in m_shownSignatures, next to the session ids, so that idle and session
// content can displace each other there.
const QString kIdleMarker = QStringLiteral("__vestibrook_idle__");
constexpr qint64 kThrottleMs = 3000;
constexpr qint64 kFreshnessRefreshSecs = 90;
constexpr std::chrono::milliseconds kRetryWait{800};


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
    // From "Yes", " Allow for this session " and "No" this keeps "Yes" and "No". A label's
    // position in the result is therefore not its position in the row's options.
    QStringList labels;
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

QString activityText(const SessionRow& row, const QString& pushedState)
{
    // Goes by the pushed state, not the row's: a permission row shown as active gets a working
    // text here.
    if (pushedState != QLatin1String("active"))
        return row.lastAssistantMessage.value_or(QString());
    // Checked first, because after a new user message the last tool and answer belong to what came
    // before it. Otherwise a tool gives text such as "Bash...", then the last answer, then
    // "working...".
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

void LiveActivityPublisher::log(const QString& message)
{
    Log::console(lcBackend, "Vestibrook", QStringLiteral("live activity ") + message);
}

LiveActivityPublisher::LiveActivityPublisher(const MirrorParts& parts, FunctionsClient& functions,
                                             const PreferencesSync& preferences, PermissionPublisher& permissions,
                                             const SessionRowMirror& sessionRows, const LiveStatusLedger& liveStatus)
    : m_client(parts.client),
      m_functions(functions),
      m_clock(parts.clock),
      m_account(parts.account),
      m_preferences(preferences),
      m_permissions(permissions),
      m_sessionRows(sessionRows),
      m_liveStatus(liveStatus)
{
}

LiveActivityPublisher::~LiveActivityPublisher() = default;

// ── Which session the live activity shows ────────────────────────────────────────────────────

bool LiveActivityPublisher::sessionRowPrecedes(const SessionRow& a, const SessionRow& b,
                                          const QHash<QString, QDateTime>& resolved)
{
    // A permission already decided no longer counts as waiting, even if its row still says so.
    // With A active and updated at 12:05 and B in permission since 12:01, B leads; once B is
    // resolved, A does.
    const auto waiting = [&](const SessionRow& row) {
        return row.state == QLatin1String("permission") && !resolved.contains(row.sessionId);
    };
    if (waiting(a) != waiting(b))
        return waiting(a);
    return a.updatedAt > b.updatedAt;
}

QCoro::Task<> LiveActivityPublisher::pushActive(bool force)
{
    // Muted projects, decisions and rows are read with no suspension between them, so the choice
    // below rests on one consistent picture.
    const QSet<QString> muted = m_preferences.mutedProjects();
    QHash<QString, QDateTime> resolved;
    QHash<QString, QDateTime> presenting;
    QList<SessionRow> cached;
    {
        const QDateTime current = m_clock.now();
        // At 12:00:30 the cut-offs are 12:00:20 for decisions and 11:59:30 for presentations.
        resolved = m_permissions.resolvedSince(current.addSecs(-kResolvedWindowSecs));
        presenting = m_permissions.presentingSince(current.addSecs(-kPresentationWindowSecs));
        cached = m_sessionRows.committedRows();
    }
    QList<SessionRow> live;
    for (const SessionRow& row : std::as_const(cached)) {
        const bool working = row.state == QLatin1String("active") || row.state == QLatin1String("permission")
                             || row.state == QLatin1String("question");
        // A session whose permission was just decided stays in whatever its row's state is, so the
        // outcome still reaches the phone.
        if (isShownOnPhone(row, muted) && (working || resolved.contains(row.sessionId)))
            live.append(row);
    }
    if (live.isEmpty()) {
        // The idle content names no session, but the request has to carry an id, so the first
        // cached one or a fixed word is used.
        const QString idleId = cached.isEmpty() ? QStringLiteral("vestibrook") : cached.first().sessionId;
        co_await pushIdle(idleId, m_preferences.characterStyle(), force);
        co_return;
    }
    // While the publisher presents a permission the cached row does not show yet, any push would
    // show the session as merely working; the publisher pushes again once its row is written.
    bool presentedPermission = false;
    bool presentedOther = false;
    for (const SessionRow& row : std::as_const(live)) {
        // A decided permission needs no waiting for, so it cannot hold the push back.
        if (!presenting.contains(row.sessionId) || resolved.contains(row.sessionId))
            continue;
        (row.state == QLatin1String("permission") ? presentedPermission : presentedOther) = true;
    }
    // One presented session whose row already says permission is enough to go on, since waiting
    // permissions are ranked first. Otherwise the push is put off, and force does not override
    // that.
    if (!presentedPermission && presentedOther) {
        log(QStringLiteral("active push deferred reason=permission-presentation-pending"));
        co_return;
    }
    co_await pushLeading(live, resolved, force);
}

QCoro::Task<> LiveActivityPublisher::pushForSession(QString sessionId)
{
    const std::pair<std::optional<SessionRow>, int> cached = m_sessionRows.committedWithLiveCount(sessionId);
    // A cached row is shown as active whatever its state says, which also skips the permission
    // query in pushSession. Without a row the usual choice is made.
    if (cached.first)
        co_await pushSession(sessionId, *cached.first, cached.second, true, true);
    else
        co_await pushActive(true);
}

QCoro::Task<> LiveActivityPublisher::pushAfterPermissionResolved(QString sessionId)
{
    const QSet<QString> muted = m_preferences.mutedProjects();
    QHash<QString, QDateTime> resolved;
    QList<SessionRow> working;
    {
        const QDateTime current = m_clock.now();
        resolved = m_permissions.resolvedSince(current.addSecs(-kResolvedWindowSecs));
        // Settling the decision can outlast the resolution window; this session's is news still.
        resolved.insert(sessionId, current);
        // Narrower than pushActive: rows in the question state are left out, and a decision does
        // not keep a finished session in. If none remain, pushActive applies its own wider choice.
        for (const SessionRow& row : m_sessionRows.committedRows()) {
            if (isShownOnPhone(row, muted)
                && (row.state == QLatin1String("active") || row.state == QLatin1String("permission")))
                working.append(row);
        }
    }
    if (working.isEmpty()) {
        co_await pushActive(true);
        co_return;
    }
    co_await pushLeading(working, resolved, true);
}

QCoro::Task<> LiveActivityPublisher::pushLeading(QList<SessionRow> rows, QHash<QString, QDateTime> resolved,
                                                           bool force)
{
    // rows must not be empty, since the result is dereferenced; both callers check that first. Of
    // rows that rank equal, the earlier one in the list is taken.
    const SessionRow first = *std::min_element(rows.cbegin(), rows.cend(), [&](const SessionRow& a, const SessionRow& b) {
        return sessionRowPrecedes(a, b, resolved);
    });
    // A decided permission row can lead only when no other session is waiting. It is shown as
    // active, because its row has not caught up with the decision.
    const bool showAsActive = first.state == QLatin1String("permission") && resolved.contains(first.sessionId);
    co_await pushSession(first.sessionId, first, static_cast<int>(rows.size()), showAsActive, force);
}

QCoro::Task<> LiveActivityPublisher::pushAfterFailedFinish(QString sessionId, QString state)
{
    // Pushes the current choice twice, a second apart, for a session that has finished, and does
    // nothing for a state that is not a finished one.
    if (!isFinishedState(state))
        co_return;
    // The captured sessionId is the coroutine's own parameter, so it stays valid across
    // suspensions. The captured this does not, so the alive check must come before each later
    // call.
    const auto cachedFinished = [this, &sessionId] {
        const std::optional<SessionRow> row = m_sessionRows.committed(sessionId);
        return row && isFinishedState(row->state);
    };
    const QString shortId = SessionIds::logId(sessionId);
    // The push is built from cached rows: while the cache still shows the session at work, it
    // would only repeat that.
    if (!cachedFinished()) {
        log(QStringLiteral("terminal fallback skipped sid=%1 state=%2 reason=session-cache-not-terminal")
                            .arg(shortId, state));
        co_return;
    }
    log(QStringLiteral("terminal fallback push sid=%1 state=%2").arg(shortId, state));
    const std::weak_ptr<const bool> alive(m_alive);
    co_await pushActive(true);
    if (alive.expired())
        co_return;
    co_await QCoro::sleepFor(kTerminalFallbackWait);
    // Left out if the session went back to work during the wait.
    if (!alive.expired() && cachedFinished())
        co_await pushActive(true);
}

QCoro::Task<> LiveActivityPublisher::refreshIfDue(QDateTime now)
{
    // After a refresh at 12:00:00, a call at 12:01:29 does nothing and one at 12:01:30 pushes. The
    // first call has no earlier time and goes straight through.
    if (m_lastFreshnessRefresh && m_lastFreshnessRefresh->secsTo(now) < kFreshnessRefreshSecs)
        co_return;
    // Set before the push, so a call that arrives while it is under way does not start another; a
    // failed refresh also waits out the full interval.
    m_lastFreshnessRefresh = now;
    // Forced, because unchanged content would be held back by its signature while the phone's copy
    // runs towards its stale time.
    co_await pushActive(true);
}

// ── Pushes ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> LiveActivityPublisher::pushSession(QString sessionId, SessionRow row, int runningCount,
                                                        bool showAsActive, bool force)
{
    if (!m_client)
        co_return;
    // A question has no look of its own on the card and goes out as active. Other states pass
    // unchanged unless showAsActive is set.
    const QString pushedState =
        showAsActive || row.state == QLatin1String("question") ? QStringLiteral("active") : row.state;
    const bool permission = pushedState == QLatin1String("permission");
    const std::weak_ptr<const bool> alive(m_alive);
    PermissionDetails details{row.permissionTool.value_or(QString()), row.permissionDescription.value_or(QString()),
                              std::nullopt, {}};
    // Asks the backend for a pending permission row, because the id and the options are taken from
    // there and not from the cached row.
    if (permission) {
        BackendQuery pending(QStringLiteral("permissions"));
        pending.select(QStringLiteral("id,tool_name,description,options"))
            .eq(QStringLiteral("user_id"), row.userId)
            .eq(QStringLiteral("session_id"), sessionId)
            .eq(QStringLiteral("status"), QStringLiteral("pending"))
            .order(QStringLiteral("created_at"))
            .limit(1);
        const BackendResponse answer = co_await m_client->select(pending);
        if (alive.expired())
            co_return;
        // A failed query is treated like an empty one: the push can still go out with the row's
        // own tool and description, without id and options.
        const QJsonArray found = answer.ok() ? answer.value.toArray() : QJsonArray();
        if (const auto oldest = found.isEmpty() ? std::nullopt : PermOpts::fromJson(found.first().toObject())) {
            // The cached row's texts come first, and the pending row only fills blanks.
            if (details.tool.isEmpty())
                details.tool = oldest->toolName.value_or(QString());
            if (details.description.isEmpty())
                details.description = oldest->description.value_or(QString());
            details.id = oldest->id;
            details.options = optionLabels(oldest->options);
        }
        // With no text, id or options, the card would announce a permission with nothing to decide
        // on, so no push is made.
        if (details.tool.trimmed().isEmpty() && details.description.trimmed().isEmpty() && !details.id
            && details.options.isEmpty()) {
            log(QStringLiteral("permission push deferred sid=%1 reason=no-pending-row").arg(SessionIds::logId(sessionId)));
            co_return;
        }
        if (details.tool.isEmpty())
            details.tool = QStringLiteral("Permission needed");
    } else {
        // Clears permission texts the row may still carry, so they do not show beside another
        // state.
        details = {};
    }

    // Cut before the signature is built, so a change past the 200th character does not cause a
    // push.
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
        {QStringLiteral("characterStyle"), m_preferences.characterStyle()},
        {QStringLiteral("permissionSessionId"), sessionId},
        {QStringLiteral("userId"), row.userId},
        {QStringLiteral("worktreeName"), worktree},
    };
    // The options and the id are left out when there are none, rather than sent empty.
    if (!details.options.isEmpty())
        content.insert(QStringLiteral("permissionOptions"), QJsonArray::fromStringList(details.options));
    if (details.id)
        content.insert(QStringLiteral("permissionId"), *details.id);

    QString tool;
    QString toolInput;
    // The strings are copied at once, so the pointer into the ledger is not held across the
    // suspension below. Both values feed only the signature: a new tool call is reason to push
    // even though the content does not carry it.
    if (const LiveStatusLedger::Record* status = m_liveStatus.last(sessionId)) {
        tool = status->tool.value_or(QString());
        toolInput = status->toolInput.value_or(QString());
    }
    // Tokens count in whole thousands: a few hundred more is no reason to wake the phone.
    const qint64 tokenThousands =
        (row.inputTokens + row.outputTokens + row.cacheReadTokens + row.cacheCreationTokens) / 1000;
    // Names what counts as a visible change. A field added to the content but not here, as with
    // the character style, does not set off an unforced push by itself. Tool texts are cut to 64
    // characters, so differences beyond that are ignored.
    const QString signature =
        QStringList{row.agentType, row.projectName.value_or(QString()), pushedState, detailsText,
                    row.branchName.value_or(QString()), worktree, details.tool, details.description,
                    TextUtil::firstCharacters(row.lastToolUse.value_or(QString()), kSignatureCharacters), tool,
                    TextUtil::firstCharacters(toolInput, kSignatureCharacters), activity,
                    QString::number(row.subagentCount), QString::number(row.runningSubagentCount),
                    details.options.join(QLatin1Char(',')), QString::number(details.id.value_or(0)), row.userId,
                    QString::number(runningCount), QString::number(tokenThousands)}
            .join(QLatin1Char('|'));
    if (!force && isShown(sessionId, signature))
        co_return;

    // FunctionsClient checks this too, but only after send has admitted the push, which would use
    // up the session's throttle time with nothing going out.
    if (!m_account.writableAccount())
        co_return;
    const QJsonObject body{{QStringLiteral("content_state"), content},
                           {QStringLiteral("alert_enabled"), false},
                           {QStringLiteral("wake_immediately"), true},
                           {QStringLiteral("stale_after_seconds"), staleAfterSeconds}};
    // A permission is not throttled, because the user is being waited for. Pushes that bypass the
    // throttle do not record a time either, so they do not delay the next unforced one.
    const bool sent = co_await send(body, sessionId, QStringLiteral("push"), force || permission);
    // Recorded only on success: after a failure, the same content is not mistaken for shown and
    // can go out with the next call.
    if (!alive.expired() && sent)
        recordSessionPush(sessionId, pushedState, signature);
}

// True only when the backend accepted the request. Being throttled, having no account and failing
// all come back as false.
QCoro::Task<bool> LiveActivityPublisher::send(QJsonObject body, QString sessionId, QString action, bool bypassThrottle)
{
    if (!m_client)
        co_return false;
    const bool push = action == QLatin1String("push");
    if (push && !bypassThrottle && !admitPush(sessionId))
        co_return false;
    const QString shortId = SessionIds::logId(sessionId);
    // A session push gets a single attempt, and other actions such as idle get a second one after
    // 800 ms.
    const int attempts = push ? 1 : 2;
    const std::weak_ptr<const bool> alive = m_alive;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const std::optional<BackendResponse> answer = co_await m_functions.updateLiveActivity(sessionId, body);
        // No answer means there was no account to send for, so trying again is pointless.
        if (alive.expired() || !answer)
            co_return false;
        if (answer->ok()) {
            if (attempt > 1)
                log(QStringLiteral("%1 recovered sid=%2 attempt=%3").arg(action, shortId).arg(attempt));
            co_return true;
        }
        const QString error = answer->error->description();
        // Leaves before the wait, so the last failure is reported without delay.
        if (attempt == attempts) {
            log(QStringLiteral("%1 failed sid=%2 err=%3").arg(action, shortId, error));
            break;
        }
        log(QStringLiteral("%1 retry sid=%2 err=%3").arg(action, shortId, error));
        co_await QCoro::sleepFor(kRetryWait);
        if (alive.expired())
            co_return false;
    }
    co_return false;
}

QCoro::Task<> LiveActivityPublisher::pushIdle(QString sessionId, QString characterStyle, bool force)
{
    if (!m_client)
        co_return;
    const QString signature = QStringList{QStringLiteral("idle"), QStringLiteral("0"), characterStyle}.join(u'|');
    // A successful session push removes the marker, so this holds back only an idle card that
    // repeats the last one with no session shown in between.
    if (!force && isShown(kIdleMarker, signature))
        co_return;
    if (!m_account.writableAccount())
        co_return;
    const QJsonObject content{{QStringLiteral("agentType"), QString()},
                              {QStringLiteral("projectName"), QString()},
                              {QStringLiteral("state"), QStringLiteral("idle")},
                              {QStringLiteral("details"), QString()},
                              {QStringLiteral("inputTokens"), 0},
                              {QStringLiteral("outputTokens"), 0},
                              {QStringLiteral("cacheReadTokens"), 0},
                              {QStringLiteral("runningCount"), 0},
                              {QStringLiteral("characterStyle"), characterStyle}};
    const QJsonObject body{{QStringLiteral("content_state"), content},
                           {QStringLiteral("wake_immediately"), true},
                           {QStringLiteral("stale_after_seconds"), staleAfterSeconds}};
    const std::weak_ptr<const bool> alive = m_alive;
    // The last argument has no effect here, since send throttles only the "push" action.
    const bool sent = co_await send(body, sessionId, QStringLiteral("idle"), false);
    // Every session signature is forgotten: the next session push goes out whatever it shows.
    if (!alive.expired() && sent)
        m_shownSignatures = {{kIdleMarker, signature}};
}

// Admits a push and takes the session's slot in one step. After one at 12:00:00.000, a call at
// 12:00:02.999 is refused and one at 12:00:03.000 admitted. A refusal leaves the time alone, so
// frequent calls cannot put the next push off for ever.
bool LiveActivityPublisher::admitPush(const QString& sessionId)
{
    const QDateTime current = m_clock.now();
    const auto last = m_lastPushAt.constFind(sessionId);
    if (last != m_lastPushAt.cend() && last->msecsTo(current) < kThrottleMs)
        return false;
    m_lastPushAt.insert(sessionId, current);
    return true;
}

bool LiveActivityPublisher::isShown(const QString& sessionId, const QString& signature) const
{
    // An unknown key gives an empty string, which equals no signature, as each contains
    // separators.
    return m_shownSignatures.value(sessionId) == signature;
}

void LiveActivityPublisher::recordSessionPush(const QString& sessionId, const QString& state, const QString& signature)
{
    // The idle card is no longer what the phone shows, so the next idle push must not be taken for
    // a repeat.
    m_shownSignatures.remove(kIdleMarker);
    m_shownSignatures.insert(sessionId, signature);
    // Shown in another state, the session has no permission on display any more. A permission push
    // keeps the presentation on record.
    if (state != QLatin1String("permission"))
        m_permissions.forgetPresentation(sessionId);
}

QSet<QString> LiveActivityPublisher::sessionIds() const
{
    // After an idle push the set also holds the idle marker, which is no session; forgetting it
    // merely lets the same idle card be sent again.
    QSet<QString> ids;
    for (auto it = m_shownSignatures.cbegin(); it != m_shownSignatures.cend(); ++it)
        ids.insert(it.key());
    for (auto it = m_lastPushAt.cbegin(); it != m_lastPushAt.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

void LiveActivityPublisher::forget(const QString& sessionId)
{
    // Both entries go, so the session's next push is neither throttled nor taken for a repeat.
    m_shownSignatures.remove(sessionId);
    m_lastPushAt.remove(sessionId);
}

void LiveActivityPublisher::forgetShown()
{
    // The throttle times stay, so an unforced push within three seconds of the last admitted one
    // is still refused.
    m_shownSignatures.clear();
}
