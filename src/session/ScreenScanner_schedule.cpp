// The interactive terminal-UI scan: whether a pass is due, which sessions it captures, and
// forgetting the states of sessions that are gone.
#include "session/ScreenScanner.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"
#include "session/SessionStore.h"
#include "shared/SessionIds.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

// Negative when the first time lies after the second, which makes activity dated slightly in the
// future count as recent.
double secondsSince(const QDateTime& then, const QDateTime& now)
{
    return then.msecsTo(now) / 1000.0;
}

bool isRecent(const QDateTime& activity, const QDateTime& now)
{
    return secondsSince(activity, now) <= ScreenScanner::recentActivityWindow;
}

bool isRecent(const ConversationInfo& conversation, const QDateTime& now)
{
    return isRecent(ScreenMatching::latestActivityDate(conversation), now);
}

// Leading blanks are ignored, so "  /model" counts. A session without a user message is treated as
// having an empty one and does not.
bool isSlashCommandSession(const ConversationInfo& conversation)
{
    return conversation.lastUserMessage.value_or(QString()).trimmed().startsWith(u'/');
}

bool hasLiveState(const ConversationInfo& conversation)
{
    using ConversationReader::SessionState;
    return conversation.state == SessionState::active || conversation.state == SessionState::compacting
        || conversation.state == SessionState::permission;
}

// A session with a stored signature qualifies whatever its age or state, so a screen reported
// earlier is looked at again and its change can be sent. Others need a live state, a slash command
// and recent activity together.
bool isPrimaryCandidate(const ConversationInfo& conversation, const QDateTime& now, const QSet<QString>& signedIds)
{
    return signedIds.contains(conversation.sessionId)
        || (hasLiveState(conversation) && isSlashCommandSession(conversation) && isRecent(conversation, now));
}

// Drops the live-state condition, so a recent slash command still counts in a session that is not
// active, compacting or waiting for permission.
bool isSecondaryCandidate(const ConversationInfo& conversation, const QDateTime& now, const QSet<QString>& signedIds)
{
    return signedIds.contains(conversation.sessionId) || (isSlashCommandSession(conversation) && isRecent(conversation, now));
}

QList<ConversationInfo> newestFirstWhere(const QList<ConversationInfo>& conversations,
                                         const std::function<bool(const ConversationInfo&)>& keep)
{
    // The matches are copied, so sorting leaves the store's published list in its own order.
    QList<ConversationInfo> result;
    std::copy_if(conversations.begin(), conversations.end(), std::back_inserter(result), keep);
    ScreenMatching::sortConversationsByLatestActivity(result);
    return result;
}

}  // namespace

// Decides on the main thread whether a pass is due and what it covers, captures in the background,
// and returns to the main thread through applyTuiScanResults, which opens the gate for the next
// pass.
void ScreenScanner::scanInteractiveTuiScreens()
{
    VB_ASSERT_MAIN_THREAD();
    if (m_tuiScanInFlight || !m_links.hasUploader())
        return;
    const QDateTime now = m_clock->now();
    const QList<ConversationInfo>& conversations = m_store.published();
    // An entry with an empty signature does not make a scan worthwhile here, though its session
    // still counts as signed in chooseTargets.
    const bool hasState = std::any_of(m_lastSignatures.begin(), m_lastSignatures.end(),
                                      [](const QString& signature) { return !signature.isEmpty(); });
    const bool hasSlash = std::any_of(conversations.begin(), conversations.end(), [&](const ConversationInfo& c) {
        return isSlashCommandSession(c) && isRecent(c, now);
    });
    const bool codexActive = std::any_of(conversations.begin(), conversations.end(), [&](const ConversationInfo& c) {
        return c.agentType == AgentType::codex && hasLiveState(c) && isRecent(c, now);
    });
    const bool worthScanning = codexActive || hasState || hasSlash;
    // Live Codex work decides the interval first, even when slash commands or stored states are
    // present as well.
    const double interval = codexActive ? liveCodexPassInterval
                                        : (worthScanning ? worthScanningPassInterval : idlePassInterval);
    // Before the first finished pass there is no poll time, so that pass is not held back.
    if (m_lastTuiPollAt && secondsSince(*m_lastTuiPollAt, now) < interval)
        return;

    // Asked after the interval test because a yes may stamp the sweep time; asked earlier, a call
    // that then returned would use up the sweep without scanning.
    const bool sweep = shouldSweepTerminals(worthScanning, codexActive, now);
    QSet<QString> uploaderIds;
    const QList<TuiScanTarget> targets = chooseTargets(now, worthScanning, uploaderIds);
    // Leaves before the in-flight flag is set, since no result would come back to clear it. The
    // poll time stays as it was.
    if (targets.isEmpty() && !sweep)
        return;
    // Needs the ids that chooseTargets has just gathered; without them, signed sessions known
    // through the uploader alone would be forgotten.
    forgetStaleTuiStates(uploaderIds);

    const QDateTime scanTime = m_clock->now();
    m_tuiScanInFlight = true;
    // What the background work needs is captured by value, including the function that posts back,
    // so it does not reach into the scanner from another thread.
    m_dispatch.runInBackground([post = m_dispatch.postToMain, weak = std::weak_ptr(m_self), scanTime, targets, sweep,
                                hasUploader = m_links.hasUploader(), probes = m_probes] {
        // The capture runs while this inner lambda is being built, thus still on the background
        // thread. The main thread receives the finished outcome and applies it if the scanner
        // still exists.
        post([weak, outcome = captureInteractiveTuiScreens(scanTime, targets, sweep, hasUploader, probes)] {
            if (const auto self = weak.lock())
                (*self)->applyTuiScanResults(outcome);
        });
    });
}

// Live Codex work sweeps on every due pass and leaves the sweep time alone. Otherwise a sweep
// needs a reason to scan and a full sweepInterval since the last stamped one.
bool ScreenScanner::shouldSweepTerminals(bool worthScanning, bool codexActive, const QDateTime& now)
{
    if (!worthScanning)
        return false;
    if (codexActive)
        return true;
    if (m_lastSweepAt && secondsSince(*m_lastSweepAt, now) < sweepInterval)
        return false;
    m_lastSweepAt = now;
    return true;
}

// Lists published sessions first and then the uploader's, one target per session id. Also fills
// uploaderIds, which forgetStaleTuiStates needs to know which sessions still exist.
QList<TuiScanTarget> ScreenScanner::chooseTargets(const QDateTime& now, bool worthScanning, QSet<QString>& uploaderIds)
{
    const QList<ConversationInfo>& conversations = m_store.published();
    // Taken once from the keys, so entries with an empty signature are included.
    const QSet<QString> signedIds(m_lastSignatures.keyBegin(), m_lastSignatures.keyEnd());
    const QList<ConversationInfo> primary =
        newestFirstWhere(conversations, [&](const ConversationInfo& c) { return isPrimaryCandidate(c, now, signedIds); });
    QSet<QString> primaryIds;
    for (const auto& conversation : primary)
        primaryIds.insert(conversation.sessionId);
    const QList<ConversationInfo> secondary = newestFirstWhere(conversations, [&](const ConversationInfo& c) {
        return !primaryIds.contains(c.sessionId) && isSecondaryCandidate(c, now, signedIds);
    });

    QList<TuiScanTarget> targets;
    QSet<QString> selected;
    const auto select = [&](const ConversationInfo& c) {
        if (selected.contains(c.sessionId))
            return;
        selected.insert(c.sessionId);
        // An empty terminal name is turned into nullopt, so a target has either a usable name or
        // none.
        const auto tty = m_links.validTerminalTty(c.sessionId);
        targets.append(TuiScanTarget{c.sessionId, c.projectPath, ConversationReader::AgentTypes::rawValue(c.agentType),
                                     c.sessionFile, tty && !tty->isEmpty() ? tty : std::nullopt,
                                     ScreenMatching::latestActivityDate(c)});
    };
    std::for_each(primary.begin(), primary.end(), select);
    for (const auto& c : secondary) {
        if (signedIds.contains(c.sessionId))
            select(c);
    }
    for (const auto& c : secondary) {
        if (isSlashCommandSession(c))
            select(c);
    }

    if (!worthScanning)
        return targets;
    for (const UploaderScanTarget& target : m_links.tuiScanTargets(now, uploaderTargetsAsked, recentActivityWindow)) {
        // The uploader's sessions pass the same test of age as the published ones, with a stored
        // signature again overriding it.
        if (!signedIds.contains(target.sessionId) && !isRecent(target.lastActivity, now))
            continue;
        // Recorded before the duplicate test, so the set also names sessions already chosen from
        // the published list.
        uploaderIds.insert(target.sessionId);
        if (selected.contains(target.sessionId))
            continue;
        selected.insert(target.sessionId);
        QStringList keys;
        // A terminal may be recorded under the full, compact or short form of the id. They are
        // tried in that order and the first usable terminal wins; empty and repeated forms are
        // skipped to save lookups.
        for (const QString& key : {target.sessionId, SessionIds::compactSessionId(target.sessionId),
                                   SessionIds::shortSessionId(target.sessionId)}) {
            if (!key.isEmpty() && !keys.contains(key))
                keys.append(key);
        }
        std::optional<QString> cachedTTY;
        for (const QString& key : keys) {
            const auto tty = m_links.validTerminalTty(key);
            if (tty && !tty->isEmpty()) {
                cachedTTY = tty;
                break;
            }
        }
        targets.append(TuiScanTarget{target.sessionId, target.projectPath, target.agentType, std::nullopt, cachedTTY,
                                     target.lastActivity});
    }
    return targets;
}

// A signed session is stale when neither the published list nor the uploader's ids contain it.
void ScreenScanner::forgetStaleTuiStates(const QSet<QString>& uploaderIds)
{
    QSet<QString> liveIds = uploaderIds;
    for (const auto& conversation : m_store.published())
        liveIds.insert(conversation.sessionId);
    // The keys are copied first because the loop removes entries from the map they come from.
    const QStringList signedIds = m_lastSignatures.keys();
    for (const QString& sessionId : signedIds) {
        if (liveIds.contains(sessionId))
            continue;
        m_lastSignatures.remove(sessionId);
        // Without this, a session that returns with the same signature would be held back by the
        // old write's entry.
        m_syncsInFlight.remove(sessionId);
        // Sends the absence of a state. The answer is ignored because the signature it would
        // confirm has already been removed.
        m_links.syncTuiState(sessionId, std::nullopt, std::nullopt, [](bool) {});
    }
}
