/*
 * Fills the rows of a project sessions window from one of two sources: the session model until a
 * load has arrived, the loaded list from then on. displayed() makes that choice, and both
 * rebuild() and focusSession() go through it, so a click is looked up in the same source as the
 * rows. load() runs the loader on a pool thread and hands its answer back to the main thread,
 * which stores it and rebuilds. Later input changes refresh how the loaded sessions are drawn but
 * not which ones are listed.
 */
#include "ui/ProjectSessionsPresenter.h"

#include "platform/Clock.h"
#include "session/IslandFeed.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "transcripts/ProjectHistory.h"
#include "ui/KeyedListModel.h"
#include "ui/ProjectGroups.h"
#include "ui/SessionRows.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

using ConversationReader::ConversationInfo;

ProjectSessionsPresenter::ProjectSessionsPresenter(IslandFeed& feed, QString projectId, QString title,
                                                   std::shared_ptr<Clock> clock, Loader loader, QObject* parent)
    : QObject(parent),
      m_feed(feed),
      m_projectId(std::move(projectId)),
      m_title(std::move(title)),
      m_clock(std::move(clock)),
      m_loader(std::move(loader)),
      m_rows(new KeyedListModel(this))
{
    // The feed is held by reference and read in each rebuild, so it must outlive the presenter.
    SessionRows::followListInputs(m_feed, this, [this] { rebuild(); });
    rebuild();
}

ProjectSessionsPresenter::Loader ProjectSessionsPresenter::diskLoader()
{
    // Captures nothing, so it can run on a pool thread without reaching the presenter. A single
    // project is looked up by title, not by id, so the title must be the project's name.
    return [](const QString& projectId, const QString& title, const QDateTime& now) {
        if (projectId == ProjectGroups::allSessionsId)
            return olderThanRecentWindow(ConversationReader::allHistoryConversations(), now);
        return ConversationReader::projectConversationsByName(title);
    };
}

ProjectSessionsPresenter::Sessions ProjectSessionsPresenter::olderThanRecentWindow(const Sessions& sessions,
                                                                                   const QDateTime& now)
{
    // With 172800 seconds, a pass at noon on the 3rd cuts at noon on the 1st; a session last
    // active exactly then is kept.
    const QDateTime cutoff = now.addSecs(-ProjectGroups::recentWindowSecs);
    Sessions older;
    for (const ConversationInfo& c : sessions)
        if (SessionTexts::activityTime(c) <= cutoff)
            older << c;
    return older;
}

bool ProjectSessionsPresenter::isAllProjects() const
{
    return m_projectId == ProjectGroups::allSessionsId;
}

void ProjectSessionsPresenter::load()
{
    const QPointer<ProjectSessionsPresenter> self(this);
    // The worker gets copies of the loader, id, title and time, because the presenter may be
    // destroyed while it reads. It carries the QPointer along but does not look through it.
    QThreadPool::globalInstance()->start([self, loader = m_loader, projectId = m_projectId, title = m_title,
                                          now = m_clock->now()] {
        Sessions sessions = loader(projectId, title, now);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, sessions = std::move(sessions)] {
                // Tested on the main thread, where the presenter lives, so it cannot vanish
                // between this check and the rebuild.
                if (!self)
                    return;
                self->m_loaded = sessions;
                self->rebuild();
            },
            Qt::QueuedConnection);
    });
}

ProjectSessionsPresenter::Sessions ProjectSessionsPresenter::liveSessions() const
{
    const SessionListRules rules(m_feed.listSources(), m_clock->now());
    const QDateTime cutoff = rules.now().addSecs(-ProjectGroups::recentWindowSecs);
    SessionRefs kept;
    // These references point into the model's lists. Only pointers are filtered and sorted; the
    // records that remain are copied at the end, so the result does not depend on the model.
    for (const ConversationInfo* c : rules.knownConversations()) {
        if (rules.status().isCodexSubagent(*c))
            continue;
        if (isAllProjects() ? SessionTexts::activityTime(*c) <= cutoff : ProjectGroups::projectKey(*c) == m_projectId)
            kept << c;
    }
    rules.sortWindowSessions(kept);
    Sessions sessions;
    sessions.reserve(kept.size());
    for (const ConversationInfo* c : kept)
        sessions << *c;
    return sessions;
}

ProjectSessionsPresenter::Sessions ProjectSessionsPresenter::displayed() const
{
    // A loaded but empty list still counts as loaded and is not replaced by the live sessions.
    return m_loaded ? *m_loaded : liveSessions();
}

QString ProjectSessionsPresenter::countText() const
{
    return tr("%1 sessions").arg(m_count);
}

QString ProjectSessionsPresenter::state() const
{
    if (m_count > 0)
        return QStringLiteral("list");
    // No rows means "loading" until an answer arrives; only an empty answer turns it into "empty".
    return m_loaded ? QStringLiteral("empty") : QStringLiteral("loading");
}

QString ProjectSessionsPresenter::emptyText() const
{
    return isAllProjects() ? tr("No sessions") : tr("No sessions for this project");
}

void ProjectSessionsPresenter::rebuild()
{
    const SessionListRules rules(m_feed.listSources(), m_clock->now());
    const Sessions sessions = displayed();
    QList<QVariantMap> rows;
    rows.reserve(sessions.size());
    for (const ConversationInfo& c : sessions) {
        QVariantMap row = SessionRows::windowRow(rules, c, isAllProjects());
        row[QStringLiteral("last")] = c.sessionId == sessions.last().sessionId;
        rows << row;
    }
    m_rows->setRows(rows);
    // Set before the signal, since countText and state are both worked out from it when changed()
    // makes their readers ask again.
    m_count = int(sessions.size());
    emit changed();
}

void ProjectSessionsPresenter::focusSession(const QString& sessionId)
{
    const Sessions sessions = displayed();
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&](const ConversationInfo& c) { return c.sessionId == sessionId; });
    // The record belongs to the local copy, so the callback's reference is good only during the
    // call.
    if (found != sessions.end() && onFocusSession)
        onFocusSession(*found);
}
