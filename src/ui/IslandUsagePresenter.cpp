/*
 * Turns the disk facts, the usage snapshot and the plan cache into the variant maps that QML reads
 * through the two list properties. Both getters rebuild their list from the current sources on
 * each call, and `changed` tells the bindings to ask again. Only the disk facts are kept here: a
 * pool thread reads them and the main queue stores them, so the getters never wait for a file.
 * Until the first read arrives they hold their defaults, with no rate limits, no auth file and an
 * empty Codex label.
 */
#include "ui/IslandUsagePresenter.h"

#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "session/DisplayState.h"
#include "session/SessionStore.h"
#include "ui/UsageFormat.h"
#include "usage/ClaudePlanCache.h"
#include "usage/UsageDataProvider.h"
#include "usage/UsageJson.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>

namespace {

QString codexAuthPath()
{
    return Paths::home(QStringLiteral(".codex/auth.json"));
}

QString percentText(int percent)
{
    return QString::number(percent) + u'%';
}

}  // namespace

IslandUsagePresenter::IslandUsagePresenter(const SessionStore& store, const DisplayState& display,
                                           UsageDataProvider& usage, ClaudePlanCache& plans, ReadDiskFacts read,
                                           QObject* parent)
    : QObject(parent),
      m_store(store),
      m_usage(usage),
      m_plans(plans),
      m_read(std::move(read))
{
    // Settled before the first reload below, because calling an empty function on the pool thread
    // would throw std::bad_function_call.
    VB_ASSERT(m_read, m_read = &readDiskFacts);
    connect(&m_store, &SessionStore::publishedChanged, this, &IslandUsagePresenter::changed);
    connect(&display, &DisplayState::modeChanged, this, &IslandUsagePresenter::reload);
    connect(&m_plans, &ClaudePlanCache::planChanged, this, &IslandUsagePresenter::changed);
    // One usage change has two effects: `changed` shows the new snapshot at once, and reload emits
    // `changed` again when fresh disk facts are in.
    connect(&m_usage, &UsageDataProvider::usageByAgentChanged, this, &IslandUsagePresenter::changed);
    connect(&m_usage, &UsageDataProvider::usageByAgentChanged, this, &IslandUsagePresenter::reload);
    reload();
}

void IslandUsagePresenter::reload()
{
    // The task takes its own copy of the reader and a guarded pointer, so the pool thread touches
    // no member of a presenter that may be gone by then.
    QThreadPool::globalInstance()->start([read = m_read, self = QPointer(this)] {
        // The capture `facts = read()` is evaluated here on the pool thread, before the post; only
        // the lambda's body runs on the main thread.
        MainQueue::post([self, facts = read()] {
            // Tested on the main thread, where the presenter lives, so it cannot be destroyed
            // between this test and the lines below.
            if (!self)
                return;
            self->m_facts = facts;
            emit self->changed();
        });
    });
}

IslandUsagePresenter::DiskFacts IslandUsagePresenter::readDiskFacts()
{
    DiskFacts facts;
    facts.rateLimits = ConversationReader::readRateLimits();
    const QString auth = codexAuthPath();
    // Kept apart from the contents: a file that exists but says nothing usable still makes Codex
    // present, with the label "connected".
    facts.codexAuthFileExists = QFileInfo::exists(auth);
    facts.codexAuthLabel = codexAuthLabel(OwnedFile::readRegular(auth, kConfigFileBytes));
    return facts;
}

QString IslandUsagePresenter::codexAuthLabel(const std::optional<QByteArray>& authFile)
{
    // Broken JSON, a root that is not an object and a missing key all end as a value that is not a
    // string, so they need no handling of their own.
    const QJsonValue mode = authFile ? QJsonDocument::fromJson(*authFile).object().value(QLatin1String("auth_mode"))
                                     : QJsonValue();
    if (!mode.isString())
        return QStringLiteral("connected");
    // Only the exact lower-case value is translated; another string is shown as it stands, an
    // empty one included.
    return mode.toString() == QLatin1String("chatgpt") ? QStringLiteral("Plus") : mode.toString();
}

QString IslandUsagePresenter::resetShortText(int seconds)
{
    if (seconds < 1)
        return QStringLiteral("now");
    // Hours are not folded into days here: 5400 gives "1h30m" and 90000 gives "25h0m". From 1 to
    // 59 seconds the last line gives "0m".
    if (seconds >= 3600)
        return QStringLiteral("%1h%2m").arg(seconds / 3600).arg(seconds / 60 % 60);
    return QString::number(seconds / 60) + u'm';
}

QString IslandUsagePresenter::resetLabelText(int seconds)
{
    // From one day on the minutes are dropped: 90000 is one day with 3600 seconds left, so "1d1h".
    // Zero falls through to "0m", where the short text says "now".
    const int days = seconds / 86400;
    if (days >= 1)
        return QStringLiteral("%1d%2h").arg(days).arg((seconds - days * 86400) / 3600);
    if (seconds / 3600 >= 1)
        return QStringLiteral("%1h%2m").arg(seconds / 3600).arg(seconds / 60 % 60);
    return QString::number(seconds / 60) + u'm';
}

QString IslandUsagePresenter::itemTone(int percent)
{
    return percent < 1 ? QStringLiteral("dim") : UsageFormat::usageLevelColor(percent);
}

// The result points into the provider's own container, so use it at once and do not keep it across
// a usage change. It is null for an agent without an entry.
const AgentUsage* IslandUsagePresenter::snapshot(const QString& agent) const
{
    const auto found = m_usage.usageByAgent().constFind(agent);
    return found == m_usage.usageByAgent().cend() ? nullptr : &*found;
}

// The local cache wins as a whole, zeros included.
IslandUsagePresenter::Window IslandUsagePresenter::claudeWindow(bool weekly) const
{
    if (const auto& limits = m_facts.rateLimits)
        return weekly ? Window{limits->sevenDayPct, limits->sevenDayResetIn}
                      : Window{limits->fiveHourPct, limits->fiveHourResetIn};
    // Reached only when the disk gave no rate limits at all. Without a snapshot either, the
    // default window shows as "0%", with "now" in the items and "0m" in the sections.
    if (const AgentUsage* usage = snapshot(QStringLiteral("claude")))
        return weekly ? Window{usage->weeklyPct, usage->weeklyResetIn} : Window{usage->sessionPct, usage->sessionResetIn};
    return {};
}

IslandUsagePresenter::Window IslandUsagePresenter::codexWindow(bool weekly) const
{
    if (const AgentUsage* usage = snapshot(QStringLiteral("codex")))
        return weekly ? Window{usage->weeklyPct, usage->weeklyResetIn} : Window{usage->sessionPct, usage->sessionResetIn};
    return {};
}

bool IslandUsagePresenter::isCodexPresent() const
{
    // Either sign is enough: the auth file at the last disk read, or one published Codex
    // conversation. A Codex usage snapshot alone does not count.
    const auto& conversations = m_store.published();
    return m_facts.codexAuthFileExists ||
           std::any_of(conversations.begin(), conversations.end(), [](const auto& c) {
               return c.agentType == ConversationReader::AgentType::codex;
           });
}

std::optional<QString> IslandUsagePresenter::claudePlan() const
{
    const AgentUsage* usage = snapshot(QStringLiteral("claude"));
    // An empty plan name counts as none and leaves the answer to the plan cache.
    if (usage && usage->planName && !usage->planName->isEmpty())
        return usage->planName;
    return m_plans.plan();
}

QString IslandUsagePresenter::codexPlan() const
{
    const AgentUsage* usage = snapshot(QStringLiteral("codex"));
    return usage && usage->planName ? *usage->planName : m_facts.codexAuthLabel;
}

QVariantList IslandUsagePresenter::items() const
{
    auto item = [](const QString& agent, const Window& window) {
        return QVariantMap{{QStringLiteral("agent"), agent},
                           {QStringLiteral("logo"), agent.toLower()},
                           {QStringLiteral("pctText"), percentText(window.pct)},
                           {QStringLiteral("tone"), itemTone(window.pct)},
                           {QStringLiteral("reset"), resetShortText(window.resetIn)}};
    };
    // Claude is listed even without data; `false` picks the five-hour window, the only one the
    // items show.
    QVariantList list{item(QStringLiteral("Claude"), claudeWindow(false))};
    if (isCodexPresent())
        list << item(QStringLiteral("Codex"), codexWindow(false));
    return list;
}

QVariantList IslandUsagePresenter::sections() const
{
    auto row = [](const QString& label, const Window& window) {
        // The tone skips itemTone, so a window at 0 % is not "dim" here. Only the fill is clamped:
        // 130 % fills the bar to 1.0 while the text still reads "130%".
        return QVariantMap{{QStringLiteral("label"), label},
                           {QStringLiteral("pctText"), percentText(window.pct)},
                           {QStringLiteral("tone"), UsageFormat::usageLevelColor(window.pct)},
                           {QStringLiteral("fill"), std::clamp(window.pct, 0, 100) / 100.0},
                           {QStringLiteral("reset"), resetLabelText(window.resetIn)}};
    };
    auto section = [&](const QString& name, const std::optional<QString>& plan, bool codex) {
        QVariantMap map{{QStringLiteral("name"), name},
                        {QStringLiteral("logo"), name.toLower()},
                        {QStringLiteral("windows"),
                         QVariantList{row(QStringLiteral("5h"), codex ? codexWindow(false) : claudeWindow(false)),
                                      row(QStringLiteral("7d"), codex ? codexWindow(true) : claudeWindow(true))}}};
        if (plan)
            map.insert(QStringLiteral("plan"), *plan);
        return map;
    };
    QVariantList list{section(QStringLiteral("Claude"), claudePlan(), false)};
    // codexPlan returns a plain string, so this section carries a "plan" entry even when the label
    // is empty.
    if (isCodexPresent())
        list << section(QStringLiteral("Codex"), codexPlan(), true);
    return list;
}
