/*
 * Turns the store's published sessions into the rows of one keyed list, a header row for each
 * project followed by its sessions. Feed changes, card activity and a 20-second tick all report to
 * m_rebuilds, which was given the compact-mode test, build() and the changed() signal. A pass in
 * build() narrows the sessions to live ones of busy projects, groups them, moves waiting ones
 * forward and then sets the rows, the card models, the footer and the empty flag together. Within
 * a pass, sessions travel as pointers into the published list, so nothing may keep them once the
 * pass ends.
 */
#include "ui/CompactListPresenter.h"

#include "platform/Clock.h"
#include "session/DisplayState.h"
#include "session/IslandFeed.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "ui/IslandPresenter.h"
#include "ui/KeyedListModel.h"
#include "ui/ProjectGroups.h"
#include "ui/SessionLabels.h"

using ConversationReader::ConversationInfo;

namespace {

// One pending question decides the text and colour for the whole group: of three sessions with one
// asking, the header reads "3 question" in orange, otherwise "3 running" in green. The count is
// the number of sessions passed in, not the number asking.
QVariantMap headerRow(const SessionListRules& rules, const QString& name, const SessionRefs& convs)
{
    const bool question = std::any_of(convs.begin(), convs.end(),
                                      [&](const ConversationInfo* c) { return rules.status().hasPendingQuestion(*c); });
    // Headers and sessions share one keyed list, so the "group:" prefix keeps a project's key
    // apart from the session ids.
    return {{QStringLiteral("id"), QString(QStringLiteral("group:") + name)},
            {QStringLiteral("kind"), QStringLiteral("header")},
            {QStringLiteral("name"), name},
            {QStringLiteral("countText"),
             QString(QString::number(convs.size()) + (question ? QStringLiteral(" question") : QStringLiteral(" running")))},
            {QStringLiteral("countColor"), ListColors::at(question ? ListColors::orange : ListColors::green, ListColors::fadedText)}};
}

// Grouping costs most of a pass, and once many sessions have ended most projects have no busy
// session left to show. Whole groups are kept, and the stable sort orders groups by their own
// sessions, so the groups shown come out as from all live sessions.
SessionRefs liveSessionsOfBusyProjects(const SessionListRules& rules)
{
    // `live` and `keys` grow in step: index i means the same session in both, which the second
    // loop relies on.
    SessionRefs live;
    QStringList keys;
    QSet<QString> busy;
    for (const ConversationInfo& c : rules.sources().store.published()) {
        if (!rules.isSessionLive(c, CompactListPresenter::liveIntervalSecs))
            continue;
        live << &c;
        keys << ProjectGroups::projectKey(c);
        if (rules.status().isBusy(c))
            busy.insert(keys.last());
    }
    // A second pass is needed because a project's busy session may come after its idle ones. With
    // keys A, B, A and only the last session busy, sessions 0 and 2 are kept and B is dropped.
    SessionRefs kept;
    for (qsizetype i = 0; i < live.size(); ++i)
        if (busy.contains(keys.at(i)))
            kept << live.at(i);
    return kept;
}

}  // namespace

CompactListPresenter::CompactListPresenter(IslandFeed& feed, IslandPresenter& island, std::shared_ptr<Clock> clock,
                                           QObject* parent)
    : QObject(parent), m_feed(feed), m_island(island), m_clock(std::move(clock)), m_items(new KeyedListModel(this)),
      m_cards(this), m_rebuilds(*this, [this] { return m_feed.display().mode() == DisplayMode::compact; }, [this] { build(); },
                  [this] { emit changed(); })
{
    SessionRows::followListInputs(m_feed, this, [this] { m_rebuilds.inputsChanged(); });
    connect(&m_island, &IslandPresenter::cardsBusyChanged, this, [this] { m_rebuilds.inputsChanged(); });
    // Ages and the ten-minute liveness move on with the clock alone.
    m_ageTick = m_clock->startTimer(std::chrono::seconds(20), true, [this] { m_rebuilds.inputsChanged(); });
    // The connections report only later changes, so the first rows are built here, whatever the
    // display mode.
    rebuild();
}

CompactListPresenter::~CompactListPresenter() = default;

bool CompactListPresenter::scanning() const
{
    return !m_feed.hasCompletedInitialScan();
}

QString CompactListPresenter::emptyText() const
{
    return scanning() ? tr("Scanning sessions...") : tr("No active agents");
}

QString CompactListPresenter::character() const
{
    return CharacterStyles::rawValue(m_feed.display().characterStyle()) + QStringLiteral("/ready");
}

QObject* CompactListPresenter::island() const
{
    return &m_island;
}

// A session waiting for an answer comes first, and its project first among projects, so that
// its card is in view when the list must scroll.
QList<CompactListPresenter::Group> CompactListPresenter::groupsUrgentFirst(const SessionListRules& rules) const
{
    QList<Group> groups;
    for (const ProjectSessionGroup& group : rules.buildProjectGroups(liveSessionsOfBusyProjects(rules))) {
        if (rules.isMuted(group.key))
            continue;
        Group kept{group.key, {}};
        // Idle sessions leave only now, after grouping, because the order of the groups depends on
        // them too.
        for (const ConversationInfo* c : group.convs)
            if (rules.status().isBusy(*c))
                kept.sessions.append({c, SessionRows::cardKind(rules, *c, SessionRows::Form::compact)});
        const auto waiting = [](const Entry& e) { return !e.cardKind.isEmpty(); };
        // The partition is stable: sessions a, b, c with only c waiting become c, a, b.
        std::stable_partition(kept.sessions.begin(), kept.sessions.end(), waiting);
        // Dropping empty groups guarantees that first() below has an element. After the partition
        // above, that first session has a card exactly when some session of the group has one.
        if (!kept.sessions.isEmpty())
            groups << kept;
    }
    std::stable_partition(groups.begin(), groups.end(),
                          [](const Group& g) { return !g.sessions.first().cardKind.isEmpty(); });
    return groups;
}

void CompactListPresenter::rebuild()
{
    build();
    emit changed();
}

void CompactListPresenter::build()
{
    m_rebuilds.rebuilt();
    // One clock reading serves the whole pass, so every session is judged at the same instant.
    const SessionListRules rules(m_feed.listSources(), m_clock->now());
    QList<QVariantMap> rows;
    QSet<QString> shown;
    for (const Group& group : groupsUrgentFirst(rules)) {
        SessionRefs sessions;
        for (const Entry& entry : group.sessions)
            sessions << entry.session;
        rows << headerRow(rules, group.key, sessions);
        for (const Entry& entry : group.sessions) {
            const ConversationInfo& c = *entry.session;
            QVariantMap row = SessionRows::islandRow(rules, c, SessionRows::Form::compact);
            row[QStringLiteral("kind")] = QStringLiteral("session");
            // A session without a card still passes an empty list to m_cards. Any kind other than
            // "question" is fetched as a permission.
            const auto cards = entry.cardKind.isEmpty()
                                   ? QList<QVariantMap>()
                                   : m_island.sessionCards(c, entry.cardKind == QLatin1String("question")
                                                                  ? IslandPresenter::CardKind::question
                                                                  : IslandPresenter::CardKind::permission);
            row[QStringLiteral("cards")] = QVariant::fromValue(m_cards.update(c.sessionId, cards));
            rows << row;
            shown.insert(c.sessionId);
        }
    }
    m_items->setRows(rows);
    // Comes after setRows(), because the replaced rows still carried what update() returned for
    // sessions that are no longer shown.
    m_cards.keepOnly(shown);
    // The footer counts published sessions whether or not they are live or busy, so it can exceed
    // the rows: 12 published, one muted and one a Codex subagent give "10 sessions". At zero the
    // number is left out.
    const auto counted = std::count_if(m_feed.listSources().store.published().begin(), m_feed.listSources().store.published().end(),
                                       [&](const ConversationInfo& c) {
                                           return !rules.isMuted(c.projectName) && !rules.status().isCodexSubagent(c);
                                       });
    m_footerText = counted > 0 ? tr("%1 sessions").arg(counted) : tr("sessions");
    m_isEmpty = rows.isEmpty();
}

void CompactListPresenter::focusSession(const QString& sessionId)
{
    // The id is looked up afresh, since the session may have left the store after its row was
    // drawn; an unknown id does nothing.
    for (const ConversationInfo& c : m_feed.listSources().store.published())
        if (c.sessionId == sessionId) {
            if (onFocusSession)
                onFocusSession(c);
            return;
        }
}

void CompactListPresenter::openExpanded()
{
    m_feed.toggleExpanded();
}
