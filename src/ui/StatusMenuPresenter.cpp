/*
 * Turns usage figures, the running agent count and the island's visibility into strings, flags and
 * card rows that a QML panel can bind to. Signals from the menu model, the island and the usage
 * provider all lead to update, which merges the two usage sources, rewrites the card rows if the
 * merged list differs, and then emits `changed` so that the bindings read their getters again.
 * Requests from the panel go the other way, to the models or to callbacks handed over at
 * construction, which may be empty.
 */
#include "ui/StatusMenuPresenter.h"

#include "session/DisplayState.h"
#include "ui/KeyedListModel.h"
#include "ui/StatusMenuViewModel.h"
#include "ui/UpdaterController.h"
#include "ui/UsageFormat.h"
#include "usage/UsageDataProvider.h"

#include <QCoreApplication>
#include <QVariantList>

#include <algorithm>

using namespace UsageFormat;

namespace {

// Lower case, because agent names are lowered before they are compared with these keys. The list
// decides both whose provider values override the menu's and who gets a logo.
const QStringList kIslandUsageAgents{QStringLiteral("claude"), QStringLiteral("codex")};
const QStringList kFixedOrder{QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("gemini")};

// The part shared by usage windows and model tiers. The number is passed on as it comes, without
// clamping, next to its text: 42 gives "42%".
QVariantMap percentEntry(qint64 percent)
{
    return {{QStringLiteral("pct"), percent},
            {QStringLiteral("pctText"), QString(QString::number(percent) + u'%')},
            {QStringLiteral("level"), usageLevelColor(percent)}};
}

QVariantMap usageWindow(const QString& label, const QString& name, qint64 percent, qint64 resetIn)
{
    QVariantMap window = percentEntry(percent);
    window.insert(QStringLiteral("label"), label);
    window.insert(QStringLiteral("name"), name);
    window.insert(QStringLiteral("reset"), QString(QStringLiteral("in ") + formatResetIn(resetIn)));
    return window;
}

QVariantList tierRows(const QList<ModelTierUsage>& tiers)
{
    QVariantList rows;
    for (const ModelTierUsage& tier : tiers) {
        QVariantMap row = percentEntry(tier.usedPct);
        // The tier's name serves as both its identity and its label.
        row.insert(QStringLiteral("id"), tier.name);
        row.insert(QStringLiteral("name"), tier.name);
        rows.append(row);
    }
    return rows;
}

// Without a colour the entry is still present, as an empty string; the cost columns use this.
QVariantMap column(const QString& label, const QString& value, const QString& color = {})
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("color"), color}};
}

// Token columns when any count is known, with today's cost beside them; otherwise the costs alone.
std::pair<QVariantList, QVariantList> tokenAndCostColumns(const AgentUsage& usage)
{
    QVariantList tokens;
    QVariantList costs;
    // One count above zero is enough to show all three columns, so a zero may appear among them.
    // Three zeros count as no token data.
    const bool hasTokens = usage.inputTokens > 0 || usage.outputTokens > 0 || usage.cacheTokens > 0;
    if (hasTokens) {
        tokens << column(QStringLiteral("In"), formatTokenCount(usage.inputTokens), QStringLiteral("blue"))
               << column(QStringLiteral("Out"), formatTokenCount(usage.outputTokens), QStringLiteral("green"))
               << column(QStringLiteral("Cache"), formatTokenCount(usage.cacheTokens), QStringLiteral("orange"));
    }
    if (usage.estimatedCostToday)
        costs << column(QStringLiteral("Est today"), formatCost(*usage.estimatedCostToday));
    // The 30-day cost gives way to tokens: with both costs known, an agent with tokens shows only
    // today's, and one without shows both.
    if (!hasTokens && usage.estimatedCost30d)
        costs << column(QStringLiteral("30d"), formatCost(*usage.estimatedCost30d));
    return {tokens, costs};
}

QString logoOf(const QString& agentName)
{
    // "Claude" gives "claude"; an agent outside the list gives an empty string.
    const QString key = agentName.toLower();
    return kIslandUsageAgents.contains(key) ? key : QString();
}

}  // namespace

// The menu and the island are kept by reference and must outlive the presenter. The updater is
// read here once and not kept, so its two flags stay fixed, in line with their CONSTANT
// properties.
StatusMenuPresenter::StatusMenuPresenter(StatusMenuViewModel& menu, const DisplayState& island, Actions actions,
                                         bool backendConfigured, const UpdaterController& updater, QObject* parent)
    : QObject(parent),
      m_menu(menu),
      m_island(island),
      m_actions(std::move(actions)),
      m_backendConfigured(backendConfigured),
      m_showsUpdateRow(updater.hasUpdateChannel()),
      m_canCheckForUpdates(updater.canCheckForUpdates()),
      m_usageCards(new KeyedListModel(this))
{
    connect(&menu, &StatusMenuViewModel::changed, this, &StatusMenuPresenter::update);
    connect(&island, &DisplayState::windowVisibleChanged, this, &StatusMenuPresenter::update);
    connect(&menu.usageProvider(), &UsageDataProvider::usageByAgentChanged, this, &StatusMenuPresenter::update);
    // Fills the cards from what the models already hold, without waiting for a first signal.
    update();
}

bool StatusMenuPresenter::isFirstLoad() const
{
    // Loading with nothing loaded before. showsRefreshingPill tests the opposite case, a load over
    // earlier data, so the two pills exclude each other.
    return m_menu.isLoadingUsage() && !m_menu.hasLoadedUsage();
}

QString StatusMenuPresenter::subtitle() const
{
    return isFirstLoad() ? QStringLiteral("Loading local usage data...") : QStringLiteral("Local agent monitor");
}

QString StatusMenuPresenter::statusPillTitle() const
{
    const int running = m_menu.runningAgentCount();
    return running < 1 ? QStringLiteral("Idle") : QString::number(running) + QStringLiteral(" active");
}

bool StatusMenuPresenter::statusPillNeutral() const
{
    return m_menu.runningAgentCount() == 0;
}

bool StatusMenuPresenter::showsRefreshingPill() const
{
    return m_menu.isLoadingUsage() && m_menu.hasLoadedUsage();
}

QString StatusMenuPresenter::usageState() const
{
    // Existing cards win over a running load, so a refresh does not swap them for the skeleton.
    if (m_usageCards->rowCount() > 0)
        return QStringLiteral("cards");
    return isFirstLoad() ? QStringLiteral("skeleton") : QStringLiteral("empty");
}

bool StatusMenuPresenter::islandVisible() const
{
    return m_island.isWindowVisible();
}

QMap<QString, AgentUsage> StatusMenuPresenter::islandUsage() const
{
    QMap<QString, AgentUsage> usage;
    const auto& published = m_menu.usageProvider().usageByAgent();
    // An agent the provider has not published is left out rather than added empty, so
    // displayedAgentUsage keeps the menu's figures for it.
    for (const QString& agent : kIslandUsageAgents)
        if (const auto it = published.constFind(agent); it != published.constEnd())
            usage.insert(agent, *it);
    return usage;
}

QList<AgentUsage> StatusMenuPresenter::displayedAgentUsage(const QList<AgentUsage>& menuUsage,
                                                           const QMap<QString, AgentUsage>& islandUsage)
{
    // Keyed by lower-case name, so "Claude" from the menu and "claude" from the island share one
    // entry. If two menu entries differ only in case, the later one wins.
    QMap<QString, AgentUsage> byKey;
    for (const AgentUsage& usage : menuUsage)
        byKey.insert(usage.agent.toLower(), usage);
    // Must run after the menu's entries so that these replace them. An agent that only the island
    // knows gains a card here.
    for (const QString& agent : kIslandUsageAgents)
        if (const auto it = islandUsage.constFind(agent); it != islandUsage.constEnd())
            byKey.insert(agent, *it);

    QList<AgentUsage> result;
    // take() removes what it returns, leaving only the other agents in the map. From the menu's
    // aider, gemini and claude plus the island's codex, the result is claude, codex, gemini,
    // aider.
    for (const QString& key : kFixedOrder)
        if (byKey.contains(key))
            result.append(byKey.take(key));
    QList<AgentUsage> others = byKey.values();
    // Compares the names as written, not the lowered keys, so upper case sorts before lower case:
    // "Beta" comes before "alpha".
    std::stable_sort(others.begin(), others.end(),
                     [](const AgentUsage& a, const AgentUsage& b) { return a.agent < b.agent; });
    return result + others;
}

// Every key is present on every card: a missing plan becomes an empty string, and absent tiers,
// tokens or costs become empty lists, so the panel can test for emptiness alone.
QVariantMap StatusMenuPresenter::usageCard(const AgentUsage& usage)
{
    const auto [tokens, costs] = tokenAndCostColumns(usage);
    return {{QStringLiteral("id"), usage.agent},
            {QStringLiteral("title"), capitalized(usage.agent)},
            {QStringLiteral("logo"), logoOf(usage.agent)},
            {QStringLiteral("plan"), usage.planName.value_or(QString())},
            {QStringLiteral("session"),
             usageWindow(QStringLiteral("5h"), QStringLiteral("Session"), usage.sessionPct, usage.sessionResetIn)},
            {QStringLiteral("weekly"),
             usageWindow(QStringLiteral("7d"), QStringLiteral("Weekly"), usage.weeklyPct, usage.weeklyResetIn)},
            {QStringLiteral("tiers"), tierRows(usage.modelTiers)},
            {QStringLiteral("tokenColumns"), tokens},
            {QStringLiteral("costColumns"), costs}};
}

void StatusMenuPresenter::update()
{
    // Most calls come from session changes, which leave the usage as it was.
    QList<AgentUsage> usage = displayedAgentUsage(m_menu.agentUsage(), islandUsage());
    if (usage != m_cardUsage) {
        QList<QVariantMap> cards;
        for (const AgentUsage& agent : usage)
            cards.append(usageCard(agent));
        // Set before `changed` is emitted, because usageState counts these rows when the bindings
        // read it again.
        m_usageCards->setRows(cards);
        // Moved only after the loop above has read the list; from here on it is what the next call
        // compares against.
        m_cardUsage = std::move(usage);
    }
    // Emitted even when the cards stay the same, since the running count, the loading state or the
    // island's visibility may have changed.
    emit changed();
}

void StatusMenuPresenter::setHooksReachable(bool reachable)
{
    if (reachable == m_hooksReachable)
        return;
    m_hooksReachable = reachable;
    emit changed();
}

void StatusMenuPresenter::refreshOnAppear()
{
    // Two sources feed the cards, so both are refreshed. The second call's result is dropped: new
    // provider values arrive through usageByAgentChanged, which runs update.
    m_menu.loadUsage();
    // The island's Claude and Codex values come from the provider; the shared snapshot makes
    // this second read free while the menu's own load is fresh.
    (void)m_menu.usageProvider().refreshUsage();
}

void StatusMenuPresenter::toggleIsland()
{
    // Without this callback showsIslandRow is false, and a call does nothing.
    if (m_actions.toggleIsland)
        m_actions.toggleIsland();
}

void StatusMenuPresenter::openPairing()
{
    // A dedicated pairing callback comes first, then the settings window on its pairing tab; with
    // neither, nothing happens.
    if (m_actions.openPairing)
        m_actions.openPairing();
    else if (m_actions.showSettings)
        m_actions.showSettings(SettingsTab::pairing);
}

void StatusMenuPresenter::openSettings()
{
    if (m_actions.showSettings)
        m_actions.showSettings(SettingsTab::general);
}

void StatusMenuPresenter::quit()
{
    // The callback takes the place of the application's quit, which is not called after it, so a
    // callback given here has to end the application itself.
    if (m_actions.quit)
        m_actions.quit();
    else
        QCoreApplication::quit();
}
