/*
 * Turns a permission decision into keys, types them into the session's terminal and judges whether
 * they took effect. KeystrokeDelivery::deliver runs the steps in order: find the TTY, check the
 * screen if asked, inject, then watch the prompt go if asked. Phone and local requests have
 * separate checks before typing, but both read the screen through promptSight. The Outcome passed
 * along collects trace lines, the snapshot and the verdict. Outside effects go through m_deps,
 * where inject, captureScreen and pause are called untested and so must be set for the paths that
 * reach them, while the others may be left empty.
 */
#include "session/DecisionKeystrokes.h"

#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/SystemSounds.h"
#include "session/CodexEscalationProbe.h"
#include "session/CodexPromptGrammar.h"
#include "session/DecisionTTYLookup.h"
#include "session/PendingPermissions.h"
#include "session/SessionHelpers.h"
#include "session/TranscriptNames.h"
#include "terminal/TerminalInputInjector.h"
#include "transcripts/codex/CodexApprovals.h"

#include <QThread>

namespace {

const QString kCarriageReturn = QStringLiteral("\r");
const QString kEscape = QString(QChar(0x1b));

QString agentName(const PermissionInfo& permission)
{
    return ConversationReader::AgentTypes::rawValue(permission.agentType);
}

// Builds the common start of a trace line, for example "PERM-LOCAL-INJECT sid=ab12
// decision=allow"; callers append further fields, each with its own leading space.
QString tracePrefix(const char* tag, const KeystrokeDelivery::Request& request)
{
    return QLatin1String(tag) + QStringLiteral(" sid=") + request.permission.sessionId + QStringLiteral(" decision=") +
           request.decision;
}

/// A Codex prompt the screen parser recognises (patches, MCP tools, edit approvals); a tool
/// that merely has a dot in its name is left to the other checks.
bool isParsedApproval(const PermissionInfo& permission)
{
    return isCodexMcpPrompt(permission.tool, permission.description) ||
           isCodexEditPrompt(permission.tool, permission.description);
}

// Kept apart from 0 and 1 so that a transcript without a verdict is not mistaken for one saying
// the escalation is over; the skip trace prints it as "nil".
constexpr int kNoAnswer = -1;

/// 1, 0, or kNoAnswer when the transcript cannot tell.
int jsonlAnswer(const std::optional<bool>& pending)
{
    return pending ? int(*pending) : kNoAnswer;
}

}  // namespace

bool isCodexMcpPrompt(const QString& tool, const QString& description)
{
    // Either sign is enough: the tool name must begin with its marker, while the description may
    // hold its own anywhere.
    return tool.startsWith(QLatin1String("MCP:")) || description.contains(QLatin1String("MCP server:"));
}

bool isCodexEditPrompt(const QString& tool, const QString& description)
{
    return tool == QLatin1String("Codex.apply_patch") || description.contains(QLatin1String("Codex edit approval"));
}

QString remoteDecisionKeystrokes(const QString& tool, const QString& description, const QString& decision)
{
    // Tested before the prompt kind, so any word other than exactly "allow" sends Escape; an
    // unfamiliar decision refuses rather than approves.
    if (decision != QLatin1String("allow"))
        return kEscape;
    // The edit test comes before the MCP test, so a request matching both gets a bare "y" without
    // Return.
    if (isCodexEditPrompt(tool, description))
        return QStringLiteral("y");
    // Return, which a terminal sends as a carriage return: Codex reads its keys raw, where a line
    // feed is Ctrl-J and leaves the prompt waiting.
    if (isCodexMcpPrompt(tool, description))
        return kCarriageReturn;
    // What is left, such as a shell command, takes "y" followed by Return.
    return QStringLiteral("y") + kCarriageReturn;
}

QString decisionKeystrokes(const PermissionInfo& permission, const QString& optionKey, const QString& decision)
{
    // Other agents get the chosen option's key and Return, so option "2" becomes "2" plus a
    // carriage return; `decision` plays no part for them.
    if (permission.agentType != AgentType::codex)
        return optionKey + kCarriageReturn;
    // The card's own options name the prompt kind they answer.
    if (optionKey == QLatin1String("__codex_mcp_allow__"))
        return kCarriageReturn;
    if (optionKey == QLatin1String("__codex_edit_allow__"))
        return QStringLiteral("y");
    // Any other option key is ignored for Codex: the decision, tool and description pick the keys.
    return remoteDecisionKeystrokes(permission.tool, permission.description, decision);
}

KeystrokeDelivery::Dependencies KeystrokeDelivery::Dependencies::system(TerminalInputInjector& injector)
{
    Dependencies deps;
    // This callback and captureScreen hold the injector by reference, so it must outlive these
    // dependencies and every copy of them.
    deps.inject = [&injector](const QString& text, const QString& tty, AgentType agent, std::optional<int> group) {
        return injector.injectTerminalInput(text, tty, agent, group);
    };
    deps.captureScreen = [&injector](const QString& tty) { return injector.screen().captureVisibleScreen(tty, 0); };
    deps.findSessionTTY = [](const QString& sessionId, const QList<ConversationReader::ConversationInfo>& conversations) {
        return findSessionTTYForDecision(sessionId, conversations, *ProcessTable::system());
    };
    deps.beep = [] { SystemSounds::system()->play(QStringLiteral("Basso"), 1.0f); };
    // Sleeps on the calling thread, so a verified delivery blocks its caller for the delays it
    // goes through.
    deps.pause = [](std::chrono::milliseconds duration) { QThread::msleep(quint64(duration.count())); };
    deps.realtimeLog = [](const QString& line) { Log::realtime(line); };
    // The log callback is copied into the capture because `deps` is a local about to be returned.
    // It must be assigned before this line, or the copy would be empty.
    deps.bashEscalationPendingInJSONL = [log = deps.realtimeLog](const QString& sessionId) {
        return codexBashEscalationPendingInJSONL(sessionId, log);
    };
    return deps;
}

KeystrokeDelivery::PromptSight KeystrokeDelivery::promptSight(const Request& request, const QString& screen)
{
    const PermissionInfo& permission = request.permission;
    if (permission.tool == QLatin1String("Bash") && !request.expectedCommand.isEmpty()) {
        const std::optional<bool> state = codexPromptMatchState(screen, request.expectedCommand);
        // For a shell command with known text, a definite mismatch becomes otherPrompt, even if no
        // prompt is on the screen at all; noPrompt does not come from this branch.
        return !state ? PromptSight::unclear : *state ? PromptSight::shown : PromptSight::otherPrompt;
    }
    if (!isParsedApproval(permission))
        return PromptSight::shown;  // nothing on the screen tells this request apart
    const auto prompts = ConversationReader::detectCodexScreenApproval(screen, permission.sessionId, request.projectPath);
    // Several prompts may be parsed from one screen and a single match is enough. If some are
    // found but none match, the keys would answer a different request.
    if (!prompts.isEmpty())
        return std::any_of(prompts.begin(), prompts.end(),
                           [&](const auto& prompt) {
                               return ConversationReader::codexScreenApprovalMatches(prompt, permission.tool,
                                                                                     permission.description);
                           })
                   ? PromptSight::shown
                   : PromptSight::otherPrompt;
    // A waiting shell command's prompt takes "y" too: it is never this request's.
    if (parseCodexPromptScreen(screen))
        return PromptSight::otherPrompt;
    // Text that looks like an approval but could not be parsed is unclear, not absent, so callers
    // do not take it as proof that the prompt has gone.
    return isCodexApprovalPromptText(screen) ? PromptSight::unclear : PromptSight::noPrompt;
}

// Reduces the four sights to three answers. Unclear stays empty, so the callers' `== false` tests
// hold for a missing or foreign prompt but not for a screen that could not be judged.
std::optional<bool> KeystrokeDelivery::promptState(const Request& request, const QString& screen)
{
    switch (promptSight(request, screen)) {
    case PromptSight::shown:
        return true;
    case PromptSight::unclear:
        return std::nullopt;
    case PromptSight::otherPrompt:
    case PromptSight::noPrompt:
        break;
    }
    return false;
}

std::optional<bool> KeystrokeDelivery::bashEscalationPending(const Request& request) const
{
    // No value may mean a tool other than Bash, no probe installed, or a probe without a verdict;
    // callers treat these alike.
    if (request.permission.tool != QLatin1String("Bash") || !m_deps.bashEscalationPendingInJSONL)
        return std::nullopt;
    return m_deps.bashEscalationPendingInJSONL(request.permission.sessionId);
}

std::optional<QString> KeystrokeDelivery::findTTY(const Request& request) const
{
    // The first source that answers decides, an empty answer included.
    std::optional<QString> tty = request.knownTTY;
    if (!tty && request.ttyResolver)
        tty = request.ttyResolver(request.permission.sessionId);
    if (!tty && m_deps.findSessionTTY)
        tty = m_deps.findSessionTTY(request.permission.sessionId, request.conversations);
    // An empty name has already stopped the search above and becomes no TTY here: a resolver
    // answering "" ends the delivery without the process table being asked.
    return tty && !tty->isEmpty() ? tty : std::nullopt;
}

void KeystrokeDelivery::fail(const Request& request, Outcome& outcome) const
{
    // A refusal by the screen check does not come through here, so it makes no sound; a missing
    // TTY and a failed injection do, when the request asks for it.
    if (request.beepOnFailure && m_deps.beep)
        m_deps.beep();
    outcome.delivered = false;
}

// Two flags in the result mean different things: `typed` says the keys went in, `delivered` that
// the request counts as answered. A local answer whose screen cannot be read afterwards ends with
// typed true and delivered false.
KeystrokeDelivery::Outcome KeystrokeDelivery::deliver(const Request& request) const
{
    Outcome outcome;
    const PermissionInfo& permission = request.permission;
    const QString& sid = permission.sessionId;
    Log::console(lcSession, "Permission", QStringLiteral("resolving TTY for sid=%1 agent=%2").arg(sid, agentName(permission)));
    const std::optional<QString> tty = findTTY(request);
    if (!tty) {
        Log::console(lcSession, "Permission",
                     QStringLiteral("WARN: No TTY found for session=%1 agent=%2, cannot deliver decision")
                         .arg(sid, agentName(permission)));
        outcome.traceLines << tracePrefix("PERM-LOCAL-INJECT-NO-TTY", request);
        fail(request, outcome);
        return outcome;
    }
    // The check has to come before injection: keys sent once the prompt has changed would answer
    // whatever the terminal shows by then.
    if (request.verifyOnScreen) {
        const bool mayType = request.fromPhone ? checkCodexRemotePromptVisible(request, *tty, outcome)
                                               : checkScreenBeforeTyping(request, *tty, outcome);
        if (!mayType) {
            // The local check has already put its reason in the trace lines; the phone check
            // reports to the realtime log instead, so its refusal is logged there.
            if (request.fromPhone)
                realtimeLog(QStringLiteral("refusing stale Codex remote decision sid=") + sid + QStringLiteral(" tool=") +
                            permission.tool);
            outcome.delivered = false;
            return outcome;
        }
    }
    const std::optional<int> group =
        permission.terminalProcessGroup ? std::optional(int(*permission.terminalProcessGroup)) : std::nullopt;
    const TerminalInjectionResult result = m_deps.inject(request.keystrokes, *tty, permission.agentType, group);
    // Set before the failure return, so callers see the injection's result on both paths.
    outcome.typed = result.success;
    Log::console(lcSession, "Permission",
                 QStringLiteral("TTY injection decision=%1 to tty=%2 success=%3 bytes=%4 agent=%5")
                     .arg(request.decision, *tty, QString::number(int(result.success)),
                          QString::number(result.bytesInjected), agentName(permission)));
    outcome.traceLines << tracePrefix("PERM-LOCAL-INJECT", request) + QStringLiteral(" tty=") + *tty +
                              QStringLiteral(" success=") + QString::number(int(result.success)) +
                              QStringLiteral(" bytes=") + QString::number(result.bytesInjected);
    if (!result.success) {
        Log::console(lcSession, "Permission",
                     QStringLiteral("WARN: TTY injection failed for session=%1 tty=%2").arg(sid, *tty));
        fail(request, outcome);
        return outcome;
    }
    // Without verification, a successful injection is all the proof of delivery there is.
    if (!request.verifyOnScreen) {
        outcome.delivered = true;
        return outcome;
    }
    const std::optional<bool> gone = watchPromptGo(request, *tty);
    // A screen that can no longer be read proves nothing: the card stays until other news. The
    // phone's answer went in all the same; calling it failed would ask the phone again.
    outcome.traceLines << tracePrefix("PERM-LOCAL-INJECT-VERIFY", request) + QStringLiteral(" tty=") + *tty +
                              QStringLiteral(" resolved=") +
                              (gone ? QString::number(int(*gone)) : QStringLiteral("unknown"));
    // The request's origin matters just for an unknown result: it counts as delivered for the
    // phone and not for a local request. A prompt seen still standing gives false for both.
    outcome.delivered = gone.value_or(request.fromPhone);
    return outcome;
}

// Checks for a local request, screen first. A snapshot is stored in the outcome when the screen
// was read and typing is allowed; a blind first answer leaves it unset.
bool KeystrokeDelivery::checkScreenBeforeTyping(const Request& request, const QString& tty, Outcome& outcome) const
{
    const QString suffix = QStringLiteral(" tty=") + tty;
    const std::optional<Snapshot> screen = m_deps.captureScreen(tty);
    if (!screen) {
        outcome.traceLines << tracePrefix("PERM-LOCAL-INJECT-SCREEN-UNKNOWN", request) + suffix;
        // A first answer may go in blind; a repeated one could land in whatever came next.
        if (request.typedBefore) {
            outcome.traceLines << tracePrefix("PERM-LOCAL-INJECT-SKIP-UNVERIFIED-RETYPE", request) + suffix;
            return false;
        }
        return true;
    }
    const std::optional<bool> state = promptState(request, screen->text);
    // The transcript may still know the shell escalation pending when the screen no longer shows it.
    const int jsonl = jsonlAnswer(bashEscalationPending(request));
    // Refusal needs a screen that definitely lacks the prompt and a transcript that does not say
    // pending: false with jsonl 0 or nil skips, false with 1 types anyway. An unclear screen is
    // not equal to false and goes on to typing.
    if (state == false && jsonl != 1) {
        Log::console(lcSession, "Permission",
                     QStringLiteral("Codex prompt no longer visible; skipping terminal decision sid=%1 tty=%2")
                         .arg(request.permission.sessionId, tty));
        outcome.traceLines << tracePrefix("PERM-LOCAL-INJECT-SKIP-NO-PROMPT", request) + suffix + QStringLiteral(" jsonl=") +
                                  (jsonl == kNoAnswer ? QStringLiteral("nil") : QString::number(jsonl));
        return false;
    }
    if (state == false)
        outcome.traceLines << tracePrefix("PERM-LOCAL-INJECT-JSONL-OVERRIDE", request) + suffix;
    outcome.screen = std::pair(tty, *screen);
    return true;
}

// Checks for a phone request, where the transcript comes first: for Bash a definite verdict
// decides alone, the screen is not read and no snapshot is stored. The local check works the other
// way round, letting the transcript override the screen.
bool KeystrokeDelivery::checkCodexRemotePromptVisible(const Request& request, const QString& tty, Outcome& outcome) const
{
    const PermissionInfo& permission = request.permission;
    const bool bash = permission.tool == QLatin1String("Bash");
    if (bash) {
        // The rollout knows whether the escalation is still asked; the probe logs its verdict.
        if (const std::optional<bool> pending = bashEscalationPending(request))
            return *pending;
    } else if (!isParsedApproval(permission)) {
        // The screen parser has no way to recognise such a request, so there is nothing to hold
        // against it and typing is allowed.
        return true;
    }
    const QString subject = (bash ? QStringLiteral("Codex remote Bash prompt ") : QStringLiteral("Codex remote visible prompt "));
    const QString sid = QStringLiteral("sid=") + permission.sessionId;
    const QString tool = QStringLiteral(" tool=") + permission.tool;
    const std::optional<Snapshot> screen = m_deps.captureScreen(tty);
    if (!screen) {
        realtimeLog(subject + QStringLiteral("screen unavailable ") + sid + (bash ? QString() : tool) +
                    QStringLiteral("; deferring to native approval fallback"));
        // A first answer may go in blind; a repeated one could land in whatever came next.
        return !request.typedBefore;
    }
    const PromptSight sight = promptSight(request, screen->text);
    switch (sight) {
    case PromptSight::unclear:
        if (!bash)
            realtimeLog(subject + QStringLiteral("parse unknown ") + sid + tool + QStringLiteral("; allowing targeted fallback"));
        // An unclear screen is handled like a shown prompt: the snapshot is kept and typing goes
        // ahead.
        [[fallthrough]];
    case PromptSight::shown:
        outcome.screen = std::pair(tty, *screen);
        return true;
    case PromptSight::otherPrompt:
    case PromptSight::noPrompt:
        break;
    }
    // Affects just the wording of the log: a missing prompt for a patch or MCP request reads "not
    // pending", any other refusal here "mismatch".
    const bool notPending = sight == PromptSight::noPrompt && !bash;
    realtimeLog(subject + (notPending ? QStringLiteral("not pending ") : QStringLiteral("mismatch ")) + sid + tool);
    return false;
}

void KeystrokeDelivery::realtimeLog(const QString& line) const
{
    if (m_deps.realtimeLog)
        m_deps.realtimeLog(line);
}

// Looks at the screen again after each delay in verifyDelays. True means the prompt was seen to
// go, false that it was not within those delays, and no value that the screen could not be read.
// An unreadable screen ends the watch at once, without waiting for later delays.
std::optional<bool> KeystrokeDelivery::watchPromptGo(const Request& request, const QString& tty) const
{
    for (const std::chrono::milliseconds delay : verifyDelays) {
        m_deps.pause(delay);
        const std::optional<Snapshot> screen = m_deps.captureScreen(tty);
        if (!screen)
            return std::nullopt;
        // A blank screen counts as gone whatever the kind of request, so this stands before the
        // test of whether the prompt can be recognised.
        if (screen->text.trimmed().isEmpty())
            return true;
        const bool bashCommand = request.permission.tool == QLatin1String("Bash") && !request.expectedCommand.isEmpty();
        if (!bashCommand && !isParsedApproval(request.permission))
            continue;  // nothing on the screen tells whether it went
        // Another prompt in its place also counts as gone, since promptState gives false for it.
        // An unclear screen does not, and the loop waits for the next delay.
        if (promptState(request, screen->text) == false)
            return true;
    }
    // Reached after the last delay too for requests the screen cannot identify, so deliver reports
    // them as not delivered although the keys were typed.
    return false;
}
