/*
 * Keeps the registry of Codex sessions that run on an app server, and opens a terminal on one of
 * them. Entries come from a launch, from the list stored in the defaults, or from the command
 * lines of terminals still attached to a server. Registering, forgetting and recovering write the
 * list back, while restoring and plain setting touch memory alone. The recovery reads the very
 * command line that codexRemoteTUICommand builds, so the two have to change together. Lookups by a
 * short or full id go through the registry first and then through the rollout files.
 */
#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexAppServerAddress.h"
#include "agents/CodexRolloutFiles.h"
#include "backend/BackendClient.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"
#include "platform/TerminalLauncher.h"
#include "shared/PermissionDedup.h"
#include "shared/SessionIds.h"
#include "terminal/CodexApprovalLookup.h"
#include "terminal/SessionFiles.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

namespace {

using MirrorSupport::log;

const QString kPersistedKey = QStringLiteral("Vestibrook.persistedCodexRemoteSessions");

// The dash tells a full thread id from a short one: "12ab-34" can pass, "12ab34" cannot. The last
// test matters because ids come from stored data and command lines and are then used to look up
// files.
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
    // An empty folder in the rollout counts as none, so callers need to test one case.
    const auto cwd = ConversationReader::parseCodexSessionMeta(*rollout).cwd;
    return cwd && !cwd->isEmpty() ? cwd : std::nullopt;
}

// Prefers the folder given on the command line, provided that it still exists. For "-C /work" that
// is /work; if "-C" is the last argument or /work is gone, the rollout of the thread is asked.
std::optional<QString> projectPathOf(const QStringList& arguments, const QString& threadId)
{
    const qsizetype folderFlag = arguments.indexOf(QStringLiteral("-C"));
    if (folderFlag >= 0 && folderFlag + 1 < arguments.size() && QFileInfo::exists(arguments[folderFlag + 1]))
        return arguments[folderFlag + 1];
    return findCodexSessionCwd(threadId);
}

/// The server address and thread id of a Codex terminal interface attached to an app server,
/// whichever server that is.
std::optional<std::pair<QString, QString>> remoteAttachment(const ProcessInfo& process)
{
    const QString commandLine = process.commandLine();
    // A plain text test first, which dismisses unrelated processes before their arguments are
    // taken apart.
    if (!commandLine.contains(QLatin1String("codex")) || !commandLine.contains(QLatin1String("resume --remote")))
        return std::nullopt;
    QStringList tokens = process.arguments;
    // Empty arguments would shift the positions that are counted from the flag below.
    tokens.removeAll(QString());
    const qsizetype flag = tokens.indexOf(QStringLiteral("--remote"));
    // Both words after the flag must be there. In "codex resume --remote S T" the flag is at 2 and
    // 2 + 2 = 4 is below the size 5; without T the size is 4 and the process is passed over.
    if (flag < 0 || flag + 2 >= tokens.size())
        return std::nullopt;
    const QString& server = tokens[flag + 1];
    const QString& threadId = tokens[flag + 2];
    if (!isUsableThreadId(threadId))
        return std::nullopt;
    return std::pair(server, threadId);
}

}  // namespace

void BackendMirror::restorePersistedCodexRemoteSessions()
{
    const QByteArray stored = Defaults::standard()->data(kPersistedKey);
    if (stored.isEmpty())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(stored);
    // Text that is not valid JSON gives a null document, which is no array either, so damaged data
    // ends here as well.
    if (!document.isArray())
        return;
    // Collected first and filed after the loop. If the third element is unreadable, the first two
    // are not filed either.
    QList<CodexRemoteSessionState> restored;
    for (const QJsonValue& element : document.array()) {
        const auto session = PersistedCodexRemoteSession::fromJson(element.toObject());
        if (!session || !isUsableThreadId(session->fullThreadId))
            return;  // one unreadable element makes the whole list unreadable
        // A process handle cannot outlive the program, so a restored session knows its server by
        // address alone.
        restored.append({.shortSessionId = session->shortSessionId,
                         .fullThreadId = session->fullThreadId,
                         .serverURL = session->serverURL,
                         .projectPath = session->projectPath,
                         .serverProcess = {},
                         .createdAt = session->createdAt});
    }
    for (const CodexRemoteSessionState& session : std::as_const(restored))
        d->m_codexSessions.file(session);
}

// Writes the whole list anew, so a removed session disappears from storage by not being in it. The
// process handle is left out; restorePersistedCodexRemoteSessions expects the same five fields.
void BackendMirror::persistCodexRemoteSessions()
{
    QJsonArray stored;
    for (const CodexRemoteSessionState& session : d->m_codexSessions.sessions())
        stored.append(PersistedCodexRemoteSession{.shortSessionId = session.shortSessionId,
                                                  .fullThreadId = session.fullThreadId,
                                                  .serverURL = session.serverURL,
                                                  .projectPath = session.projectPath,
                                                  .createdAt = session.createdAt}
                          .toJson());
    Defaults::standard()->set(kPersistedKey, QJsonDocument(stored).toJson(QJsonDocument::Compact));
}

// Changes the registry in memory and does not store it. Use registerCodexRemoteSession for an
// entry that has to survive a restart.
void BackendMirror::setCodexRemoteSession(const CodexRemoteSessionState& state)
{
    d->m_codexSessions.file(state);
}

void BackendMirror::registerCodexRemoteSession(const CodexRemoteSessionState& state)
{
    setCodexRemoteSession(state);
    persistCodexRemoteSessions();
}

std::optional<CodexRemoteSessionState> BackendMirror::codexRemoteSession(const QString& id) const
{
    return d->m_codexSessions.find(id);
}

// Expects the full thread id. The list is stored again at once, or the entry would return with the
// next restore.
void BackendMirror::forgetCodexRemoteSession(const QString& fullThreadId)
{
    d->m_codexSessions.remove({fullThreadId});
    persistCodexRemoteSessions();
}

// Turns an id into a full thread id, trying the cheapest source first: the registry, the id
// itself, the rollouts, and finally the rollouts narrowed by folder. None means that the thread
// stayed unknown or ambiguous.
std::optional<QString> BackendMirror::resolveCodexThreadId(const QString& sessionId,
                                                              const std::optional<QString>& projectPath) const
{
    if (const auto session = codexRemoteSession(sessionId); session && !session->fullThreadId.isEmpty())
        return session->fullThreadId;
    // An id with a dash is taken as full already and returned without a check that such a thread
    // exists.
    if (sessionId.contains(u'-'))
        return sessionId;
    // A short id names the thread whose rollout carries it, when only one does.
    const QString resolved = SessionFiles::resolveCodexSession(sessionId, [](const QString& line) { realtimeLog(line); }).sessionId;
    if (resolved.contains(u'-'))
        return resolved;
    // Threads sharing the short id are told apart by the folder they ran in.
    if (!projectPath || projectPath->trimmed().isEmpty())
        return std::nullopt;
    return CodexApprovalLookup::findCodexThreadIdInRollouts(sessionId, *projectPath,
                                                            ConversationReader::codexSessionsDirectory());
}

void BackendMirror::publishCodexResponseChunks(const QString& commandId,
                                                  const QList<CodexAppServerProtocol::ParsedChunk>& chunks)
{
    // A reference into the map: the first chunk of a command creates the entry and the next line
    // but one fills it. Later chunks of the same command are appended to the same rows and so
    // continue them.
    std::shared_ptr<CodexResponseChunkRows>& rows = d->m_codexChunkRows[commandId];
    if (!rows)
        rows = std::make_shared<CodexResponseChunkRows>(commandId);
    rows->append(chunks);
    uploadChunkRows(rows);
}

bool BackendMirror::hasCodexRemoteSession(const QString& fullThreadId) const
{
    return d->m_codexSessions.contains(fullThreadId);
}

// Finds sessions whose terminal outlived the program, by reading the process list. The checks run
// from the account to the command line to the server address, and a process that fails one is
// passed over without ending the scan.
void BackendMirror::recoverLiveCodexRemoteSessionsFromProcessTable()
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
        // A thread already in the registry keeps its entry, which may hold a process handle that
        // could not be rebuilt from a command line.
        if (!attachment || hasCodexRemoteSession(attachment->second))
            continue;
        const auto& [server, threadId] = *attachment;
        // A planted command line naming a server elsewhere must not receive the phone's prompts.
        if (!CodexAppServerAddress::isReachable(server)) {
            log(QStringLiteral("ignored Codex remote session on a foreign server sid=%1 server=%2")
                    .arg(SessionIds::compactSessionId(threadId), server));
            continue;
        }
        // The time of the recovery stands in for the creation time, and the server's process is
        // unknown because the one seen here is the terminal.
        CodexRemoteSessionState session{.shortSessionId = SessionIds::compactSessionId(threadId),
                                        .fullThreadId = threadId,
                                        .serverURL = server,
                                        .projectPath = projectPathOf(process.arguments, threadId),
                                        .serverProcess = {},
                                        .createdAt = now()};
        // Asked again at the moment of filing, since finding the folder may have read files in
        // between. An entry that is there by now wins and is not logged as recovered.
        if (!d->m_codexSessions.fileIfAbsent(session))
            continue;
        log(QStringLiteral("recovered live Codex remote session sid=%1 server=%2")
                .arg(session.shortSessionId, server));
    }
    // Stored once after the scan instead of once per session found.
    persistCodexRemoteSessions();
    log(QStringLiteral("recoverLiveCodexRemoteSessionsFromProcessTable end"));
}

// The words "resume" and "--remote" have to stay neighbours, because remoteAttachment searches for
// them as one piece of text. The folder after "-C" is what projectPathOf reads back.
QStringList BackendMirror::codexRemoteTUICommand(const QString& codex, const QString& serverURL,
                                                    const QString& threadId, const QString& directory)
{
    // The order the recovery after a restart reads back: server, then thread, right after "--remote".
    return {codex,    QStringLiteral("resume"), QStringLiteral("--remote"),      serverURL,
            threadId, QStringLiteral("-C"),     directory, QStringLiteral("--no-alt-screen")};
}

// Attaches a new terminal to a registered session. It returns true when the launcher reports an
// opened terminal; an unknown session, a missing binary, an unreachable address or no launcher
// gives false.
bool BackendMirror::openCodexRemoteTUI(const QString& sessionId)
{
    const std::optional<CodexRemoteSessionState> session = codexRemoteSession(sessionId);
    if (!session)
        return false;
    // Searched directly on the calling thread, unlike in a launch, because the caller waits for a
    // plain bool.
    const std::optional<QString> codex = d->m_host->findCodexBinary(std::nullopt);
    if (!codex) {
        realtimeLog(QStringLiteral("codex remote TUI open failed: ") + codexMissingMessage() + QStringLiteral(" sid=") +
                    sessionId);
        notifyCodexMissing(QStringLiteral("openCodexRemoteTUI"));
        return false;
    }
    bool opened = false;
    // The address may come from the stored list or another process's command line, so it is
    // checked again before it is put into a command.
    if (!CodexAppServerAddress::isReachable(session->serverURL))
        realtimeLog(QStringLiteral("codex remote TUI not attachable sid=") + sessionId + QStringLiteral(" server=") +
                    session->serverURL);
    else if (terminalLauncher) {
        // Without a known project the home folder is used. The same folder goes to Codex and to
        // the terminal, so both start in one place.
        const QString directory = session->projectPath.value_or(Paths::home());
        const TerminalLauncher::Result result = terminalLauncher->open(
            {.command = codexRemoteTUICommand(*codex, session->serverURL, session->fullThreadId, directory),
             .workingDirectory = directory});
        if (!result.opened)
            realtimeLog(QStringLiteral("terminal not opened: ") + result.error);
        opened = result.opened;
    }
    realtimeLog(QStringLiteral("codex remote TUI open result=") + (opened ? QStringLiteral("true") : QStringLiteral("false")) +
                QStringLiteral(" sid=") + sessionId + QStringLiteral(" short=") + session->shortSessionId);
    return opened;
}
