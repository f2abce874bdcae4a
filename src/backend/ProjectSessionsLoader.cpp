/*
 * Answers one request for more sessions of a project. The sessions are listed and sorted in the
 * background, one page is cut from them and upserted as session rows, and then the page's turns
 * are synced and a JSON summary is returned; a failed upsert ends the load before any turn is
 * sent. The loader may be destroyed while a load waits, so `load` tests a weak flag after each
 * wait before it touches a member again.
 */
#include "backend/ProjectSessionsLoader.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/ProjectRoot.h"
#include "backend/BackendRows.h"
#include "backend/DeviceProjectDiscovery.h"
#include "backend/MirrorLog.h"
#include "backend/RemoteCommand.h"
#include "backend/TurnsSync.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/RecentConversations.h"
#include "usage/UsageHttp.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

using ConversationReader::ConversationInfo;

namespace {

using MirrorSupport::log;

/// The project's listed sessions, most recently active first.
QList<ConversationInfo> listedProjectSessions(const QString& folder,
                                              const ConversationReader::ProjectRootNormaliser& normaliser)
{
    QList<ConversationInfo> sessions = ConversationReader::projectConversationsByPath(
        folder, ConversationReader::projectDisplayName(folder), normaliser);
    // The phone lists only the project's own sessions.
    sessions.removeIf([](const ConversationInfo& session) { return !DeviceProjectDiscovery::ownsItsProject(session); });
    // Stable, so sessions that compare equal keep the order the listing gave them.
    std::stable_sort(sessions.begin(), sessions.end(), ConversationReader::isMoreRecentlyActive);
    return sessions;
}

// Ids the phone already holds take precedence over the offset, which is then ignored. With
// sessions A, B, C, D, loaded ids A and C and a limit of 1, the page is B.
QList<ConversationInfo> requestedPage(const QList<ConversationInfo>& sorted, const ProjectSessionLoadOptions& options)
{
    QList<ConversationInfo> candidates = sorted;
    if (options.loadedSessionIds && !options.loadedSessionIds->isEmpty()) {
        const QStringList& loaded = *options.loadedSessionIds;
        candidates.removeIf([&](const ConversationInfo& session) { return loaded.contains(session.sessionId); });
    } else {
        candidates = candidates.mid(options.effectiveOffset());
    }
    // `mid` stops at the end of the list: of 25 sessions, offset 20 and limit 10 leave 5, and
    // offset 30 leaves an empty page, which still counts as a successful load of 0 rows.
    return candidates.mid(0, options.effectiveLimit());
}

}  // namespace

ProjectSessionsLoader::ProjectSessionsLoader(const MirrorParts& parts, TurnsSync& turns,
                                             ConversationReader::ProjectRootNormaliser normaliser)
    : m_client(parts.client),
      m_deviceId(parts.deviceId),
      m_clock(parts.clock),
      m_account(parts.account),
      m_turns(turns),
      m_normaliser(std::move(normaliser))
{
}

ProjectSessionsLoader::~ProjectSessionsLoader() = default;

QCoro::Task<ProjectSessionsLoader::Outcome> ProjectSessionsLoader::load(std::optional<QString> projectPath, QString options)
{
    // A missing path and one of blanks only are refused alike.
    const QString given = projectPath.value_or(QString()).trimmed();
    if (given.isEmpty())
        co_return Outcome{.text = QStringLiteral("Project path is required")};
    const QString folder = ProjectRoot::gitWorktreeInfo(Paths::standardized(given));
    const ProjectSessionLoadOptions page = ProjectSessionLoadOptions::parse(options);
    QElapsedTimer started;
    started.start();
    // Captures copies and not the loader, which may be gone while the listing still runs.
    auto list = [folder, normaliser = m_normaliser] { return listedProjectSessions(folder, normaliser); };
    // Taken before the first wait, as `m_alive` itself cannot be read once the loader is
    // destroyed.
    const std::weak_ptr<const bool> alive(m_alive);
    const QList<ConversationInfo> sorted = co_await inBackground(std::move(list));
    if (alive.expired())
        co_return Outcome{};
    const QList<ConversationInfo> selection = requestedPage(sorted, page);
    const std::optional<int> loaded = co_await upsertRows(selection, folder);
    if (alive.expired())
        co_return Outcome{};
    // Only none is a failure; 0 also stands for an empty page or for no backend or account.
    if (!loaded)
        co_return Outcome{.text = QStringLiteral("Failed to load project sessions")};
    if (!selection.isEmpty()) {
        co_await m_turns.syncEach(selection, false, 1, false);
        if (alive.expired())
            co_return Outcome{};
    }
    log(QStringLiteral("project-session-load completed rows=%1 selected=%2 total=%3 elapsed=%4s path=%5")
            .arg(*loaded)
            .arg(selection.size())
            .arg(sorted.size())
            .arg(double(started.elapsed()) / 1000.0, 0, 'f', 2)
            .arg(folder));
    // `total` counts the whole listing before paging, while `loaded` counts the rows written. The
    // offset is reported even when loaded ids made it irrelevant.
    const QJsonObject result{{QStringLiteral("queued"), false},
                             {QStringLiteral("loaded"), *loaded},
                             {QStringLiteral("total"), int(sorted.size())},
                             {QStringLiteral("limit"), page.effectiveLimit()},
                             {QStringLiteral("offset"), page.effectiveOffset()},
                             {QStringLiteral("project_path"), folder}};
    co_return Outcome{.loaded = true, .text = QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact))};
}

QCoro::Task<std::optional<int>> ProjectSessionsLoader::upsertRows(QList<ConversationInfo> sessions, QString folder)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (sessions.isEmpty() || !m_client || !userId)
        co_return 0;
    const QDateTime current = m_clock.now();
    QJsonArray rows;
    for (ConversationInfo session : std::as_const(sessions)) {
        // The session's own path may be a linked worktree, so the row gets the project root
        // instead. The name is derived after that, from the new path, to keep the two in step.
        session.projectPath = ProjectRoot::gitWorktreeInfo(session.projectPath);
        session.projectName = ConversationReader::projectDisplayName(session.projectPath);
        rows.append(BackendRows::makeSessionRow(session, *userId, m_deviceId, std::nullopt, current).toJson());
    }
    // Existing rows are matched by this key, so loading the same page twice adds no second copies.
    const BackendClient::Upsert options{.onConflict = SessionRow::conflictKey};
    // No member is used after this wait, so the flag is left for `load` to test.
    const BackendResponse answer = co_await m_client->upsert(QStringLiteral("sessions"), rows, options);
    if (answer.error) {
        log(QStringLiteral("project-session-load failed path=%1 err=%2").arg(folder, answer.error->description()));
        co_return std::nullopt;
    }
    log(QStringLiteral("project-session-load rows=%1").arg(rows.size()));
    co_return int(rows.size());
}
