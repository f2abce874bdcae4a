/*
 * Handles the hooks for a tool's start and end. A start is routed to the permission board, to the
 * settling of an escalated Codex call, or to the plain path that notes the time and publishes a
 * short tool text. An end updates the session's notes, queues transcript work for the mirror and
 * plays the error sound when the exit code tells of a failure. The notes live in the session store
 * by session id, so events without an id skip that part.
 */
#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/CompactionDisplay.h"
#include "session/HookEvent.h"
#include "session/HookPayloads.h"
#include "session/HookRequestKeys.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/SessionStore.h"
#include "shared/SessionIds.h"

#include <QFileInfo>

using ConversationReader::ConversationInfo;

namespace {

constexpr qsizetype kToolSummaryLength = 60;

QString hookToolName(const HookEvent& event)
{
    return event.toolName.isEmpty() ? QStringLiteral("Tool") : event.toolName;
}

/// What the tool works on, short: a file's name, else the start of its command or pattern.
QString toolInputSummary(const QJsonObject& input)
{
    const QString path = HookPayloads::stringValue(input, QStringLiteral("file_path"));
    if (!path.isEmpty())
        return QFileInfo(path).fileName();
    // The order is the preference: an input with both `command` and `description` is summed up by
    // its command.
    for (const char* key : {"cmd", "command", "pattern", "description"}) {
        const QString text = HookPayloads::stringValue(input, QLatin1String(key));
        if (!text.isEmpty())
            return TextUtil::firstCharacters(text, kToolSummaryLength);
    }
    return {};
}

}  // namespace

void IslandViewModelPrivate::handleToolStart(const HookEvent& event)
{
    // Stands before the check for an empty id, so the board receives permission requests that
    // carry no session as well.
    if (event.isPermissionRequest) {
        m_permissions->handlePermissionRequest(event.name, event.payload);
        return;
    }
    const QString& sid = event.sessionId;
    if (sid.isEmpty())
        return;
    // Recognises a Codex call by event name and id when the event itself is not marked as Codex.
    const bool codexShortId = HookPayloads::isShortIdToolStart(event.name, sid);
    if (event.isEscalatedSandboxRequest && (event.isCodex || codexShortId)) {
        settleEscalatedCodexToolStart(event);
        return;
    }
    // While a Codex approval is open its tool text and status stay as they are.
    if (isCodexHookSession(sid, event.payload) && m_permissions->hasPendingPermission(sid)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-PRETOOL-STATUS sid=") + sid + QStringLiteral(" event=") + event.name);
        return;
    }
    m_store->set(sid, &SessionNotes::toolStartedAt, m_clock->now());
    const QString tool = hookToolName(event);
    const QJsonObject& input = event.toolInput;
    const QString summary = toolInputSummary(input);
    // Tool "Read" with the path "/src/main.cpp" gives "Read main.cpp"; without a summary the
    // tool's name stands alone.
    m_store->editPublished(sid, [&](ConversationInfo& c) { c.lastToolUse = summary.isEmpty() ? tool : tool + u' ' + summary; });
    if (tool == QLatin1String("AskUserQuestion") && !input.isEmpty())
        (void)m_permissions->handleQuestionToolStart(sid, input, event.payload);
}

// An escalated Codex pre-tool hook is the approved call starting: the cards it names are settled.
void IslandViewModelPrivate::settleEscalatedCodexToolStart(const HookEvent& event)
{
    const QString& sid = event.sessionId;
    const QDateTime now = m_clock->now();
    const QStringList keys = HookRequestKeys::permissionKeyCandidates(event.name, event.payload);
    // The start is noted under every candidate key before any card is looked up, so it is on
    // record even when no card matches. One update writes these marks and the start time together.
    m_store->update(sid, [&](SessionNotes& notes) {
        for (const QString& key : keys)
            notes.requests.codexEscalatedToolStarts.insert(key, now);
        notes.toolStartedAt = now;
    });
    // A direct match narrows the settling to cards with that one key. Without one, a card of this
    // session is settled when its key is among the candidates.
    const auto matchedKey = m_permissions->matchingPendingPermission(sid, event.name, event.payload);
    QList<PermissionInfo> settled;
    for (const PermissionInfo& card : filterPermissionsBySession(m_permissions->pendingPermissions(), sid))
        if (matchedKey ? card.dedupKey == *matchedKey : keys.contains(card.dedupKey))
            settled << card;
    if (!settled.isEmpty()) {
        m_permissions->settlePermissions(settled, QStringLiteral("CodexPreToolUse"));
        // Another call of the session may still wait for approval; its card keeps the session's
        // permission state alive.
        if (!containsPermissionForSession(m_permissions->pendingPermissions(), sid))
            m_permissions->clearSessionPermissionState(sid);
    }
    debugLog(QStringLiteral("PERM-SKIP-CODEX-PRETOOL-STATUS sid=") + sid + QStringLiteral(" event=") + event.name +
             QStringLiteral(" escalated=true startedKeys=") + QString::number(keys.size()));
}

void IslandViewModelPrivate::handleToolEnd(const HookEvent& event)
{
    // Runs ahead of the id check, so the compaction display hears of activity from events without
    // a session id too.
    m_compaction->endOnActivity(event.payload, false);
    const QString& sid = event.sessionId;
    if (!sid.isEmpty()) {
        m_store->set(sid, &SessionNotes::toolEndedAt, m_clock->now());
        m_store->reset(sid, &SessionNotes::approvedToolRunAt);
        // Only the agent's own "tool_name" marks the question tool's end.
        const bool question =
            HookPayloads::stringValue(event.payload, QStringLiteral("tool_name")) == QLatin1String("AskUserQuestion");
        if (question)
            m_permissions->handleQuestionToolEnd(sid);
        // The task holds its own copies of the conversation and the flag, so it depends neither on
        // the event nor on this object when it runs.
        if (const auto conversation = hookConversation(sid))
            startMirrorTask([conversation = *conversation, question](SessionMirror& mirror) {
                mirror.scheduleTurnsSync(conversation, std::chrono::milliseconds(0));
                // The tool is done and the agent works on; an answered question is followed by
                // a watch for the question the agent asks next instead.
                if (question)
                    mirror.watchForFollowUpQuestion(conversation.sessionId, conversation.projectPath,
                                                    ConversationReader::AgentTypes::rawValue(conversation.agentType));
                else
                    mirror.enqueueLiveStatus(conversation.sessionId, QStringLiteral("active"), conversation);
            });
    }
    handleToolFailureExitCode(event);
}

void IslandViewModelPrivate::handleToolFailureExitCode(const HookEvent& event)
{
    // Exit codes arrive as floating point: 2 counts as a failure, while 0, 1.5 and NaN do not.
    if (!event.exitCode || *event.exitCode != std::trunc(*event.exitCode) || *event.exitCode == 0)
        return;
    // Sessions are keyed by their compact id; the raw id's first characters are not that id.
    const QString& raw = event.rawSessionId;
    // Stays empty when no candidate has a conversation; the error sound is then requested without
    // a session.
    QString sessionId;
    if (!raw.isEmpty()) {
        // The first id with a known conversation wins, tried as raw, compact and then the event's
        // own id.
        for (const QString& candidate : {raw, SessionIds::compactSessionId(raw), event.sessionId})
            if (hookConversation(candidate)) {
                sessionId = candidate;
                break;
            }
    }
    playLifecycleSound(SoundPlayer::Event::taskError, sessionId);
}
