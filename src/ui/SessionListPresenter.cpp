/*
 * Builds the island's session list: project sections, the session rows of the open ones, the
 * filter chips and the choice of main area. build() makes one pass with a single SessionListRules,
 * from known sessions through the state filter to sorted groups and rows, and leaves each
 * section's name and open state in m_sections. User actions look a project up there, change the
 * filter or expansion sets and rebuild, or pass pin and mute on to the backend mirror. build()
 * does not signal; whoever runs it emits changed() afterwards.
 */
#include "ui/SessionListPresenter.h"

#include "backend/BackendMirror.h"
#include "platform/Clock.h"
#include "session/DisplayState.h"
#include "session/IslandFeed.h"
#include "session/ProjectHistory.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "ui/IslandPlacement.h"
#include "ui/IslandPresenter.h"
#include "ui/KeyedListModel.h"
#include "ui/ProjectGroups.h"
#include "ui/SessionLabels.h"

#include <QGuiApplication>
#include <QScreen>

using ConversationReader::ConversationInfo;

namespace {

// Plain literals let the table be constexpr. They are read as Latin-1, so other characters would
// come out wrong.
struct Chip {
    const char* key;
    const char* label;
    const char* symbol;
    QRgb colour;
};
// The keys must equal the strings SessionListRules::filterKey() returns, as they serve both as
// filter entries and for the counts. The table's order is the order of the chips.
constexpr std::array chipTable{Chip{"running", "Running", "circle.fill", ListColors::green},
                               Chip{"done", "Done", "checkmark.circle", ListColors::sky},
                               Chip{"idle", "Idle", "moon.zzz", ListColors::yellow}};

}  // namespace

SessionListPresenter::SessionListPresenter(IslandFeed& feed, IslandPresenter& island, BackendMirror& mirror,
                                           std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent),
      m_feed(feed),
      m_island(island),
      m_mirror(mirror),
      m_clock(std::move(clock)),
      m_items(new KeyedListModel(this)),
      m_cards(this), m_rebuilds(*this, [this] { return m_feed.display().mode() == DisplayMode::expanded; }, [this] { build(); },
                  [this] { emit changed(); })
{
    SessionRows::followListInputs(m_feed, this, [this] { m_rebuilds.inputsChanged(); });
    connect(&m_island, &IslandPresenter::cardsBusyChanged, this, [this] { m_rebuilds.inputsChanged(); });
    // Sections open and close by the clock, and ages move on.
    m_ageTick = m_clock->startTimer(std::chrono::seconds(20), true, [this] { m_rebuilds.inputsChanged(); });
    rebuild();
}

SessionListPresenter::~SessionListPresenter() = default;

QObject* SessionListPresenter::island() const
{
    return &m_island;
}

bool SessionListPresenter::showsChips() const
{
    // Looks at the unfiltered model, so the chips stay when a filter hides every session and the
    // user can still switch it off.
    return !m_feed.listSources().store.published().isEmpty() || !m_feed.listSources().history.conversations().isEmpty();
}

double SessionListPresenter::heightLimit() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return IslandPlacement::sessionListHeightLimit(screen ? std::optional(double(screen->availableGeometry().height()))
                                                          : std::nullopt);
}

// Reads the open state from m_sections, so build() must have entered the group before it calls
// this; a missing entry would read as closed.
QVariantMap SessionListPresenter::sectionRow(const SessionListRules& rules, const ProjectSessionGroup& group, bool last) const
{
    const bool pinned = rules.isPinned(group.key);
    const bool muted = rules.isMuted(group.key);
    return {{QStringLiteral("id"), group.id},
            {QStringLiteral("kind"), QStringLiteral("section")},
            {QStringLiteral("name"), group.key},
            {QStringLiteral("expanded"), m_sections.value(group.id).second},
            {QStringLiteral("pinned"), pinned},
            {QStringLiteral("muted"), muted},
            {QStringLiteral("countText"), tr("%1 sessions").arg(group.totalCount)},
            {QStringLiteral("pinText"), pinned ? tr("Unpin Project") : tr("Pin Project")},
            {QStringLiteral("muteText"), muted ? tr("Unmute Notifications") : tr("Mute Notifications")},
            {QStringLiteral("pinMenuSymbol"), pinned ? QStringLiteral("pin.slash.fill") : QStringLiteral("pin.fill")},
            {QStringLiteral("muteMenuSymbol"), muted ? QStringLiteral("speaker.fill") : QStringLiteral("speaker.slash.fill")},
            {QStringLiteral("last"), last}};
}

void SessionListPresenter::addSessionRows(const SessionListRules& rules, const ProjectSessionGroup& group,
                                          bool lastSection, QList<QVariantMap>& rows)
{
    const SessionRefs shown = group.convs.mid(0, sectionRowLimit);
    for (const ConversationInfo* session : shown) {
        const ConversationInfo& c = *session;
        QVariantMap row = SessionRows::islandRow(rules, c, SessionRows::Form::expanded);
        row[QStringLiteral("kind")] = QStringLiteral("session");
        // Compares pointers, which works because both come from the same list; inside the loop
        // that list is not empty.
        const bool last = session == shown.last();
        row[QStringLiteral("last")] = last;
        // Only between sections: the final row of the last section gets none.
        row[QStringLiteral("sectionDivider")] = last && !lastSection;
        const QString kind = SessionRows::cardKind(rules, c, SessionRows::Form::expanded);
        // Cards are fetched only if the row really took the form of its card kind. Otherwise an
        // empty list goes to m_cards.update(), so cards from an earlier pass are not handed over
        // again.
        const bool cardForm = row.value(QStringLiteral("form")).toString() == kind;
        const auto cards = !cardForm ? QList<QVariantMap>()
                                     : m_island.sessionCards(c, kind == QLatin1String("question")
                                                                    ? IslandPresenter::CardKind::question
                                                                    : IslandPresenter::CardKind::permission);
        row[QStringLiteral("cards")] = QVariant::fromValue(m_cards.update(c.sessionId, cards));
        rows << row;
    }
}

void SessionListPresenter::buildChips(const SessionListRules& rules)
{
    m_chips.clear();
    for (const Chip& chip : chipTable) {
        const QString key = QString::fromLatin1(chip.key);
        m_chips << QVariantMap{{QStringLiteral("key"), key},
                               {QStringLiteral("label"), QString::fromLatin1(chip.label)},
                               {QStringLiteral("symbol"), QString::fromLatin1(chip.symbol)},
                               {QStringLiteral("colour"), QColor::fromRgb(chip.colour)},
                               {QStringLiteral("on"), m_activeStateFilters.contains(key)},
                               {QStringLiteral("count"), rules.stateFilterCount(key)}};
    }
}

// The order of the tests decides. Before the first scan ends, an empty list is a skeleton even
// with a filter on; after it, a filter without hits gives "noMatch". With no recent session but
// more history the area is still "list", because the link to older sessions has to be shown.
QString SessionListPresenter::pickMainArea(bool anyRecent, bool moreHistory) const
{
    if (!m_feed.hasCompletedInitialScan() && !anyRecent)
        return QStringLiteral("skeleton");
    if (!m_activeStateFilters.isEmpty() && !anyRecent)
        return QStringLiteral("noMatch");
    if (anyRecent || moreHistory)
        return QStringLiteral("list");
    return QStringLiteral("empty");
}

void SessionListPresenter::rebuild()
{
    build();
    emit changed();
}

void SessionListPresenter::build()
{
    // Reported here and not in rebuild(), because m_rebuilds also runs build() by itself.
    m_rebuilds.rebuilt();
    const QDateTime now = m_clock->now();
    // Groups and candidates hold pointers into the model's lists, so the model must not change
    // until this pass is over.
    const SessionListRules rules(m_feed.listSources(), now, m_activeStateFilters);
    const QDateTime cutoff = now.addSecs(-ProjectGroups::recentWindowSecs);
    SessionRefs candidates;
    for (const ConversationInfo* c : rules.knownConversations())
        if (rules.passesStateFilter(*c, cutoff))
            candidates << c;
    const SessionListRules::Groups groups = rules.buildProjectGroups(candidates);

    QList<QVariantMap> rows;
    QSet<QString> shownSessions;
    // Refilled on every pass, so sections that have gone can no longer be toggled, pinned or
    // muted.
    m_sections.clear();
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const ProjectSessionGroup& group = groups[i];
        const bool expanded = rules.isProjectExpanded(group, m_expandedProjects, m_collapsedProjects);
        // Must come before sectionRow(), which reads the open state back from here.
        m_sections.insert(group.id, {group.key, expanded});
        rows << sectionRow(rules, group, i == groups.size() - 1);
        if (!expanded)
            continue;
        addSessionRows(rules, group, i == groups.size() - 1, rows);
        // Uses the same limit as addSessionRows(), so that exactly the sessions given a row keep
        // their cards.
        for (const ConversationInfo* c : group.convs.mid(0, sectionRowLimit))
            shownSessions.insert(c->sessionId);
    }
    m_items->setRows(rows);
    // Follows setRows(), so the rows that referred to the other sessions' cards have been replaced
    // by now.
    m_cards.keepOnly(shownSessions);
    buildChips(rules);
    m_hasGroups = !groups.isEmpty();
    m_showsOlderLink = rules.hasMoreProjectHistory();
    m_mainArea = pickMainArea(m_hasGroups, m_showsOlderLink);
}

void SessionListPresenter::toggleStateFilter(const QString& key)
{
    // remove() tells whether the key was there, so one call both switches a chip off and detects
    // that it was off. Several chips can be on together.
    if (!m_activeStateFilters.remove(key))
        m_activeStateFilters.insert(key);
    rebuild();
}

void SessionListPresenter::resetFilters()
{
    m_activeStateFilters.clear();
    rebuild();
}

void SessionListPresenter::toggleProjectExpansion(const QString& projectId)
{
    // Must precede the lookup: build() clears m_sections, and an iterator taken earlier would not
    // survive that.
    m_rebuilds.catchUp();
    const auto section = m_sections.constFind(projectId);
    if (section == m_sections.cend())
        return;
    // Goes by what the user sees, not by the two sets. A section open only because it is busy is
    // in neither; the click puts it in the collapsed set, so it stays closed while busy. Removing
    // the id from the other set keeps the two from contradicting each other.
    if (section->second) {
        m_expandedProjects.remove(projectId);
        m_collapsedProjects.insert(projectId);
    } else {
        m_collapsedProjects.remove(projectId);
        m_expandedProjects.insert(projectId);
    }
    rebuild();
}

std::optional<QString> SessionListPresenter::groupName(const QString& projectId) const
{
    m_rebuilds.catchUp();
    const auto section = m_sections.constFind(projectId);
    // Gives the display name, under which pins and mutes are stored, and nothing for an id without
    // a section.
    return section == m_sections.cend() ? std::nullopt : std::optional(section->first);
}

void SessionListPresenter::toggleProjectFlag(const QString& projectId, bool pin)
{
    // The toggle's result is dropped and no rebuild is started here; the list shows the new flag
    // at its next build.
    if (const auto name = groupName(projectId))
        (void)(pin ? m_mirror.toggleProjectPin(*name) : m_mirror.toggleProjectMute(*name));
}

void SessionListPresenter::togglePin(const QString& projectId)
{
    toggleProjectFlag(projectId, true);
}

void SessionListPresenter::toggleMute(const QString& projectId)
{
    toggleProjectFlag(projectId, false);
}

void SessionListPresenter::openOlderSessions()
{
    if (onOpenOlderSessions)
        onOpenOlderSessions();
}

void SessionListPresenter::focusSession(const QString& sessionId)
{
    // Built without the chips and searched beyond the shown rows, so a session can be focused even
    // when a filter or the row limit hides it. An unknown id does nothing.
    const SessionListRules rules(m_feed.listSources(), m_clock->now());
    for (const ConversationInfo* c : rules.knownConversations())
        if (c->sessionId == sessionId) {
            if (onFocusSession)
                onFocusSession(*c);
            return;
        }
}
