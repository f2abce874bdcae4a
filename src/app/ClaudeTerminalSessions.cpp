/*
 * Takes a prompt through a chain of steps in `run`, each of which can end it with an outcome whose
 * text tells the user what to do next. A `Call` carries the request, the start time and the
 * resolved ids from step to step, while `m_opened` outlives the calls and links session ids to
 * terminals. That map is shared between threads, so it is touched only under `m_mutex`, and the
 * slow process probe is made with the mutex released. Waiting and the clock come in through the
 * dependencies, so the search loops are bounded by their number of passes, not by a deadline.
 */
#include "app/ClaudeTerminalSessions.h"

#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "terminal/ClaudeScreens.h"
#include "terminal/ClaudeTerminalReadiness.h"
#include "transcripts/TextCleaner.h"

#include <algorithm>

using namespace std::chrono_literals;

using ConversationReader::ConversationInfo;

// State of one `run`, filled in as it proceeds. `resolvedSessionId` stays empty until claude has
// been found, so a step placed before that must use the id in `request`.
struct ClaudeTerminalSessions::Call {
    Request request;
    QDateTime startedAt;
    std::optional<QString> workingDirectory;
    QString resolvedSessionId;
};

namespace {

// A missing key and a value that isn't a string both give an empty string, so callers need just
// one test for a field they can't use.
QString textField(const QJsonObject& record, const char* key)
{
    const QJsonValue value = record.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

const QString agentName = QStringLiteral("Claude");

std::optional<QString> standardizedPath(const std::optional<QString>& path)
{
    return path ? std::optional(Paths::standardized(*path)) : std::nullopt;
}

// The text is cut first and cleaned afterwards, so the result can be shorter than `characters`. It
// is empty when cleaning leaves nothing.
QString cleanedPrefix(const QString& text, qsizetype characters)
{
    return ConversationReader::cleanText(TextUtil::firstCharacters(text, characters)).value_or(QString());
}

}  // namespace

ClaudeTerminalSessions::ClaudeTerminalSessions(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

// Adds the time since the call began: a start at 12:00:00.000 and an end at 12:00:04.250 give 4250
// ms.
RemoteRouteOutcome ClaudeTerminalSessions::finished(const Call& call, bool completed, const QString& text) const
{
    return {completed, text, call.startedAt.msecsTo(m_deps.now())};
}

RemoteRouteOutcome ClaudeTerminalSessions::run(const Request& request)
{
    // The start time is taken before anything is opened; `findNewSession` later uses it to tell
    // the new conversation from older ones.
    Call call{request, m_deps.now(), m_deps.resolveSessionContext(request.sessionId, request.projectPath), {}};
    // This refusal comes before the search for claude and before any launch, so a refused prompt
    // leaves no terminal behind.
    if (auto refused = refuseUnidentifiedTerminal(call))
        return *refused;
    const std::optional<QString> executable = m_deps.findClaudeBinary(request.ttyHint);
    if (!executable)
        return claudeMissing();
    call.resolvedSessionId = m_deps.resolveClaudeSessionId(request.sessionId);
    // Has to follow the line above, because the agent record is looked up by the resolved id, and
    // to precede the launch, which it may forbid.
    if (auto refused = refuseBackgroundAgent(call))
        return *refused;
    const ClaudeTerminalLaunch::Result launched = m_deps.openClaudeInTerminal(
        {.executable = *executable,
         .resumeSessionId = call.resolvedSessionId,
         .sessionId = request.sessionId,
         .projectPath = call.workingDirectory,
         .model = request.model,
         .resume = request.resumeExisting});
    if (launched.error)
        return {false, *launched.error};
    const std::optional<QString> tty = findLaunchedTTY(call, launched.tty);
    if (!tty)
        return {false, QStringLiteral("Claude terminal opened, but Vestibrook could not identify its TTY")};
    // Remembered before the wait for input, so the terminal can be found again for this session
    // even if it isn't ready in time or the typing fails.
    remember(request.sessionId, *tty, call.workingDirectory, agentName);
    if (!m_deps.readiness->waitForClaudeTerminalInputReady(request.sessionId, *tty, QStringLiteral("Claude"), true,
                                                          request.resumeExisting))
        return notReady(call, *tty);
    if (!m_deps.injectPrompt(request.sessionId, *tty, request.prompt))
        return {false, QStringLiteral("Claude terminal opened, but prompt injection failed")};
    // A resumed session keeps its id, so the work is done once the prompt is typed. A new one gets
    // its id from Claude and must still be found.
    if (request.resumeExisting)
        return finished(call, true, QStringLiteral("Prompt sent via Claude terminal"));
    return findNewSession(call);
}

// The session's own terminal was not found, yet Claude works in its folder: the session may be
// open there, and resuming it in a second terminal would fork it. Nothing is typed anywhere.
std::optional<RemoteRouteOutcome> ClaudeTerminalSessions::refuseUnidentifiedTerminal(const Call& call)
{
    // The check needs a resume and a known folder. Without either the call goes on, and the
    // question about running processes, asked last, is skipped.
    const std::optional<QString>& folder = call.workingDirectory;
    if (!call.request.resumeExisting || !folder || folder->isEmpty() || !m_deps.claudeWorksInFolder(*folder))
        return std::nullopt;
    m_deps.log(QStringLiteral("Claude terminal of sid=") + call.request.sessionId +
               QStringLiteral(" not identified while claude runs in ") + *folder + QStringLiteral("; not resuming"));
    return finished(call, false,
                    QStringLiteral("Vestibrook could not find the terminal of this Claude session on this computer, so "
                                   "the prompt was not sent. Claude is running in ") +
                        *folder +
                        QStringLiteral(": if the session is open there, use its terminal once, or close it so that "
                                       "Vestibrook can reopen the session, then send the prompt again."));
}

RemoteRouteOutcome ClaudeTerminalSessions::claudeMissing()
{
    // The clipboard and the message use the same constant, so the command the user reads is the
    // one that gets pasted.
    m_deps.copyToPasteboard(installCommand);
    return {false, QStringLiteral("Claude is not installed on this computer yet. Vestibrook copied the install command "
                                  "to the clipboard: open a terminal and paste ") +
                       installCommand + QStringLiteral(", then send the prompt again.")};
}

// A background agent has no terminal to come back to: resuming it elsewhere would fork it.
std::optional<RemoteRouteOutcome> ClaudeTerminalSessions::refuseBackgroundAgent(const Call& call)
{
    if (!call.request.resumeExisting)
        return std::nullopt;
    const std::optional<QJsonObject> record = m_deps.claudeAgentRecord(call.resolvedSessionId);
    // A session without a record, or whose kind isn't a string, is treated as an ordinary one.
    // Lowering the case lets `Background` count too.
    if (!record || textField(*record, "kind").toLower() != QLatin1String("background"))
        return std::nullopt;
    // The message tells the user which agent to attach to, so a nameless record falls back to the
    // session id.
    const QString name = textField(*record, "name").isEmpty() ? call.request.sessionId : textField(*record, "name");
    const QString status = textField(*record, "status").isEmpty() ? QStringLiteral("background") : textField(*record, "status");
    m_deps.log(QStringLiteral("Claude session is background agent sid=") + call.request.sessionId + QStringLiteral(" status=") +
               status + QStringLiteral("; refusing to open dead terminal"));
    return finished(call, false,
                    QStringLiteral("Session is running as a background agent (status: ") + status +
                        QStringLiteral("). Open Terminal, run `claude agents`, attach to \"") + name +
                        QStringLiteral("\", then resend from mobile."));
}

std::optional<QString> ClaudeTerminalSessions::findLaunchedTTY(const Call& call, const std::optional<QString>& launchTTY)
{
    // Pauses come between passes, not before the first: 50 passes make 49 pauses of 250 ms, about
    // 12 seconds, plus the time the checks take.
    for (int pass = 0; pass < ttySearchPasses; ++pass) {
        if (pass > 0)
            m_deps.pause(250ms);
        QStringList candidates;
        // The session's terminal is resolved anew in each pass, since it may become known only
        // after the launch. The one reported by the launch is tried first, and both are normalised
        // so that they are compared and remembered in one form.
        for (const auto& candidate : {launchTTY, m_deps.resolveSessionTTY(call.request.sessionId, call.workingDirectory)})
            if (candidate && !candidate->isEmpty())
                candidates << SessionTerminalResolver::normalizedTTYPath(*candidate);
        for (const QString& candidate : candidates) {
            // A terminal that merely exists isn't enough: it is returned only once the readiness
            // check accepts it for this session.
            if (m_deps.readiness->checkClaudeTerminalReady(candidate, call.resolvedSessionId, call.request.resumeExisting)) {
                // A terminal that needed several looks is given a moment to finish starting.
                if (pass > 0)
                    m_deps.pause(400ms);
                return candidate;
            }
        }
    }
    return std::nullopt;
}

RemoteRouteOutcome ClaudeTerminalSessions::notReady(const Call&, const QString& tty)
{
    // The screen is read just to choose the message. If it can't be captured, the general one is
    // used.
    const std::optional<QString> screen = m_deps.captureScreen(tty);
    if (screen && ClaudeScreens::isClaudeLoggedOutScreen(*screen))
        return {false, QStringLiteral("Claude is not logged in. Run /login in the opened Claude terminal, then retry.")};
    return {false, QStringLiteral("Claude terminal opened, but it was not ready for input")};
}

RemoteRouteOutcome ClaudeTerminalSessions::findNewSession(const Call& call)
{
    // Both this prefix and the conversation's last message go through the same cleaning, so
    // differences that cleaning removes can't prevent a match.
    const QString prefix = cleanedPrefix(call.request.prompt, 80);
    // 30 passes make 29 pauses of 350 ms, about 10 seconds. The conversations are fetched again in
    // each pass, because the new one appears only after Claude has recorded the prompt.
    for (int pass = 0; pass < sessionSearchPasses; ++pass) {
        if (pass > 0)
            m_deps.pause(350ms);
        QList<ConversationInfo> matches;
        for (const ConversationInfo& conversation : m_deps.recentConversations())
            if (matchesLaunchedClaudeSession(conversation, call.startedAt, prefix))
                matches << conversation;
        if (matches.isEmpty())
            continue;
        const auto older = [](const ConversationInfo& a, const ConversationInfo& b) {
            return a.lastModified < b.lastModified;
        };
        // Several conversations may match, for instance when the same prompt was sent twice; the
        // one changed last is taken.
        const ConversationInfo found = *std::max_element(matches.begin(), matches.end(), older);
        // The terminal was remembered under the id in the request. This adds the id Claude chose,
        // so later prompts to the new session reach the same terminal.
        alias(call.request.sessionId, found.sessionId, found.projectPath, agentName);
        RemoteRouteOutcome outcome = finished(call, true, QStringLiteral("launched:") + found.sessionId);
        outcome.launchedSession = found;
        return outcome;
    }
    // The prompt has already been typed at this point, so the false outcome means that the session
    // wasn't identified, not that nothing was sent.
    return finished(call, false,
                    QStringLiteral("Claude terminal prompt was sent, but Vestibrook could not identify the new session yet"));
}

bool ClaudeTerminalSessions::matchesLaunchedClaudeSession(const ConversationInfo& conversation, const QDateTime& launchStart,
                                                          const QString& promptPrefix)
{
    // Allows two seconds before the launch: with a start at 12:00:10.000, a change at 12:00:08.000
    // still counts and one at 12:00:07.999 doesn't.
    if (conversation.agentType != ConversationReader::AgentType::claude || conversation.lastModified < launchStart.addMSecs(-2000))
        return false;
    // With no text to compare, the agent and the time decide alone.
    if (promptPrefix.isEmpty())
        return true;
    const QString last = ConversationReader::cleanText(conversation.lastUserMessage).value_or(QString());
    // Compared both ways because either text may be the shorter one: a long message starts with
    // the 80-character prefix, while a shortened `fix the` is itself the start of `fix the build`.
    return last.startsWith(promptPrefix) || promptPrefix.startsWith(last);
}

void ClaudeTerminalSessions::remember(const QString& sessionId, const QString& tty, const std::optional<QString>& projectPath,
                                      const QString& agentType)
{
    // An empty id or terminal would make an entry that no later prompt could use, so neither is
    // stored.
    if (sessionId.isEmpty() || tty.isEmpty())
        return;
    const QDateTime now = m_deps.now();
    const SessionTerminalResolver::OpenedClaudeTerminal terminal{
        SessionTerminalResolver::normalizedTTYPath(tty), standardizedPath(projectPath), now, agentType, now};
    const std::lock_guard lock(m_mutex);
    forgetUnusedTerminals(now);
    // An earlier terminal of the same session is replaced, along with its start time.
    m_opened.insert(sessionId, terminal);
}

void ClaudeTerminalSessions::alias(const QString& sourceId, const QString& targetId, const std::optional<QString>& cwd,
                                   const QString& agentType)
{
    if (sourceId.isEmpty() || targetId.isEmpty())
        return;
    // A copy is taken under the lock, so no iterator into the map is held while the probe runs and
    // other threads may change it.
    std::optional<SessionTerminalResolver::OpenedClaudeTerminal> source;
    const QDateTime now = m_deps.now();
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_opened.constFind(sourceId);
        // An entry exactly as old as the lifetime still counts, the same limit that
        // `forgetUnusedTerminals` applies.
        if (found != m_opened.cend() && found->lastSeen.secsTo(now) <= SessionTerminalResolver::openedTerminalLifetimeSeconds)
            source = *found;
    }
    // The process probe runs without the lock; a terminal that ended takes no new name.
    if (source && m_deps.ttyRunsClaude(source->tty)) {
        // The last use is set to now, but the start time is the source's, since it is the same
        // running terminal under another id. Without a new folder, the source's is kept.
        const SessionTerminalResolver::OpenedClaudeTerminal terminal{
            source->tty, cwd ? standardizedPath(cwd) : source->projectPath, m_deps.now(), agentType, source->startedAt};
        const std::lock_guard lock(m_mutex);
        m_opened.insert(targetId, terminal);
    }
    m_deps.log(QStringLiteral("aliased Claude terminal tty source=") + sourceId + QStringLiteral(" target=") + targetId);
}

std::optional<SessionTerminalResolver::OpenedClaudeTerminal> ClaudeTerminalSessions::openedTerminal(const QString& sessionId)
{
    const QDateTime now = m_deps.now();
    const std::lock_guard lock(m_mutex);
    // Sweeping first means the lookup below can't return an expired entry.
    forgetUnusedTerminals(now);
    const auto found = m_opened.constFind(sessionId);
    // Returned as a copy, so the caller holds nothing that another thread could change once the
    // lock is released.
    return found == m_opened.constEnd() ? std::nullopt : std::optional(*found);
}

void ClaudeTerminalSessions::markTerminalUsed(const QString& sessionId)
{
    const QDateTime now = m_deps.now();
    const std::lock_guard lock(m_mutex);
    // Uses `find` and not `operator[]`, which would add an empty entry for a session whose
    // terminal was never opened here. The start time stays as it was.
    if (const auto found = m_opened.find(sessionId); found != m_opened.end())
        found->lastSeen = now;
}

// Only the age is judged here: whether the terminal still runs Claude takes a process probe,
// which the resolver makes without this lock.
void ClaudeTerminalSessions::forgetUnusedTerminals(const QDateTime& now)
{
    m_opened.removeIf([&](const auto& entry) {
        return entry.value().lastSeen.secsTo(now) > SessionTerminalResolver::openedTerminalLifetimeSeconds;
    });
}
