// More of a project's sessions for the phone: found on disk, paged, and uploaded as session
// rows with their latest turn.
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "terminal/TerminalInjectorSupport.h"
#include "transcripts/ProjectHistory.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/RecentConversations.h"
#include "transcripts/codex/CodexRollouts.h"
#include "usage/UsageHttp.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>

using ConversationReader::ConversationInfo;

namespace {

using MirrorSupport::log;

/// Sessions the phone lists as the project's own: no sub-agent threads, and no Codex runs that
/// another program started.
bool isListedProjectSession(const ConversationInfo& session)
{
    // The cheap checks come first: only a Codex session with no known parent gets its session file
    // parsed below.
    if (session.codexParentSessionId)
        return false;
    if (session.agentType != ConversationReader::AgentType::codex)
        return true;
    const ConversationReader::CodexSessionMeta meta = ConversationReader::parseCodexSessionMeta(session.sessionFile);
    if (meta.parentSessionId)
        return false;
    // The originator already found with the session wins; the one in the file's metadata only
    // fills a gap. If neither exists, the empty optional differs from both names and the session
    // is listed.
    const std::optional<QString> originator = session.originator ? session.originator : meta.originator;
    return originator != QLatin1String("codex_exec") && originator != QLatin1String("Claude Code");
}

/// The project's listed sessions, most recently active first.
QList<ConversationInfo> listedProjectSessions(const QString& folder,
                                              const ConversationReader::ProjectRootNormaliser& normaliser)
{
    QList<ConversationInfo> sessions = ConversationReader::projectConversationsByPath(
        folder, ConversationReader::projectDisplayName(folder), normaliser);
    sessions.removeIf([](const ConversationInfo& session) { return !isListedProjectSession(session); });
    // A stable sort keeps sessions that compare equal in the order they were found, so pages cut
    // from the same list agree with each other.
    std::stable_sort(sessions.begin(), sessions.end(), ConversationReader::isMoreRecentlyActive);
    return sessions;
}

// Picks one page in either of two ways. With A B C D E sorted, loaded ids A and C and a limit of
// 2, it returns B and D, and the offset is not used. Without loaded ids, an offset of 2 and the
// same limit give C and D. An offset past the end gives an empty page.
QList<ConversationInfo> requestedPage(const QList<ConversationInfo>& sorted, const ProjectSessionLoadOptions& options)
{
    QList<ConversationInfo> candidates = sorted;
    if (options.loadedSessionIds && !options.loadedSessionIds->isEmpty()) {
        const QStringList& loaded = *options.loadedSessionIds;
        candidates.removeIf([&](const ConversationInfo& session) { return loaded.contains(session.sessionId); });
    } else {
        candidates = candidates.mid(options.effectiveOffset());
    }
    return candidates.mid(0, options.effectiveLimit());
}

}  // namespace

// Answers one load command: list in the background, cut the page, upload the session rows, then
// their turns, and last write the result to the command. The mirror may be destroyed during each
// wait, so the guard is checked before members are used again.
QCoro::Task<> BackendMirror::handleLoadProjectSessionsCommand(RemotePromptCommand command)
{
    const QString given = command.projectPath.value_or(QString()).trimmed();
    if (given.isEmpty()) {
        co_await failRemoteCommand(command.commandId, QStringLiteral("Project path is required"), std::nullopt);
        co_return;
    }
    // Reduced to the repository root, so a path to a subfolder lists the sessions of the whole
    // repository.
    const QString folder = gitWorktreeInfo(Paths::standardized(given));
    // The paging options travel in the command's prompt field.
    const ProjectSessionLoadOptions options = ProjectSessionLoadOptions::parse(command.prompt);
    QElapsedTimer started;
    started.start();
    // Everything the background work needs is captured by value; it must not reach into the mirror
    // from another thread.
    auto list = [folder, normaliser = projectRootNormaliser()] { return listedProjectSessions(folder, normaliser); };
    const QPointer<BackendMirror> alive(this);
    const QList<ConversationInfo> sorted = co_await inBackground(std::move(list));
    if (!alive)
        co_return;
    const QList<ConversationInfo> selection = requestedPage(sorted, options);
    const std::optional<int> loaded = co_await upsertProjectSessionRows(selection, folder);
    if (!alive)
        co_return;
    // An empty optional means the upload failed. Zero is a valid result, as for a page past the
    // end, and still completes the command.
    if (!loaded) {
        co_await failRemoteCommand(command.commandId, QStringLiteral("Failed to load project sessions"), std::nullopt);
        co_return;
    }
    // Turns follow the session rows they belong to, and are skipped when the page is empty.
    if (!selection.isEmpty()) {
        co_await syncTurnsForConversations(selection, false, 1, false);
        if (!alive)
            co_return;
    }
    log(QStringLiteral("project-session-load completed rows=%1 selected=%2 total=%3 elapsed=%4s path=%5")
            .arg(*loaded)
            .arg(selection.size())
            .arg(sorted.size())
            .arg(double(started.elapsed()) / 1000.0, 0, 'f', 2)
            .arg(folder));
    // `total` counts all listed sessions before paging, while `loaded` counts the uploaded rows.
    // With 12 sessions, offset 10 and limit 5, `loaded` is 2 and `total` is 12.
    const QJsonObject result{{QStringLiteral("queued"), false},
                             {QStringLiteral("loaded"), *loaded},
                             {QStringLiteral("total"), int(sorted.size())},
                             {QStringLiteral("limit"), options.effectiveLimit()},
                             {QStringLiteral("offset"), options.effectiveOffset()},
                             {QStringLiteral("project_path"), folder}};
    const QString text = QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact));
    co_await completeRemoteCommand(command.commandId, text, std::nullopt);
}

// Returns the number of rows sent, or an empty optional when the backend reports an error.
QCoro::Task<std::optional<int>> BackendMirror::upsertProjectSessionRows(QList<ConversationInfo> sessions,
                                                                           QString folder)
{
    const std::optional<QString> userId = cachedUserId();
    // Nothing to send, or no client, device or account to send it for, counts as zero rows and not
    // as a failure.
    if (sessions.isEmpty() || !d->m_client || d->m_environment.deviceId.isEmpty() || !userId || userId->isEmpty())
        co_return 0;
    const QDateTime current = now();
    QJsonArray rows;
    for (ConversationInfo session : std::as_const(sessions)) {
        // The path must be reduced to its root first, because the display name is derived from it.
        session.projectPath = gitWorktreeInfo(session.projectPath);
        session.projectName = ConversationReader::projectDisplayName(session.projectPath);
        rows.append(BackendRows::makeSessionRow(session, *userId, d->m_environment.deviceId, std::nullopt, current).toJson());
    }
    // Rows that match on the conflict key are updated, so loading the same page again does not
    // duplicate sessions.
    const BackendClient::Upsert options{.onConflict = SessionRow::conflictKey};
    const BackendResponse answer = co_await d->m_client->upsert(QStringLiteral("sessions"), rows, options);
    if (answer.error) {
        log(QStringLiteral("project-session-load failed path=%1 err=%2").arg(folder, answer.error->description()));
        co_return std::nullopt;
    }
    log(QStringLiteral("project-session-load rows=%1").arg(rows.size()));
    co_return int(rows.size());
}
