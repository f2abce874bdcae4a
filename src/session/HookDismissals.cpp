/*
 * Works out from a session's later hooks which of its waiting permission cards were answered
 * elsewhere. handle first drops hooks that prove nothing: those for another tool, early ones, and
 * sessions without a waiting card. It then picks the answered cards, emits settled, and emits
 * permissionEnded if none remain. The order of the checks matters, because codexProgress, worked
 * out at the top, lets a Codex hook past both isToolMismatch and isDebounced.
 */
#include "session/HookDismissals.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/HookEventNames.h"
#include "session/HookPayloads.h"
#include "session/HookSessionIds.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionDismissalTimers.h"
#include "session/SessionStore.h"

namespace {

using Log::boolText;

// A finished tool is strong evidence of an answer, so it needs a much shorter wait than the other
// debounced events.
constexpr qint64 kPostToolDebounceMillis = 300;
constexpr qint64 kDebounceMillis = 3000;
constexpr qint64 kCodexProgressMillis = 1000;

}  // namespace

HookDismissals::HookDismissals(PermissionBoardParts parts, PermissionDismissalTimers& timers, QObject* parent)
    : QObject(parent), m_parts(std::move(parts)), m_timers(timers)
{
}

// Agents rarely say that a permission was answered in their own terminal, so the session going
// on is the sign.
void HookDismissals::handle(const QString& event, const QJsonObject& payload)
{
    const QString sid = m_parts.hookIds.resolve(payload);
    const bool hasPermission = m_parts.cards.isWaiting(sid);
    const bool isCodex = hasPermission && m_parts.hookIds.isCodex(sid, payload);
    const auto setTime = m_parts.store.notes(sid).card.setAt;
    // A Codex post-tool hook counts as progress at any time, a pre-tool hook only from 1000 ms
    // after the card was set: 999 ms is too early. Without a set time a pre-tool hook never
    // counts.
    const bool codexProgress = isCodex && (HookEventNames::postTool().contains(event) ||
                                           (HookEventNames::preTool().contains(event) && setTime.has_value() &&
                                            setTime->msecsTo(m_parts.clock->now()) >= kCodexProgressMillis));
    const QString sidEvent = QStringLiteral(" sid=") + sid + QStringLiteral(" event=") + event;

    if (isToolMismatch(codexProgress, event, sid, payload)) {
        debugLog(QStringLiteral("PERM-DISMISS-TOOL-MISMATCH") + sidEvent);
        return;
    }
    // For agents other than Codex this event leaves the cards waiting, whichever tool it names.
    if (hasPermission && !isCodex && event == QLatin1String("PreToolUseDecision")) {
        debugLog(QStringLiteral("PERM-SKIP-CLAUDE-PRETOOLDECISION sid=") + sid);
        return;
    }
    // Reached when the pre-tool hook came within the first second or the card's set time is
    // unknown; the card stays up.
    if (isCodex && !codexProgress && HookEventNames::preTool().contains(event)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-PRETOOL") + sidEvent);
        return;
    }
    if (!hasPermission)
        return;
    if (isDebounced(codexProgress, event, sid)) {
        debugLog(QStringLiteral("PERM-DISMISS-DEBOUNCE") + sidEvent);
        return;
    }

    const bool isToolEvent = HookEventNames::isToolEvent(event);
    // A key is looked up only for a tool hook that names its tool; without a name there is nothing
    // to match on.
    const std::optional<QString> matchedKey = isToolEvent && !HookPayloads::toolNameFromPayload(payload).isEmpty()
                                                  ? m_parts.cards.matching(sid, event, payload)
                                                  : std::nullopt;
    const QList<PermissionInfo> sessionCards = m_parts.cards.ofSession(sid);
    // Outside Codex, an event that isn't about a tool can't say which of several cards was
    // answered. With two cards it settles neither; with one it settles that one.
    const bool partial = !isCodex && !isToolEvent && sessionCards.size() > 1;
    QList<PermissionInfo> answered;
    if (matchedKey) {
        std::copy_if(sessionCards.begin(), sessionCards.end(), std::back_inserter(answered),
                     [&](const PermissionInfo& card) { return card.dedupKey == *matchedKey; });
    } else if (!partial && !(isCodex && isToolEvent)) {
        answered = sessionCards;
    }
    debugLog(QStringLiteral("PERM-AUTODISMISS") + sidEvent + QStringLiteral(" granular=") +
             boolText(matchedKey.has_value()) + QStringLiteral(" codexProgress=") + boolText(codexProgress));
    // Goes out even when no card was picked, so receivers must accept an empty list.
    emit settled(answered, event);
    if (matchedKey)
        m_timers.lingerSettledKey(sid, *matchedKey);
    // The rows are read again after settled has gone out, so cards its receivers have removed by
    // then no longer count.
    if (!containsPermissionForSession(m_parts.cards.rows(), sid))
        emit permissionEnded(sid);
    else
        debugLog(QStringLiteral("PERM-AUTODISMISS-PARTIAL sid=") + sid + QStringLiteral(" remaining=") +
                 QString::number(m_parts.cards.ofSession(sid).size()));
}

bool HookDismissals::isToolMismatch(bool codexProgress, const QString& event, const QString& sessionId,
                                               const QJsonObject& payload) const
{
    if (codexProgress || !HookEventNames::isToolEvent(event) ||
        m_parts.store.notes(sessionId).requests.permissionRequestKeys.isEmpty())
        return false;
    // A named tool must match one of the session's waiting cards.
    if (!HookPayloads::toolNameFromPayload(payload).isEmpty())
        return !m_parts.cards.matching(sessionId, event, payload).has_value();
    // An unnamed tool can only be meant for a lone card; with none or with two or more the hook is
    // treated as a mismatch.
    return m_parts.cards.ofSession(sessionId).size() != 1;
}

bool HookDismissals::isDebounced(bool codexProgress, const QString& event,
                                                   const QString& sessionId) const
{
    // These events are never held back, however soon after the request they come.
    if (codexProgress || HookEventNames::promptSubmit().contains(event) || event == QLatin1String("SessionEnd") ||
        HookEventNames::preTool().contains(event))
        return false;
    const auto setTime = m_parts.store.notes(sessionId).card.setAt;
    if (!setTime)
        return false;
    // A turn end right after the request settles it, unless a tool started since: that tool
    // may be the one still waiting for its answer.
    if (HookEventNames::turnEnd().contains(event)) {
        const auto toolStart = m_parts.store.notes(sessionId).tool.startedAt;
        // A tool that started at the very moment the card was set counts as started since, so the
        // turn end goes on to the time window.
        if (!toolStart || *toolStart < *setTime)
            return false;
    }
    const qint64 window = HookEventNames::postTool().contains(event) ? kPostToolDebounceMillis : kDebounceMillis;
    // A post-tool hook 200 ms after the request is dropped and one at 300 ms passes; for other
    // events the limit is 3000 ms. A dropped hook isn't replayed, so the card waits for a later
    // one.
    return setTime->msecsTo(m_parts.clock->now()) < window;
}

