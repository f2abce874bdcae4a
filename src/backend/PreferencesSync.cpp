/*
 * Keeps the pinned and muted project sets, the character style and the sync turn count in step
 * between local defaults and the backend tables project_preferences and user_settings. Subscribing
 * starts a fetch and joins a realtime channel; answers and events go through the same setters,
 * which store the value and emit its change signal. A change made here is applied locally first
 * and sent afterwards, so it holds without a client or an account. `attach` has to come before
 * subscribing, and `leaveAccountChannels` before subscribing for another account, because the
 * joined channels are bound to the user id read at that moment.
 */
#include "backend/PreferencesSync.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/RealtimeClient.h"
#include "backend/RealtimeSubscriptions.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "services/SettingsManager.h"

#include <QJsonArray>

#include <cmath>

namespace {

using Log::boolText;

/// One settings row per account.
const BackendClient::Upsert kSettingsUpsert{.onConflict = QStringLiteral("user_id")};

void logPreference(const QString& message)
{
    Log::console(lcBackend, "SupabaseUploader", message);
}

void prefsLog(const QString& message)
{
    Log::console(lcBackend, "ProjectPrefs", message);
}

// Renders a set for the log, such as ["a", "b"]. QSet has no fixed order, so two lines for the
// same set may list the names differently.
QString setDescription(const QSet<QString>& names)
{
    QStringList quoted;
    for (const QString& name : names)
        quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

const QString kPinnedKey = QStringLiteral("pinnedProjects");
const QString kMutedKey = QStringLiteral("mutedProjects");

/// The project names kept under `key`; anything else found there is dropped.
QSet<QString> storedProjects(const QString& key)
{
    QSet<QString> names;
    for (const QVariant& name : Defaults::standard()->object(key).toList())
        if (name.typeId() == QMetaType::QString)
            names.insert(name.toString());
    return names;
}

// Sorted because QSet iterates in no fixed order: the same set is then stored as the same list.
void storeProjects(const QString& key, const QSet<QString>& names)
{
    QStringList sorted(names.begin(), names.end());
    sorted.sort();
    Defaults::standard()->set(key, sorted);
}

}  // namespace

// Loads the sets straight into the members, so no change signal is emitted for values that were
// already stored.
PreferencesSync::PreferencesSync(const AccountLink& account, SettingsManager& settings)
    : m_account(account),
      m_settings(settings),
      m_pinnedProjects(storedProjects(kPinnedKey)),
      m_mutedProjects(storedProjects(kMutedKey))
{
    // A missing or empty stored style reads as "cat"; the fallback is not written back.
    const QString storedStyle = Defaults::standard()->string(QStringLiteral("characterStyle"));
    m_characterStyle = storedStyle.isEmpty() ? QStringLiteral("cat") : storedStyle;
}

// Give both together: the subscribe methods check just the client before they join through
// `realtime`.
void PreferencesSync::attach(BackendClient* client, RealtimeSubscriptions* realtime)
{
    m_client = client;
    m_realtime = realtime;
}

// No account becomes an empty string, which the callers test for before they build a filter or a
// row.
QString PreferencesSync::accountId() const
{
    return m_account.userId().value_or(QString());
}

// Changes the value in memory and announces it, nothing more; `storeCharacterStyle` is the way
// that also survives a restart.
void PreferencesSync::setCharacterStyle(const QString& style)
{
    m_characterStyle = style;
    emit characterStyleChanged();
}

// Stored before the signal, so a listener that reads the defaults finds the new set. It emits even
// for an equal set; `setProjectSets` is what filters those out.
void PreferencesSync::setPinnedProjects(const QSet<QString>& projects)
{
    m_pinnedProjects = projects;
    storeProjects(kPinnedKey, projects);
    emit pinnedProjectsChanged();
}

void PreferencesSync::setMutedProjects(const QSet<QString>& projects)
{
    m_mutedProjects = projects;
    storeProjects(kMutedKey, projects);
    emit mutedProjectsChanged();
}

// Touches a set just when it differs, so the realtime echo of a write made here neither stores nor
// emits again. The sets change one after the other: while the pinned signal is emitted, the muted
// set still has its old content, and a project moving from muted to pinned is briefly in both.
void PreferencesSync::setProjectSets(const QSet<QString>& pinned, const QSet<QString>& muted)
{
    if (pinned != m_pinnedProjects)
        setPinnedProjects(pinned);
    if (muted != m_mutedProjects)
        setMutedProjects(muted);
}

void PreferencesSync::leaveAccountChannels()
{
    // Row keys belong to the account being left; kept, they could match a delete meant for other
    // rows. Cleared ahead of the null check, so this happens without a realtime client too.
    m_projectByRowKey.clear();
    if (!m_realtime)
        return;
    m_realtime->leave(RealtimeSubscriptions::Purpose::projectPreferences);
    m_realtime->leave(RealtimeSubscriptions::Purpose::userSettings);
}

// ── Project preferences ──────────────────────────────────────────────────────────────────────

void PreferencesSync::subscribeToProjectPreferences()
{
    if (!m_client)
        return;
    (void)fetchProjectPreferences();
    // The fetch above is not awaited: it runs up to its first wait and finishes later, while the
    // channel is joined here.
    const QString userId = accountId();
    if (userId.isEmpty()) {
        prefsLog(QStringLiteral("skipping realtime, no userId yet"));
        return;
    }
    m_realtime->join(
        RealtimeSubscriptions::Purpose::projectPreferences, QStringLiteral("public:project_preferences"),
        QStringLiteral("project_preferences"), QStringLiteral("user_id=eq.") + userId,
        [this](const RealtimeChange& change) { handleProjectPreferenceChange(change); },
        [](const QString& reason) { prefsLog(QStringLiteral("realtime subscribe failed: ") + reason); },
        [] { prefsLog(QStringLiteral("realtime subscribed")); });
}

// Replaces both sets with the account's rows, then adds the projects flagged only on this computer
// and writes those to the account. Dereferences the client unchecked, so one must be attached
// first.
QCoro::Task<> PreferencesSync::fetchProjectPreferences()
{
    const QString userId = accountId();
    if (userId.isEmpty()) {
        prefsLog(QStringLiteral("skipping fetch, no userId yet"));
        co_return;
    }
    // No more than the first eight characters of the id go into the log.
    prefsLog(QStringLiteral("fetch with userId=") + userId.left(8) + QStringLiteral("..."));
    const QPointer<PreferencesSync> alive(this);
    const BackendResponse answer = co_await m_client->select(BackendQuery(QStringLiteral("project_preferences"))
                                                                 .select(QStringLiteral("row_key,project_name,is_pinned,is_muted"))
                                                                 .eq(QStringLiteral("user_id"), userId));
    // Compares the optional itself: signed out, it holds no value and so differs from any id,
    // which drops the answer just as a switch of account does.
    if (!alive || m_account.userId() != userId)
        co_return;  // an answer for an account this computer has left
    if (const std::optional<QString> problem = answer.rowsProblem()) {
        prefsLog(QStringLiteral("fetch failed: ") + *problem);
        co_return;
    }
    QSet<QString> pinned;
    QSet<QString> muted;
    QSet<QString> named;
    // Cleared only once a usable answer is here, so a failed fetch leaves the known row keys and
    // both sets as they were.
    m_projectByRowKey.clear();
    for (const QJsonValue& value : answer.value.toArray()) {
        const QJsonValue name = value[QLatin1String("project_name")];
        if (!name.isString())
            continue;
        // Recorded whatever the flags are. A project pinned here whose row says false for both is
        // thereby known to the account and loses its pin, instead of being taken for a local one
        // and shared again.
        named.insert(name.toString());
        if (const std::optional<QString> key = RealtimeChange::rowKey(value.toObject()))
            m_projectByRowKey.insert(*key, name.toString());
        if (value[QLatin1String("is_pinned")].toBool(false))
            pinned.insert(name.toString());
        if (value[QLatin1String("is_muted")].toBool(false))
            muted.insert(name.toString());
    }
    // Flags set on this computer for projects the account has no row of yet join the account.
    const QSet<QString> localOnly = (m_pinnedProjects + m_mutedProjects) - named;
    for (const QString& name : localOnly) {
        // A project in both local sets joins as pinned only.
        const bool isPinned = m_pinnedProjects.contains(name);
        isPinned ? (void)pinned.insert(name) : (void)muted.insert(name);
    }
    // Applied before the uploads below, so the sets are up to date without waiting for the
    // network.
    setProjectSets(pinned, muted);
    prefsLog(QStringLiteral("loaded: pinned=") + setDescription(pinned) + QStringLiteral(" muted=")
             + setDescription(muted));
    // One row at a time. A failed write is logged and the loop goes on; the flag stays here, and
    // as the account still has no row for that project, the next fetch tries again.
    for (const QString& name : localOnly) {
        const std::optional<QString> error =
            co_await writeProjectRow(userId, name, pinned.contains(name), muted.contains(name));
        if (!alive)
            co_return;
        if (error)
            prefsLog(QStringLiteral("could not share ") + name + QStringLiteral(": ") + *error);
    }
}

// Returns the error text, or nothing on success. The strings are taken by value because they must
// outlive the caller's statement while the coroutine waits, and no member is used after the wait,
// so it needs no check that the object still exists.
QCoro::Task<std::optional<QString>> PreferencesSync::writeProjectRow(QString userId, QString projectName, bool pinned,
                                                                     bool muted)
{
    const QJsonObject payload{{"user_id", userId},
                              {"project_name", projectName},
                              {"is_pinned", boolText(pinned)},
                              {"is_muted", boolText(muted)}};
    // Rows are matched on account and project together, so a second write for the same project
    // updates its row.
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,project_name")};
    const BackendResponse answer = co_await m_client->upsert(QStringLiteral("project_preferences"), payload, options);
    co_return answer.error ? std::optional(answer.error->description()) : std::nullopt;
}

// Applies one row's change to the current sets, leaving other projects alone.
void PreferencesSync::handleProjectPreferenceChange(const RealtimeChange& change)
{
    prefsLog(QStringLiteral("realtime event received"));
    const QString userId = accountId();
    if (change.type == RealtimeChange::Type::remove) {
        // Every account's deletes arrive here, whatever the channel's filter, with an opaque key
        // alone: only a key read with one of this account's rows names a project.
        const std::optional<QString> key = RealtimeChange::rowKey(change.oldRecord);
        if (!key || !m_projectByRowKey.contains(*key))
            return;
        // Taken out of the map, so a repeated delete for the same key finds nothing and is
        // ignored.
        const QString name = m_projectByRowKey.take(*key);
        QSet<QString> pinned = m_pinnedProjects;
        QSet<QString> muted = m_mutedProjects;
        pinned.remove(name);
        muted.remove(name);
        setProjectSets(pinned, muted);
        return;
    }
    const QJsonValue name = change.record.value(QLatin1String("project_name"));
    // Anything but a definite match of the owner is dropped, including a record whose owner cannot
    // be determined.
    if (!name.isString() || RealtimeChange::keyIs(change.record, QLatin1String("user_id"), userId) != true)
        return;
    // Rows created after the fetch are remembered here, otherwise their later deletes could not be
    // traced to a project.
    if (const std::optional<QString> key = RealtimeChange::rowKey(change.record))
        m_projectByRowKey.insert(*key, name.toString());
    const bool isPinned = change.record.value(QLatin1String("is_pinned")).toBool(false);
    const bool isMuted = change.record.value(QLatin1String("is_muted")).toBool(false);
    if (change.type == RealtimeChange::Type::update)
        prefsLog(QStringLiteral("update: ") + name.toString() + QStringLiteral(" pinned=") + boolText(isPinned)
                 + QStringLiteral(" muted=") + boolText(isMuted));
    // The record carries the full state of its project, so a false flag removes the name:
    // pinned=false, muted=true takes it out of the pinned set and puts it into the muted one.
    QSet<QString> pinned = m_pinnedProjects;
    QSet<QString> muted = m_mutedProjects;
    isPinned ? (void)pinned.insert(name.toString()) : (void)pinned.remove(name.toString());
    isMuted ? (void)muted.insert(name.toString()) : (void)muted.remove(name.toString());
    setProjectSets(pinned, muted);
}

// Flips the pin (`pin` true) or the mute of a project, shows the result at once and takes it back
// if the backend refuses. Turning one flag on turns the other off: pinning a muted project adds it
// to the pinned set and removes it from the muted one.
QCoro::Task<> PreferencesSync::toggleProjectFlag(QString projectName, bool pin)
{
    // Copies from before the change; the rollback after a failed write needs them.
    const QSet<QString> pinnedBefore = m_pinnedProjects;
    const QSet<QString> mutedBefore = m_mutedProjects;
    const bool wasOn = (pin ? pinnedBefore : mutedBefore).contains(projectName);
    QSet<QString> primary = pin ? pinnedBefore : mutedBefore;
    QSet<QString> other = pin ? mutedBefore : pinnedBefore;
    if (wasOn) {
        primary.remove(projectName);
    } else {
        primary.insert(projectName);
        other.remove(projectName);
    }
    setProjectSets(pin ? primary : other, pin ? other : primary);
    const QString userId = accountId();
    if (!m_client || userId.isEmpty())
        co_return;  // kept here; shared when an account's rows are next read

    const QPointer<PreferencesSync> alive(this);
    // Turning on writes the chosen flag as true and the other as false; turning off writes both as
    // false. The row is kept rather than deleted, so a later fetch still counts the project as
    // known to the account.
    const std::optional<QString> error =
        co_await writeProjectRow(userId, projectName, pin && !wasOn, !pin && !wasOn);
    if (!alive || !error)
        co_return;
    logPreference((pin ? QStringLiteral("Failed to toggle project pin: ") : QStringLiteral("Failed to toggle project mute: "))
                  + *error);
    // Both sets go back to what they were for this project: unpinning a failed pin alone would
    // also lose the mute it replaced.
    QSet<QString> pinned = m_pinnedProjects;
    QSet<QString> muted = m_mutedProjects;
    // Starts from the sets as they are now, not from the old copies, so changes to other projects
    // that arrived during the wait survive.
    pinnedBefore.contains(projectName) ? (void)pinned.insert(projectName) : (void)pinned.remove(projectName);
    mutedBefore.contains(projectName) ? (void)muted.insert(projectName) : (void)muted.remove(projectName);
    setProjectSets(pinned, muted);
}

// ── User settings ────────────────────────────────────────────────────────────────────────────

void PreferencesSync::subscribeToUserSettings()
{
    if (!m_client)
        return;
    (void)fetchUserSettings();
    const QString userId = accountId();
    if (userId.isEmpty())
        return;
    // Joined without a filter, so the handler is given the user id and checks the owner of each
    // record itself.
    m_realtime->join(
        RealtimeSubscriptions::Purpose::userSettings, QStringLiteral("public:user_settings"),
        QStringLiteral("user_settings"), {},
        [this, userId](const RealtimeChange& change) { handleUserSettingsChange(userId, change); },
        [](const QString& reason) { logPreference(QStringLiteral("user_settings realtime subscribe failed: ") + reason); },
        {});
}

// Needs an attached client, like the project fetch.
QCoro::Task<> PreferencesSync::fetchUserSettings()
{
    const QString userId = accountId();
    if (userId.isEmpty())
        co_return;
    const QPointer<PreferencesSync> alive(this);
    const BackendResponse answer = co_await m_client->select(BackendQuery(QStringLiteral("user_settings"))
                                                                 .select(QStringLiteral("character_style,sync_turns"))
                                                                 .eq(QStringLiteral("user_id"), userId));
    if (!alive || m_account.userId() != userId)
        co_return;
    if (const std::optional<QString> problem = answer.rowsProblem()) {
        logPreference(QStringLiteral("Failed to fetch user settings: ") + *problem);
        co_return;
    }
    const QJsonArray rows = answer.value.toArray();
    // An account without a settings row leaves the local style and turn count as they are.
    if (rows.isEmpty())
        co_return;
    const QJsonValue style = rows.first()[QLatin1String("character_style")];
    if (style.isString())
        storeCharacterStyle(style.toString());
    const QJsonValue turns = rows.first()[QLatin1String("sync_turns")];
    if (turns.isDouble())
        applyRemoteSyncTurns(turns.toInteger());
}

// `userId` is the account at the time of joining. A deleted row is ignored, which keeps the
// current values.
void PreferencesSync::handleUserSettingsChange(const QString& userId, const RealtimeChange& change)
{
    if (change.type == RealtimeChange::Type::remove)
        return;
    const QJsonValue owner = change.record.value(QLatin1String("user_id"));
    if (!owner.isString() || owner.toString() != userId)
        return;
    const QJsonValue style = change.record.value(QLatin1String("character_style"));
    if (style.isString())
        storeCharacterStyle(style.toString());
    // The bound also keeps the conversion to an integer defined. What passes is cut towards zero
    // and then clamped: 12.7 becomes 12, and -3 ends as 1.
    const QJsonValue turns = change.record.value(QLatin1String("sync_turns"));
    // A number outside any turn count (or not finite) cannot come from the integer column.
    if (turns.isDouble() && std::isfinite(turns.toDouble()) && std::abs(turns.toDouble()) < 1e9)
        applyRemoteSyncTurns(static_cast<qint64>(std::trunc(turns.toDouble())));
}

// Used for a style chosen here and for one from the backend; it sends nothing itself, so a
// received style is not written back from here.
void PreferencesSync::storeCharacterStyle(const QString& style)
{
    setCharacterStyle(style);
    Defaults::standard()->set(QStringLiteral("characterStyle"), style);
}

void PreferencesSync::applyRemoteSyncTurns(qint64 turns)
{
    // Clamped while still 64 bits wide, so the narrowing cannot overflow: 0 becomes 1 and 50
    // becomes 30.
    const int clamped = static_cast<int>(std::clamp<qint64>(turns, 1, 30));
    if (clamped == m_settings.syncTurns())
        return;
    // Suppressed, the change is not announced, so it does not travel back to the backend.
    m_settings.setSuppressRemoteSyncTurns(true);
    m_settings.setSyncTurns(clamped);
    // Lifted right after the one assignment; left on, later changes made on this computer would
    // stay unannounced too.
    m_settings.setSuppressRemoteSyncTurns(false);
}

// Kept locally before the write, so the style holds without an account. A failed write is logged
// and, unlike a project toggle, not rolled back.
QCoro::Task<> PreferencesSync::syncCharacterStyle(QString style)
{
    storeCharacterStyle(style);
    co_await writeUserSetting(QStringLiteral("character_style"), style, QStringLiteral("Failed to sync character style: "));
}

// Sends the value as given, with no clamping and no local store.
QCoro::Task<> PreferencesSync::syncSyncTurns(int turns)
{
    co_await writeUserSetting(QStringLiteral("sync_turns"), turns, QStringLiteral("Failed to sync sync_turns: "));
}

// Writes a single column of the account's settings row, and does nothing without a client or an
// account. After the wait it uses just its own parameters and the answer, so it may finish after
// this object is gone.
QCoro::Task<> PreferencesSync::writeUserSetting(QString column, QJsonValue value, QString failure)
{
    const QString userId = accountId();
    if (!m_client || userId.isEmpty())
        co_return;
    const QJsonObject row{{QStringLiteral("user_id"), userId}, {column, value}};
    const BackendResponse answer = co_await m_client->upsert(QStringLiteral("user_settings"), row, kSettingsUpsert);
    if (answer.error)
        logPreference(failure + answer.error->description());
}
