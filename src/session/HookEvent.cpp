/*
 * Turns a raw hook name and its JSON payload into a typed HookEvent. parse fills the event field
 * by field, taking its kind from kindOf and its session id from resolveSessionId, which brings the
 * different id forms to the one sessions are keyed by. Values of the wrong JSON type are left
 * unset instead of being converted, so the code that uses the event can tell a missing value from
 * a real one.
 */
#include "session/HookEvent.h"

#include "session/HookEventNames.h"
#include "session/HookPayloads.h"
#include "shared/SessionIds.h"

#include <cmath>

namespace {

std::optional<QString> trimmedText(const QJsonObject& payload, QLatin1String key)
{
    // A string of blanks gives an empty text, not none: none means that the key is missing or
    // isn't a string.
    const QJsonValue value = payload.value(key);
    return value.isString() ? std::optional(value.toString().trimmed()) : std::nullopt;
}

std::optional<qint64> reportedContextWindow(const QJsonObject& payload)
{
    // A missing or non-object context_window reads as an empty object, so the size is then
    // undefined and rejected below.
    const QJsonValue size =
        payload.value(QLatin1String("context_window")).toObject().value(QLatin1String("context_window_size"));
    // Beyond 2^53 a double no longer holds every whole number: no real window is that large.
    constexpr double kLargestExact = 9'007'199'254'740'992.0;
    const double value = size.toDouble(0);
    // 200000 passes; 0, 1.5 and the string "200000" don't. The range is checked before the cast
    // because converting a double too large for qint64 is undefined.
    if (!size.isDouble() || value < 1 || value > kLargestExact || value != std::trunc(value))
        return std::nullopt;
    return qint64(value);
}

}  // namespace

// The tests run from top to bottom and the first match decides, so a name found in two of the sets
// takes the earlier kind. Names are compared with their case, and an unknown one becomes other.
HookEvent::Kind HookEvent::kindOf(const QString& name)
{
    if (name == QLatin1String("SessionStart"))
        return Kind::sessionStart;
    if (HookEventNames::turnEnd().contains(name))
        return Kind::turnEnd;
    if (name == QLatin1String("Notification"))
        return Kind::notification;
    if (HookEventNames::promptSubmit().contains(name))
        return Kind::promptSubmit;
    if (HookEventNames::preTool().contains(name))
        return Kind::toolStart;
    if (HookEventNames::postTool().contains(name))
        return Kind::toolEnd;
    if (name == QLatin1String("PostToolUseFailure"))
        return Kind::toolFailure;
    if (name == QLatin1String("PreCompact") || name == QLatin1String("PreCompress"))
        return Kind::compaction;
    if (name == QLatin1String("SubagentStart") || name == QLatin1String("SubagentStop"))
        return Kind::subagent;
    return Kind::other;
}

QString HookEvent::resolveSessionId(const QJsonObject& payload, const KnownCodexSession& knownCodexSession)
{
    const QString raw = HookPayloads::stringValue(payload, QStringLiteral("session_id"));
    // Without a session_id there is no id at all, even if the transcript path would give one.
    if (raw.isEmpty())
        return {};
    // An id found in the rollout path wins over the one the payload states.
    if (const auto rollout =
            HookPayloads::sessionIdFromRolloutPath(HookPayloads::stringValue(payload, QStringLiteral("transcript_path"))))
        return *rollout;
    // A Codex id with a hyphen is kept whole; one without is compacted.
    if (HookPayloads::isCodexHookPayload(payload))
        return raw.contains(u'-') ? raw : SessionIds::compactSessionId(raw);
    const QString candidate = HookPayloads::shortenedSessionPrefix(raw);
    const QString compact = SessionIds::compactSessionId(raw);
    if (compact == candidate)
        return candidate;
    // The two short forms differ, so the lookup decides: the compact form is used only if it names
    // a known Codex session. Without a lookup function the prefix form is used.
    return knownCodexSession && knownCodexSession(compact) ? compact : candidate;
}

HookEvent HookEvent::parse(const QString& name, const QJsonObject& payload, const KnownCodexSession& knownCodexSession)
{
    using HookPayloads::stringValue;
    HookEvent event;
    event.name = name;
    event.kind = kindOf(name);
    event.payload = payload;
    event.rawSessionId = stringValue(payload, QStringLiteral("session_id"));
    event.sessionId = resolveSessionId(payload, knownCodexSession);
    // The parent id is normalized without the known-session lookup, unlike the session's own id
    // above.
    event.parentSessionId =
        HookPayloads::normalizedHookSessionId(stringValue(payload, QStringLiteral("parent_session_id")), payload);
    event.cwd = stringValue(payload, QStringLiteral("cwd"));
    event.transcriptPath = stringValue(payload, QStringLiteral("transcript_path"));
    event.agentType = HookPayloads::agentTypeFromHookPayload(payload);
    event.isCodex = HookPayloads::isCodexHookPayload(payload);
    event.toolName = HookPayloads::toolNameFromPayload(payload);
    event.toolInput = HookPayloads::hookToolInput(payload);
    // The prompt reader reports a payload without one, which only a prompt submit should be.
    if (event.kind == Kind::promptSubmit)
        event.prompt = HookPayloads::promptFromHookPayload(payload);
    event.terminalTty = trimmedText(payload, QLatin1String("terminal_tty"));
    event.terminalPane = trimmedText(payload, QLatin1String("superset_pane_id"));
    // Only a JSON number sets the exit code; a string such as "0" leaves it as it was.
    if (const QJsonValue exitCode = payload.value(QLatin1String("exit_code")); exitCode.isDouble())
        event.exitCode = exitCode.toDouble();
    event.contextWindowSize = reportedContextWindow(payload);
    // Both flags are worked out from the name and payload and not from kind, so a permission
    // request can carry any kind.
    event.isPermissionRequest = HookPayloads::isPermissionRequestEvent(name, payload);
    event.isEscalatedSandboxRequest = HookPayloads::isEscalatedSandboxRequest(name, payload);
    return event;
}
