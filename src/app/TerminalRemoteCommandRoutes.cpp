/*
 * Carries out remote commands on this machine by passing each one to the part that can perform it.
 * A command usually starts with the resolver, which finds the session's tty; `terminalForTTY` adds
 * the agent's process group, and the pair then goes back in as the target of the driver's typing,
 * key, screen and model functions. Prompts can also leave through the editor bridge, the Codex
 * desktop app or a new Claude terminal. The resolver and the Claude sessions know each other, so
 * the order in which the constructor builds them matters.
 */
#include "app/TerminalRemoteCommandRoutes.h"

#include "app/ClaudeTerminalSessions.h"
#include "app/ClaudeTerminalWiring.h"
#include "app/CodexDesktopPrompt.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "shared/ReasoningEffort.h"
#include "terminal/AgentTerminals.h"
#include "terminal/AttachmentDownloader.h"
#include "terminal/IDETerminalBridgeClient.h"
#include "terminal/SessionFiles.h"
#include "terminal/TerminalInputDriver.h"
#include "terminal/TerminalKeyCommands.h"
#include "terminal/TerminalModelSelection.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiStateCapture.h"

#include <QCoreApplication>
#include <QUrl>

#include <chrono>

namespace {

/// Runs a task on the main thread's loop and waits for its answer within `limit`. The routes
/// block a worker thread, while downloads and the app server answer through the main loop;
/// without that loop (or on it), at quit or past the limit the fallback is the answer.
template <typename T>
T awaitOnMainThread(std::chrono::milliseconds limit, std::function<QCoro::Task<T>()> start, T fallback)
{
    // A missing result turns into the fallback, so the caller cannot tell a timeout from a task
    // that answered the same value.
    return MainQueue::awaitWithin<T>(limit, std::move(start)).value_or(std::move(fallback));
}

// The process group stays empty when no agent process was found on the tty; it is passed on like
// that, and the driver has to cope with it.
TerminalInputTarget targetOf(const QString& sessionId, const RemoteSessionTerminal& terminal)
{
    return {sessionId, terminal.tty, terminal.agentProcessGroup};
}

// Reduces a mirror row to what the resolver compares. An empty `updatedAt` becomes nullopt, so
// that a missing time is not taken for a time text.
SessionTerminalResolver::KnownSession knownSession(const SessionRow& row)
{
    return {row.sessionId,
            row.agentType,
            row.projectPath,
            row.state,
            row.lastUserMessageTime,
            row.updatedAt.isEmpty() ? std::nullopt : std::optional(row.updatedAt),
            row.lastModified};
}

// Starts from the system's dependencies and replaces those that need the app's own state. The
// callbacks hold their own copies of `committedRows` and of the shared `claude` pointer, so they
// stay valid after this function returns.
SessionTerminalResolver::Dependencies resolverDependencies(SessionTerminalResolver::SessionQuery recordedTTY,
                                                           TerminalRemoteCommandRoutes::CommittedRows committedRows,
                                                           const std::shared_ptr<ClaudeTerminalSessions>& claude)
{
    auto deps = SessionTerminalResolver::Dependencies::system();
    deps.recordedTTY = std::move(recordedTTY);
    // The rows are fetched each time the resolver asks, not once here, so it sees what the mirror
    // wrote last.
    deps.knownSessions = [committedRows = std::move(committedRows)] {
        QList<SessionTerminalResolver::KnownSession> known;
        for (const SessionRow& row : committedRows())
            known << knownSession(row);
        return known;
    };
    // Terminals opened for Claude by these routes are offered to the resolver, and it reports back
    // when it uses one, so both work from the same record in `claude`.
    deps.openedClaudeTerminal = [claude](const QString& sessionId) { return claude->openedTerminal(sessionId); };
    deps.claudeTerminalUsed = [claude](const QString& sessionId) { claude->markTerminalUsed(sessionId); };
    deps.log = Log::realtime;
    return deps;
}

}  // namespace

// `others` is moved from in the last initialiser only, after `others.launcher` has been read for
// `m_claude`. `m_resolver` is passed to makeClaudeTerminalSessions before it is constructed, so
// that function may keep a reference to it but not call it yet.
TerminalRemoteCommandRoutes::TerminalRemoteCommandRoutes(TerminalInputInjector& injector,
                                                         std::shared_ptr<TerminalInputDriver> driver,
                                                         SessionTerminalResolver::SessionQuery recordedTTY,
                                                         CommittedRows committedRows, OtherRemoteRoutes others)
    : m_driver(std::move(driver)),
      m_claude(makeClaudeTerminalSessions(injector, m_driver, m_resolver, others.launcher)),
      m_resolver(resolverDependencies(std::move(recordedTTY), std::move(committedRows), m_claude)),
      m_others(std::move(others))
{
    VB_ASSERT(m_driver && m_others.launcher && m_others.workspace, return);
}

TerminalRemoteCommandRoutes::~TerminalRemoteCommandRoutes() = default;

std::optional<QString> TerminalRemoteCommandRoutes::resolveSessionContext(const QString& sessionId,
                                                                          const std::optional<QString>& projectPath,
                                                                          const std::optional<QString>& agentType)
{
    return m_resolver.resolveSessionContext(sessionId, projectPath, agentType);
}

// The agent's process group goes with the tty, so the input driver types only while the agent
// still holds the terminal's foreground.
std::optional<RemoteSessionTerminal> TerminalRemoteCommandRoutes::resolveSessionTTY(
    const QString& sessionId, const std::optional<QString>& workingDirectory, const std::optional<QString>& agentType)
{
    // A working directory or agent type that is nullopt goes to the resolver as it is; without a
    // tty there is no terminal to describe and the process table is not searched.
    const auto tty = m_resolver.resolveSessionTTY(sessionId, workingDirectory, agentType);
    if (!tty)
        return std::nullopt;
    return terminalForTTY(*tty, agentType);
}

// Walks the processes on the tty and takes the group of the first one that is an agent of the
// given type, by executable name or by process name.
RemoteSessionTerminal TerminalRemoteCommandRoutes::terminalForTTY(const QString& tty,
                                                                  const std::optional<QString>& agentType)
{
    const QSet<QString> agents = AgentTerminals::agentProcessNames(agentType);
    // Both names are lowercased before the comparison, so a process called "Claude" matches the
    // entry "claude"; the entries of `agents` therefore have to be lowercase.
    for (const ProcessInfo& process : ProcessTable::system()->snapshot()->onTerminal(tty))
        if (agents.contains(process.executableName().toLower()) || agents.contains(process.name.toLower()))
            return RemoteSessionTerminal{tty, process.processGroup};
    // The tty is still returned when no agent runs on it, but without a group, so the caller can
    // tell that no agent process was found there.
    return RemoteSessionTerminal{tty, std::nullopt};
}

bool TerminalRemoteCommandRoutes::isCodexVSCodeNativeSession(const QString& sessionId,
                                                             const std::optional<QString>& agentType)
{
    return SessionFiles::isCodexVSCodeNativeSession(sessionId, agentType, Log::realtime);
}

bool TerminalRemoteCommandRoutes::isClaudeNativeSession(const QString& sessionId, const std::optional<QString>& agentType)
{
    // Which entrypoint was found does not matter here, only that there is one.
    return SessionFiles::claudeNativeEntrypoint(sessionId, agentType).has_value();
}

std::optional<IDETerminalBridgeDelivery> TerminalRemoteCommandRoutes::sendPromptViaIDETerminalBridge(
    const std::optional<QString>& tty, const std::optional<QString>& workingDirectory,
    const std::optional<QString>& agentType, const QString& text)
{
    // The leading `::` selects the free function; without it the name would mean this method,
    // which takes other arguments.
    return ::sendPromptViaIDETerminalBridge({tty, workingDirectory, agentType}, text, Log::realtime);
}

std::optional<IDETerminalBridgeDelivery> TerminalRemoteCommandRoutes::interruptViaIDEBridge(
    const std::optional<QString>& tty, const std::optional<QString>& projectPath,
    const std::optional<QString>& agentType)
{
    return interruptViaIDETerminalBridge({tty, projectPath, agentType}, Log::realtime);
}

QString TerminalRemoteCommandRoutes::resolvePromptAttachments(const QString& prompt, const QStringList& attachmentUrls)
{
    // Nothing to fetch, so the main loop is not involved and the worker thread does not wait.
    if (attachmentUrls.isEmpty())
        return prompt;
    // Without a host there is nowhere attachments may come from, so the prompt goes on unchanged
    // instead of failing.
    if (m_others.attachmentHost.isEmpty()) {
        notAvailable("resolvePromptAttachments", QString());
        return prompt;
    }
    // Limits the downloads to the backend's host; the policy's other values keep their defaults,
    // and its transfer timeout sets the wait below.
    AttachmentDownloader::Policy policy{.storageHost = m_others.attachmentHost};
    // The downloads run one after another, each within its own transfer limit and a second more.
    const std::chrono::milliseconds limit =
        std::chrono::milliseconds(policy.transferTimeoutMs + 1000) * attachmentUrls.size() + std::chrono::seconds(2);
    // The lambda holds copies, because this function may give up at the limit while the task still
    // needs them. With a transfer timeout of 30000 ms and 3 attachments that limit is 3 * 31000 +
    // 2000 = 95000 ms. If it passes, the original prompt is returned without its attachments.
    return awaitOnMainThread<QString>(
        limit, [prompt, attachmentUrls, policy] { return ::resolvePromptAttachments(prompt, attachmentUrls, policy); },
        prompt);
}

bool TerminalRemoteCommandRoutes::injectPrompt(const QString& sessionId, const RemoteSessionTerminal& terminal,
                                               const QString& text, bool hasAttachments)
{
    return m_driver->typing().injectTerminalPrompt(targetOf(sessionId, terminal), text, hasAttachments);
}

bool TerminalRemoteCommandRoutes::isPromptBufferDirty(const QString& sessionId)
{
    return m_driver->typing().isPromptBufferDirty(sessionId);
}

bool TerminalRemoteCommandRoutes::sendInterrupt(const QString& sessionId, const RemoteSessionTerminal& terminal)
{
    const TerminalInputTarget target = targetOf(sessionId, terminal);
    // Checked before the key is sent, since an Escape typed after the agent has left would reach
    // whatever program now holds the terminal.
    if (!m_driver->typing().agentOwnsTerminal(target)) {
        m_driver->realtimeLog(QStringLiteral("refusing interrupt: the agent no longer owns the terminal sid=") + sessionId);
        return false;
    }
    // "\x1b" is the Escape character. The result says whether it could be typed, not whether the
    // agent stopped.
    return m_driver->typing().injectTerminalTextWithFallbacks(QStringLiteral("\x1b"), target);
}

RemotePromptScreen TerminalRemoteCommandRoutes::readScreenAfterPrompt(const QString& sessionId,
                                                                      const RemoteSessionTerminal& terminal,
                                                                      const QString& prompt,
                                                                      const std::optional<QString>& agentType)
{
    // A slash command may open a menu or picker; anything else may print a model confirmation.
    if (prompt.trimmed().startsWith(u'/')) {
        // A menu found here is returned alone, as JSON. When none shows, the slash command falls
        // through to the confirmation check like any other prompt, so " /model x" with a leading
        // space can still yield a confirmation line.
        if (const auto state = m_driver->screen().captureTerminalTuiAfterInput(sessionId, terminal.tty, agentType, false))
            return {state->toJson(), std::nullopt};
    }
    // Taken anew after the menu check, so that text printed in the meantime is included.
    const std::optional<QString> screen = m_driver->screen().freshScreen(terminal.tty);
    // An unreadable screen gives a result with both parts empty, the same as a screen on which
    // nothing was recognised.
    if (!screen)
        return {};
    return {std::nullopt, TuiScreenParser::findModelEffortConfirmationLine(*screen, prompt)};
}

TerminalCommandResult TerminalRemoteCommandRoutes::runTerminalInput(
    const QString& sessionId, const RemoteSessionTerminal& terminal, const std::optional<QString>& agentType,
    const QString& input, const std::function<std::optional<TuiState>()>& pendingQuestion, const QElapsedTimer& started)
{
    // `started` belongs to the caller and is handed through, so time spent before this call counts
    // in whatever the driver measures with it.
    return m_driver->keyCommands().runTerminalInputCommand(targetOf(sessionId, terminal), agentType, input, pendingQuestion, started);
}

LocalTerminalInputResult TerminalRemoteCommandRoutes::runLocalTerminalInput(
    const QString& sessionId, const RemoteSessionTerminal& terminal, const std::optional<QString>& agentType,
    const QString& input, const std::function<std::optional<TuiState>()>& pendingQuestion)
{
    return m_driver->keyCommands().runLocalTerminalInput(targetOf(sessionId, terminal), agentType, input, pendingQuestion);
}

std::optional<QString> TerminalRemoteCommandRoutes::captureVisibleScreen(const QString& tty)
{
    // Goes through the driver's fresh screen, the same source `readScreenAfterPrompt` uses.
    return m_driver->screen().freshScreen(tty);
}

void TerminalRemoteCommandRoutes::publishFollowUpQuestion(const QString& sessionId, const TuiState& state)
{
    m_driver->screen().publishFollowUpQuestion(sessionId, state);
}

TerminalCommandResult TerminalRemoteCommandRoutes::applyModelViaSlashCommand(const QString& sessionId,
                                                                             const RemoteSessionTerminal& terminal,
                                                                             const std::optional<QString>& agentType,
                                                                             const AgentModelSelectionPayload& payload)
{
    return m_driver->models().applyModelViaSlashCommand(targetOf(sessionId, terminal), agentType, payload);
}

TerminalCommandResult TerminalRemoteCommandRoutes::applyModelViaPicker(const QString& sessionId,
                                                                       const RemoteSessionTerminal& terminal,
                                                                       const std::optional<QString>& agentType,
                                                                       const AgentModelSelectionPayload& payload)
{
    return m_driver->models().applyModelViaPicker(targetOf(sessionId, terminal), agentType, payload);
}

TerminalCommandResult TerminalRemoteCommandRoutes::applyCommandSelection(const QString& sessionId,
                                                                         const RemoteSessionTerminal& terminal,
                                                                         const std::optional<QString>& agentType,
                                                                         const QString& text, const QString& asked)
{
    // `text` and `asked` are both strings and sit side by side, so swapping them would compile
    // without a warning; keep their order as in the signature.
    return m_driver->models().applyCommandSelection(targetOf(sessionId, terminal), agentType, text, asked);
}

bool TerminalRemoteCommandRoutes::sendPromptViaCodexDesktopIPC(const QString& sessionId, const QString& threadId,
                                                               bool busy, const QString& prompt,
                                                               const QStringList& attachmentUrls,
                                                               const std::optional<QString>& model,
                                                               const std::optional<QString>& effort)
{
    // The attachment addresses go along as image addresses and are not downloaded here, unlike in
    // `resolvePromptAttachments`. `busy` tells the app that a turn is in progress, and the effort
    // is normalised first. The workspace is dereferenced without a test, which relies on the
    // constructor's requirement that it is not null.
    return CodexDesktopPrompt::send(*m_others.workspace, sessionId,
                                    {.threadId = threadId,
                                     .text = prompt,
                                     .imageUrls = attachmentUrls,
                                     .turnInProgress = busy,
                                     .model = model,
                                     .effort = ReasoningEffort::normalizeReasoningEffort(effort)});
}

RemoteRouteOutcome TerminalRemoteCommandRoutes::resumeClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                                              const std::optional<QString>& model,
                                                                              const std::optional<QString>& workingDirectory,
                                                                              const std::optional<QString>& tty)
{
    // The closing `true` marks a resume and is what sets this apart from the launch below; both go
    // through the same `run`. The session's known tty, if there is one, goes along.
    return m_claude->run({sessionId, text, model, workingDirectory, tty, true});
}

RemoteRouteOutcome TerminalRemoteCommandRoutes::launchClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                                              const std::optional<QString>& model,
                                                                              const std::optional<QString>& projectPath)
{
    // A new session has no terminal yet, so the tty is nullopt and the resume mark is `false`. The
    // project path takes the place of the working directory.
    return m_claude->run({sessionId, text, model, projectPath, std::nullopt, false});
}
