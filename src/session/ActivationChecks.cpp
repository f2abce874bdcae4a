/*
 * Runs two delayed checks after a prompt activates a session. The commit check gathers evidence
 * from the transcript and terminal in the background, then keeps the activation or restores the
 * earlier record. The guard check compares the transcript's modification dates, and clears the
 * guard, stops, or schedules itself again. Both start from a keyed timer and test the store's
 * state again once the background work is back, because the session may have moved on meanwhile.
 */
#include "session/ActivationChecks.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/KeyedTimers.h"
#include "session/MergePredicates.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionInternal.h"
#include "session/SessionLifecycle.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"
#include "shared/SessionIds.h"
#include "transcripts/TextCleaner.h"

using SessionInternal::secondsBetween;

namespace {

constexpr double kCommitCheckSecs = 12.0;
constexpr double kGuardCheckSecs = 15.0;
constexpr double kGuardWriteSecs = 2.0;
constexpr qint64 kSameActivationMillis = 2000;
// Above 5 s of file change the activation is kept without comparing texts; above 0.5 s the change
// only supports a matching text.
constexpr double kProcessingDeltaSecs = 5.0;
constexpr double kTouchedDeltaSecs = 0.5;
constexpr qsizetype kPromptProbeLength = 40;

/// What the transcript and the terminal say 12 s after an activation, read off the main thread.
struct ActivationEvidence {
    // Absent means the screen could not be read, which is not the same as false, though only true
    // stops a rollback by itself.
    std::optional<bool> promptOnScreen;
    std::optional<QString> transcriptUser;
    std::optional<QDateTime> transcriptUserTime;
};

/// Whether the terminal still shows the prompt; absent when it cannot be told.
std::optional<bool> isPromptVisibleOnTerminal(SessionTerminals* terminals, const std::optional<QString>& prompt,
                                              const QString& sessionId, const QString& projectPath)
{
    const QString cleaned = ConversationReader::cleanText(prompt).value_or(QString()).trimmed();
    // An empty probe would be found on any screen, so an empty prompt must give no answer instead
    // of true.
    if (cleaned.isEmpty() || !terminals)
        return std::nullopt;
    const auto tty = terminals->ttyForSession(sessionId, projectPath, QStringLiteral("claude"));
    if (!tty || tty->isEmpty())
        return std::nullopt;
    const auto screen = terminals->captureVisibleScreen(*tty);
    if (!screen)
        return std::nullopt;
    // Only the start is searched: a prompt of 200 characters counts as visible when its first 40
    // are on screen.
    return screen->contains(TextUtil::firstCharacters(cleaned, kPromptProbeLength));
}

/// Whether the transcript shows the prompt arrived, so the activation was real.
bool keepsActivation(const std::optional<QString>& prompt, const ActivationEvidence& evidence,
                     const QDateTime& activation, double fileDelta)
{
    // Allows the transcript's stamp to lie up to 2 s before the activation: for 10:00:05.000, a
    // turn at 10:00:03.000 counts and one at 10:00:02.999 does not.
    const bool userTurnRecorded =
        evidence.transcriptUserTime && *evidence.transcriptUserTime >= activation.addMSecs(-kSameActivationMillis);
    // With no prompt text to compare, the time of the recorded turn decides alone.
    const QString cleanedPrompt = ConversationReader::cleanText(prompt).value_or(QString());
    if (cleanedPrompt.isEmpty())
        return userTurnRecorded;
    const QString cleanedUser = ConversationReader::cleanText(evidence.transcriptUser).value_or(QString());
    // Every string starts with the empty string, so without this test a missing user turn would
    // pass as a match.
    if (cleanedUser.isEmpty())
        return false;
    // Either text may be the shorter one: "fix the" matches "fix the login test" both ways round.
    const bool same = cleanedPrompt.startsWith(cleanedUser) || cleanedUser.startsWith(cleanedPrompt);
    // Equal text is not enough, since an older turn may hold the same words. With an old stamp and
    // a file change of 0.3 s the activation is not kept.
    return same && (userTurnRecorded || fileDelta > kTouchedDeltaSecs);
}

/// The record of a placeholder whose prompt never arrived: idle, as before any turn.
ConversationInfo resetRecord(const ConversationInfo& current)
{
    // The parent id is copied from the current record again, so it survives whatever
    // withMergeResets does to it.
    ConversationInfo c = withMergeResets(current);
    c.codexParentSessionId = current.codexParentSessionId;
    c.lastUserMessage.reset();
    c.lastAssistantMessage.reset();
    c.state = SessionState::idle;
    c.lastToolUse.reset();
    c.subagentCount = 0;
    c.lastMsgType = QStringLiteral("done");
    c.lastUserMessageTime.reset();
    c.lastEntryIsUser = false;
    c.isPeersMessage = false;
    c.isAgentInvokedSkill = false;
    c.claudeSubAgents.clear();
    c.contextWindowSize = 0;
    return c;
}

}  // namespace

// The store, activity, stops, refresh and host are held by reference and must outlive this object.
ActivationChecks::ActivationChecks(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity,
                                   StoppedSessions& stops, RefreshCoordinator& refresh, LifecycleHost& host,
                                   QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_activity(activity),
      m_stops(stops),
      m_refresh(refresh),
      m_host(host)
{
}

ActivationChecks::~ActivationChecks() = default;

// The id is copied out first because commit is moved into the callback within the same call, where
// the order of argument evaluation is not fixed.
void ActivationChecks::scheduleCommitCheck(ActivationCommit commit)
{
    // A newer activation of the session supersedes the check of the older one.
    const QString sid = commit.sessionId;
    ::startKeyedTimer(*m_clock, m_commitTimers, sid, kCommitCheckSecs,
                    [this, commit = std::move(commit)] { commitOrRollBack(commit); });
}

// True while the session still shows this very activation with no sign that the agent took it. It
// is asked before the background work and again after it.
bool ActivationChecks::stillStands(const ActivationCommit& commit) const
{
    const auto index = firstIndexOfSession(m_store.published(), commit.sessionId);
    if (!index)
        return false;
    const ConversationInfo& c = m_store.published().at(*index);
    // A finished turn, a later reply or a user message more than two seconds from this activation
    // means the record has moved on, and rolling it back would lose newer state.
    if (c.agentType != AgentType::claude || c.state != SessionState::active || !c.lastEntryIsUser ||
        !c.lastUserMessageTime || !MergePredicates::isWithinTwoSecondsOf(*c.lastUserMessageTime, commit.activation))
        return false;
    // The activation stamps the session's hook activity itself; only a later event proves the
    // agent took the prompt.
    const auto activity = m_store.notes(commit.sessionId).activation.hookActivityAt;
    // For an activation at 12:00:00, a hook stamp of 12:00:00 or none leaves the question open;
    // 12:00:01 settles it and ends the check.
    return !activity || *activity <= commit.activation;
}

void ActivationChecks::commitOrRollBack(const ActivationCommit& commit)
{
    if (!stillStands(commit))
        return;
    // stillStands has just found the session, so the index exists. The path is copied here because
    // the store belongs to the main thread.
    const QString projectPath = m_store.published().at(*firstIndexOfSession(m_store.published(), commit.sessionId)).projectPath;
    runInBackgroundFor<ActivationChecks>(this, [commit, projectPath,
                                                terminals = m_host.sessionTerminals()](const auto& post) {
        // Works on copies of the commit and path, and leaves the published records to the posted
        // step.
        const auto parsed = ConversationReader::parseClaudeMessages(commit.sessionFile);
        const ActivationEvidence evidence{
            .promptOnScreen = isPromptVisibleOnTerminal(terminals, commit.prompt, commit.sessionId, projectPath),
            .transcriptUser = parsed.user,
            .transcriptUserTime = parsed.lastUserMessageTime};
        const QDateTime modifiedNow = fileModificationDate(commit.sessionFile);
        post([commit, evidence, modifiedNow](ActivationChecks& checks) {
            // Reading the transcript and screen takes time; a hook event or new prompt in between
            // must win over the evidence.
            if (!checks.stillStands(commit))
                return;
            const QString sid = SessionIds::logId(commit.sessionId);
            if (evidence.promptOnScreen == true) {
                Log::console(lcSession, "LongThink-DIAG",
                             QStringLiteral("activationCommit sid=%1 TUI-still-shows-prompt -> activation real, "
                                            "skip rollback")
                                 .arg(sid));
                return;
            }
            // Counted from the last write before the activation, not from the activation itself:
            // 10:00:00 before and 10:00:06 now gives 6 s, which is above 5 and keeps it.
            const double delta = secondsBetween(commit.modifiedBefore, modifiedNow);
            if (delta > kProcessingDeltaSecs) {
                Log::console(lcSession, "LongThink-DIAG",
                             QStringLiteral("rapidEsc-skip-rollback sid=%1 fileModifiedSinceActivation=%2s "
                                            "(Claude actively processing)")
                                 .arg(sid, QString::number(delta, 'f', 1)));
                return;
            }
            if (keepsActivation(commit.prompt, evidence, commit.activation, delta))
                return;
            checks.rollBack(
                commit, QStringLiteral("rapidEsc-uncommitted sid=%1 promptMissing=true rollback=%2 "
                                       "promptVisibleOnTUI=%3 fileModifiedSinceActivation=%4s")
                            .arg(sid, Log::boolText(commit.previous.has_value()), Log::boolText(evidence.promptOnScreen),
                                 QString::number(delta, 'f', 1)));
        });
    });
}

// Call only right after stillStands has returned true on the main thread, since the index lookup
// below is used without a test.
void ActivationChecks::rollBack(const ActivationCommit& commit, const QString& diagnosis)
{
    Log::console(lcSession, "LongThink-DIAG", diagnosis);
    const QString& sid = commit.sessionId;
    m_activity.endActivation(sid);
    m_stops.forget(sid);
    m_activity.endToolRun(sid);
    const qsizetype index = *firstIndexOfSession(m_store.published(), sid);
    // A known session gets its whole earlier record back; a placeholder has none, so its current
    // record is reset. The sync comes after this so that it passes on the rolled-back record.
    m_store.replacePublished(index, commit.previous ? *commit.previous : resetRecord(m_store.published().at(index)));
    m_host.syncSessionNow(m_store.published().at(index));
}

void ActivationChecks::scheduleGuardCheck(const QString& sessionId, const QString& sessionFile,
                                          const QDateTime& reference)
{
    // On the first round nothing newer has been seen, so the reference also serves as the last
    // seen date.
    scheduleGuardCheck(sessionId, sessionFile, reference, reference);
}

void ActivationChecks::scheduleGuardCheck(const QString& sessionId, const QString& sessionFile,
                                          const QDateTime& reference, const QDateTime& lastSeen)
{
    // One chain per session: a new activation replaces the older chain and its reference.
    ::startKeyedTimer(*m_clock, m_guardTimers, sessionId, kGuardCheckSecs, [=, this] {
        checkGuard(sessionId, sessionFile, reference, lastSeen);
    });
}

void ActivationChecks::checkGuard(const QString& sessionId, const QString& sessionFile, const QDateTime& reference,
                                  const QDateTime& lastSeen)
{
    // The guard may have been dropped since the timer was set; the chain then ends without
    // touching the file.
    if (!m_store.notes(sessionId).activation.answerBefore.has_value())
        return;
    runInBackgroundFor<ActivationChecks>(this, [=](const auto& post) {
        post([=, modified = fileModificationDate(sessionFile)](ActivationChecks& checks) {
            checks.followGuard(sessionId, sessionFile, reference, lastSeen, modified);
        });
    });
}

void ActivationChecks::followGuard(const QString& sessionId, const QString& sessionFile, const QDateTime& reference,
                                   const QDateTime& lastSeen, const QDateTime& modified)
{
    // A newer activation started its own chain while the transcript was looked at.
    if (m_guardTimers.contains(sessionId) || !m_store.notes(sessionId).activation.answerBefore)
        return;
    // A transcript last modified at 10:00:00 before the activation and at 10:00:01 now has moved 1
    // s, below the limit of 2 s, so the old answer is dropped and a refresh requested.
    if (secondsBetween(reference, modified) < kGuardWriteSecs) {
        debugLog(QStringLiteral("preActivation: no new writes since activation sid=") + sessionId +
                 QStringLiteral(", clearing guard"));
        m_activity.dropAnswerBefore(sessionId);
        m_refresh.request(false);
        return;
    }
    // The agent wrote after the prompt: follow it while it keeps writing, and leave the guard
    // to the transcript handlers once the transcript stands still.
    if (modified == lastSeen)
        return;
    debugLog(QStringLiteral("preActivation: JSONL active sid=") + sessionId + QStringLiteral(", rescheduling"));
    // Only the last seen date moves forward. The reference stays, so each later round still
    // measures the writes since before the activation.
    scheduleGuardCheck(sessionId, sessionFile, reference, modified);
}
