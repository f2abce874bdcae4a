/*
 * Tracks Codex threads attached to app servers and acts on them by session id. Entries come from
 * callers, from the stored JSON list or from scanning running processes, and all land in one
 * registry, which persist then writes back as a whole. Opening a terminal reads an entry and
 * builds a command line that a later scan can parse again. Answering a desktop approval takes
 * another path: session id to thread, thread to rollout file, rollout to pending call, then the
 * IPC client. The blocking work runs on the caller's thread; just the notice to the host is posted
 * to the main queue.
 */
#include "backend/CodexRemoteSessions.h"

#include "agents/CodexAppServerAddress.h"
#include "agents/CodexRolloutFiles.h"
#include "backend/MirrorHost.h"
#include "backend/MirrorLog.h"
#include "backend/UploaderTypes.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/TerminalLauncher.h"
#include "shared/PermissionDedup.h"
#include "session/DecisionKeystrokes.h"
#include "shared/SessionIds.h"
#include "terminal/CodexApprovalLookup.h"
#include "terminal/CodexDesktopIPCClient.h"
#include "terminal/SessionFiles.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

namespace {

using MirrorSupport::log;

// Both the user's message and the notice to the host take the command from here, so the two can't
// differ.
const QString kInstallCommand = QStringLiteral("npm install -g @openai/codex");
constexpr qint64 kCodexMissingCooldownSecs = 1800;

// restorePersisted and persist must use the same key; changing it leaves the sessions stored under
// the old one unread.
const QString kPersistedKey = QStringLiteral("Vestibrook.persistedCodexRemoteSessions");

// Applied to ids that come from outside the registry, namely stored sessions and other processes'
// command lines. The dash requirement keeps a short id from being filed as a full one.
bool isUsableThreadId(const QString& threadId)
{
    return !threadId.isEmpty() && threadId.contains(u'-') && PermissionDedup::isSafeSessionPart(threadId);
}

/// The working folder of the rollout that records `threadId`, for a terminal started without "-C".
std::optional<QString> findCodexSessionCwd(const QString& threadId)
{
    const auto rollout = CodexRolloutFiles::findCodexRolloutFile(threadId, std::nullopt);
    if (!rollout)
        return std::nullopt;
    const auto cwd = ConversationReader::parseCodexSessionMeta(*rollout).cwd;
    return cwd && !cwd->isEmpty() ? cwd : std::nullopt;
}

std::optional<QString> projectPathOf(const QStringList& arguments, const QString& threadId)
{
    // The folder counts only while it still exists on disk. A missing flag, a flag with nothing
    // after it or a deleted folder all fall back to the folder recorded in the thread's rollout.
    const qsizetype folderFlag = arguments.indexOf(QStringLiteral("-C"));
    if (folderFlag >= 0 && folderFlag + 1 < arguments.size() && QFileInfo::exists(arguments[folderFlag + 1]))
        return arguments[folderFlag + 1];
    return findCodexSessionCwd(threadId);
}

/// The server address and thread id of a Codex terminal interface attached to an app server,
/// whichever server that is.
std::optional<std::pair<QString, QString>> remoteAttachment(const ProcessInfo& process)
{
    // A quick text test that drops unrelated processes before their arguments are taken apart; the
    // positions are checked on the tokens below.
    const QString commandLine = process.commandLine();
    if (!commandLine.contains(QLatin1String("codex")) || !commandLine.contains(QLatin1String("resume --remote")))
        return std::nullopt;
    QStringList tokens = process.arguments;
    tokens.removeAll(QString());
    const qsizetype flag = tokens.indexOf(QStringLiteral("--remote"));
    // Both values must follow the flag: in "codex resume --remote S T" the flag is at 2 of 5
    // tokens and T at 4, which passes, while without T there are 4 tokens and the process is
    // skipped.
    if (flag < 0 || flag + 2 >= tokens.size())
        return std::nullopt;
    const QString& server = tokens[flag + 1];
    const QString& threadId = tokens[flag + 2];
    if (!isUsableThreadId(threadId))
        return std::nullopt;
    return std::pair(server, threadId);
}

}  // namespace

// `m_host` is a reference to the caller's pointer, not a copy, so that pointer and the clock must
// both outlive this object.
CodexRemoteSessions::CodexRemoteSessions(const std::shared_ptr<MirrorHost>& host, const Clock& clock)
    : m_host(host), m_clock(clock)
{
}

void CodexRemoteSessions::file(const CodexRemoteSessionState& state)
{
    m_registry.file(state);
}

void CodexRemoteSessions::registerSession(const CodexRemoteSessionState& state)
{
    // Filing has to come first, because persist writes whatever the registry holds at that moment.
    m_registry.file(state);
    persist();
}

std::optional<CodexRemoteSessionState> CodexRemoteSessions::find(const QString& id) const
{
    return m_registry.find(id);
}

void CodexRemoteSessions::forget(const QString& fullThreadId)
{
    m_registry.remove({fullThreadId});
    persist();
}

void CodexRemoteSessions::forget(const CodexRemoteSessionState& state)
{
    // Restored and recovered sessions carry no process handle, so forgetting one of those drops
    // the entry and leaves its server running.
    if (state.serverProcess)
        state.serverProcess->terminate();
    m_registry.remove({state.fullThreadId, SessionIds::compactSessionId(state.fullThreadId)});
    persist();
}

void CodexRemoteSessions::restorePersisted()
{
    const QByteArray stored = Defaults::standard()->data(kPersistedKey);
    if (stored.isEmpty())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(stored);
    if (!document.isArray())
        return;
    // Sessions are collected here and filed only once the loop has read the last element, so an
    // early return leaves the registry as it was.
    QList<CodexRemoteSessionState> restored;
    for (const QJsonValue& element : document.array()) {
        const auto session = PersistedCodexRemoteSession::fromJson(element.toObject());
        if (!session || !isUsableThreadId(session->fullThreadId))
            return;  // one unreadable element makes the whole list unreadable
        restored.append({.shortSessionId = session->shortSessionId,
                         .fullThreadId = session->fullThreadId,
                         .serverURL = session->serverURL,
                         .projectPath = session->projectPath,
                         .serverProcess = {},
                         .createdAt = session->createdAt});
    }
    // Filing replaces an entry with the same thread id, so if the list holds a thread twice, the
    // later element stays.
    for (const CodexRemoteSessionState& session : std::as_const(restored))
        m_registry.file(session);
}

void CodexRemoteSessions::persist()
{
    // Works on a copy of the sessions, so the registry isn't locked while the list is encoded and
    // stored. The server process handle is left out, since it means nothing to a later run of the
    // app.
    QJsonArray stored;
    for (const CodexRemoteSessionState& session : m_registry.sessions())
        stored.append(PersistedCodexRemoteSession{.shortSessionId = session.shortSessionId,
                                                  .fullThreadId = session.fullThreadId,
                                                  .serverURL = session.serverURL,
                                                  .projectPath = session.projectPath,
                                                  .createdAt = session.createdAt}
                          .toJson());
    Defaults::standard()->set(kPersistedKey, QJsonDocument(stored).toJson(QJsonDocument::Compact));
}





std::optional<QString> CodexRemoteSessions::resolveThreadId(const QString& sessionId,
                                                             const std::optional<QString>& projectPath) const
{
    // The registry is asked first because it answers from memory; the steps further down have to
    // search rollouts.
    if (const auto session = find(sessionId); session && !session->fullThreadId.isEmpty())
        return session->fullThreadId;
    // A full id is returned as it stands, without checking that a rollout exists for it, so
    // callers must still cope with finding none.
    if (sessionId.contains(u'-'))
        return sessionId;
    // A short id names the thread whose rollout carries it, when only one does.
    const QString resolved = SessionFiles::resolveCodexSession(sessionId, [](const QString& line) { Log::realtime(line); }).sessionId;
    // A result without a dash means the short id wasn't settled to one thread, and the search by
    // folder takes over.
    if (resolved.contains(u'-'))
        return resolved;
    // Threads sharing the short id are told apart by the folder they ran in.
    if (!projectPath || projectPath->trimmed().isEmpty())
        return std::nullopt;
    return CodexApprovalLookup::findCodexThreadIdInRollouts(sessionId, *projectPath,
                                                            ConversationReader::codexSessionsDirectory());
}



void CodexRemoteSessions::recoverFromProcessTable()
{
    log(QStringLiteral("recoverLiveCodexRemoteSessionsFromProcessTable begin"));
    const auto snapshot = ProcessTable::system()->snapshot(std::chrono::milliseconds(0));
    log(QStringLiteral("recoverLiveCodexRemoteSessionsFromProcessTable ps done"));
    const uid_t ownUid = ::geteuid();
    for (const ProcessInfo& process : snapshot->processes) {
        // Another account's process could name any server; only the user's own are trusted.
        if (process.uid != ownUid)
            continue;
        const auto attachment = remoteAttachment(process);
        // Threads already filed are skipped early, which spares the folder lookup and keeps what
        // their entry already knows, such as a server process handle or the original creation
        // time.
        if (!attachment || m_registry.contains(attachment->second))
            continue;
        const auto& [server, threadId] = *attachment;
        // A planted command line naming a server elsewhere must not receive the phone's prompts.
        if (!CodexAppServerAddress::isReachable(server)) {
            log(QStringLiteral("ignored Codex remote session on a foreign server sid=%1 server=%2")
                    .arg(SessionIds::compactSessionId(threadId), server));
            continue;
        }
        // The creation time is the moment of recovery, as the process's own start time isn't used.
        // The project folder may stay empty, in which case openTerminal falls back to the home
        // folder.
        CodexRemoteSessionState session{.shortSessionId = SessionIds::compactSessionId(threadId),
                                        .fullThreadId = threadId,
                                        .serverURL = server,
                                        .projectPath = projectPathOf(process.arguments, threadId),
                                        .serverProcess = {},
                                        .createdAt = m_clock.now()};
        // Finding the folder can take time, and another thread may file the same session
        // meanwhile; that entry then stays and this one is dropped.
        if (!m_registry.fileIfAbsent(session))
            continue;
        log(QStringLiteral("recovered live Codex remote session sid=%1 server=%2")
                .arg(session.shortSessionId, server));
    }
    persist();
    log(QStringLiteral("recoverLiveCodexRemoteSessionsFromProcessTable end"));
}

// With server S, thread T and folder D, "--remote" sits at index 2, so remoteAttachment reads S at
// 3 and T at 4, and projectPathOf takes D from behind "-C". Moving an argument means changing
// those two functions as well.
QStringList CodexRemoteSessions::terminalCommand(const QString& codex, const QString& serverURL,
                                                 const QString& threadId, const QString& directory)
{
    // The order the recovery after a restart reads back: server, then thread, right after "--remote".
    return {codex,    QStringLiteral("resume"), QStringLiteral("--remote"),      serverURL,
            threadId, QStringLiteral("-C"),     directory, QStringLiteral("--no-alt-screen")};
}

bool CodexRemoteSessions::openTerminal(const QString& sessionId, TerminalLauncher* launcher)
{
    // This is a copy, so the session can be forgotten or replaced by another thread while the
    // terminal opens without affecting the rest of this call.
    const std::optional<CodexRemoteSessionState> session = find(sessionId);
    if (!session)
        return false;
    const std::optional<QString> codex = m_host->findCodexBinary(std::nullopt);
    if (!codex) {
        Log::realtime(QStringLiteral("codex remote TUI open failed: ") + missingMessage() + QStringLiteral(" sid=") +
                    sessionId);
        notifyMissing(QStringLiteral("openCodexRemoteTUI"));
        return false;
    }
    bool opened = false;
    // An unreachable server and a null launcher both leave `opened` false and still arrive at the
    // result line in the log; only the first gets a log line of its own.
    if (!CodexAppServerAddress::isReachable(session->serverURL))
        Log::realtime(QStringLiteral("codex remote TUI not attachable sid=") + sessionId + QStringLiteral(" server=") +
                    session->serverURL);
    else if (launcher) {
        const QString directory = session->projectPath.value_or(Paths::home());
        const TerminalLauncher::Result result = launcher->open(
            {.command = terminalCommand(*codex, session->serverURL, session->fullThreadId, directory),
             .workingDirectory = directory});
        if (!result.opened)
            Log::realtime(QStringLiteral("terminal not opened: ") + result.error);
        opened = result.opened;
    }
    Log::realtime(QStringLiteral("codex remote TUI open result=") + Log::boolText(opened) +
                QStringLiteral(" sid=") + sessionId + QStringLiteral(" short=") + session->shortSessionId);
    return opened;
}

QString CodexRemoteSessions::missingMessage()
{
    return QStringLiteral("Codex is not installed on your computer yet. Vestibrook copied the install command to your "
                          "computer's clipboard: open a terminal and paste ") +
           kInstallCommand + QStringLiteral(", then send the prompt again.");
}

void CodexRemoteSessions::notifyMissing(const QString& context)
{
    // The claim both tests and starts the cooldown in one step, so when several threads find codex
    // missing at once, one of them posts the notice and the others just log.
    if (!m_registry.claimMissingNotice(m_clock.now(), kCodexMissingCooldownSecs)) {
        Log::realtime(QStringLiteral("codex-missing notification suppressed (cooldown) context=") + context);
        return;
    }
    // The lambda holds its own copy of the host pointer, which keeps the host alive until the main
    // queue gets to it, even if the slot is changed in between.
    MainQueue::post([host = m_host] { host->codexMissing(kInstallCommand); });
    Log::realtime(QStringLiteral("codex-missing notification delivered context=") + context);
}

bool CodexRemoteSessions::sendDesktopPermission(const QString& sessionId, const std::optional<QString>& projectPath,
                                                const QString& decision, const QString& tool,
                                                const QString& description) const
{
    // Each step below needs the result of the one before, and the first that yields nothing logs
    // its reason under this prefix and ends with false before anything is sent.
    const QString skipped = QStringLiteral("codex desktop IPC permission skipped sid=") + sessionId;
    const std::optional<QString> thread = resolveThreadId(sessionId, projectPath);
    if (!thread) {
        Log::realtime(skipped + QStringLiteral(" reason=noFullThreadId"));
        return false;
    }
    const std::optional<QString> rollout = CodexRolloutFiles::findCodexRolloutFile(*thread, projectPath);
    const std::optional<QString> item =
        rollout ? CodexApprovalLookup::findCodexRolloutPendingCallId(*rollout, description) : std::nullopt;
    // Reached both when the thread has no rollout file and when the rollout has no pending call
    // matching the description, so this one reason in the log stands for either case.
    if (!item) {
        Log::realtime(skipped + QStringLiteral(" reason=noItemId"));
        return false;
    }
    // Only the exact text "allow" accepts; an empty, unknown or differently capitalised decision
    // such as "Allow" declines.
    const QString answer = decision == QLatin1String("allow") ? QStringLiteral("accept") : QStringLiteral("decline");
    const CodexDesktopIPCClient client;
    // File edits and commands are answered through different client calls, so the prompt's kind
    // has to be settled first. The returned optional holds an error, which makes an empty one the
    // success case.
    const std::optional<CodexDesktopIPCError> error = isCodexEditPrompt(tool, description)
                                                          ? client.sendFileApprovalDecision(*thread, *item, answer)
                                                          : client.sendCommandApprovalDecision(*thread, *item, answer);
    const QString where = QStringLiteral(" sid=") + sessionId + QStringLiteral(" thread=") + *thread +
                          QStringLiteral(" item=") + *item;
    if (error) {
        Log::realtime(QStringLiteral("codex desktop IPC permission failed") + where + QStringLiteral(" error=") +
                    error->description());
        return false;
    }
    Log::realtime(QStringLiteral("codex desktop IPC permission sent") + where + QStringLiteral(" decision=") + answer);
    return true;
}
