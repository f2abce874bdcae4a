/*
 * Starts a working turn on a session when a prompt for it comes in. `markSessionsActive` waits
 * until the session is free, sorts out built-in commands, and has the needed transcripts read
 * while it holds the session. After that the session is looked up again and either its published
 * record is replaced or, if it is not listed, a placeholder is made or the payload is kept until
 * it is. Both ways refuse a Codex turn that was already aborted, and the callback hears whether a
 * turn began. Notes on stops and activity are reset before the record is published.
 */
#include "session/PromptActivation.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/ActivationChecks.h"
#include "session/ClearedSessionLinks.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/HookSessionIds.h"
#include "session/LifecycleHost.h"
#include "session/LifecycleSteps.h"
#include "session/RefreshCoordinator.h"
#include "session/RefreshSnapshot.h"
#include "session/PermissionBoard.h"
#include "session/ProjectDetailsFill.h"
#include "session/ScreenText.h"
#include "session/SessionHolds.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"
#include "session/TurnParts.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>

using SessionInternal::secondsBetween;

namespace {

/// What an activation reads of the transcripts before it lands, off the main thread.
struct ActivationReads {
    /// The transcript the activation dates the session by.
    QString file{};
    /// A Codex rollout whose last turn may be the prompt's, aborted already.
    QString rollout{};
    /// The rollout of an unlisted Codex session, whose metadata its placeholder carries.
    QString metaFile{};
    // Dates by path as they were when read, before the turn lands. `file` and `rollout` may be the
    // same path and then share an entry.
    QHash<QString, QDateTime> modified{};
    // Stays absent when no rollout was named or it is not on disk; the turn then does not count as
    // cancelled.
    std::optional<ConversationReader::CodexTranscriptState> rolloutState{};
    std::optional<ConversationReader::CodexSessionMeta> meta{};

    // When true, the activation can land at once, without holding the session.
    [[nodiscard]] bool readsNothing() const { return file.isEmpty() && rollout.isEmpty() && metaFile.isEmpty(); }
    // Fills the three results above from disk. `now` is passed in, so the clock is read by the
    // caller and not on the reading thread.
    void read(const QDateTime& now);
    /// The modification date read of `path`; the epoch for a file not there or not read.
    [[nodiscard]] QDateTime modifiedOf(const QString& path) const;
};

// A transcript changed less than this long before the prompt counts as in use, and its session
// takes the time of the prompt.
constexpr double kFreshTranscriptSecs = 240.0;

const QSet<QString>& builtinSlashCommands()
{
    static const QSet<QString> commands{
        QStringLiteral("/clear"),       QStringLiteral("/compact"), QStringLiteral("/help"),
        QStringLiteral("/model"),       QStringLiteral("/cost"),    QStringLiteral("/init"),
        QStringLiteral("/login"),       QStringLiteral("/logout"),  QStringLiteral("/ide"),
        QStringLiteral("/hooks"),       QStringLiteral("/permissions"), QStringLiteral("/mcp"),
        QStringLiteral("/resume"),      QStringLiteral("/doctor"),  QStringLiteral("/bug"),
        QStringLiteral("/status"),      QStringLiteral("/upgrade"), QStringLiteral("/release-notes"),
        QStringLiteral("/pr_comments")};
    return commands;
}

/// The first word of the prompt when it is one of the agent's own commands.
std::optional<QString> builtinCommand(const std::optional<QString>& prompt)
{
    if (!prompt)
        return std::nullopt;
    // "/model opus" gives "/model", and leading spaces are skipped. Only spaces separate words, so
    // a command followed directly by a line break does not match. A prompt without any word is
    // looked up as it is and not found.
    const QStringList words = prompt->split(u' ', Qt::SkipEmptyParts);
    const QString command = words.isEmpty() ? *prompt : words.first();
    return builtinSlashCommands().contains(command) ? std::optional(command) : std::nullopt;
}

/// Only Claude transcripts outside the Codex and Gemini folders can show a rapid Esc.
bool takesCommitCheck(const QString& sessionFile)
{
    // An empty path fails the suffix test, so a session without a transcript gets no commit check.
    return sessionFile.endsWith(QLatin1String(".jsonl")) && !sessionFile.contains(QLatin1String("/.codex/")) &&
           !sessionFile.contains(QLatin1String("/.gemini/"));
}

/// The record as a fresh working turn of `prompt`, begun at `activation`.
ConversationInfo activatedRecord(const ConversationInfo& old, const std::optional<QString>& prompt,
                                 const QDateTime& activation, const QDateTime& activity)
{
    // Both times have the same type and the call takes them in the other order, activity before
    // activation; swapping them would still compile. Without a prompt the last user message is
    // kept, while the token counts start from zero in either case.
    ConversationInfo c = workingTurnRecord(old, activity, activation);
    if (prompt)
        c.lastUserMessage = prompt;
    c.inputTokens = c.outputTokens = c.cacheReadTokens = c.cacheCreationTokens = 0;
    return c;
}

bool isRolloutPath(const QString& path)
{
    // Looks at the file name alone, not at the folder, and drops just the last suffix:
    // "rollout-a.b.jsonl" is tested as "rollout-a.b".
    return QFileInfo(path).completeBaseName().startsWith(QLatin1String("rollout-"));
}

/// The files an activation of `listed` (absent: of a session not listed yet) reads first.
ActivationReads activationFiles(const std::optional<ConversationInfo>& listed, const QJsonObject& payload)
{
    const QString transcriptPath = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    // A listed session is dated by its own file even if the payload names another. For the rollout
    // it is the other way round: the payload's path comes first and the record's file is the
    // fallback.
    const QString file = listed ? listed->sessionFile : transcriptPath;
    const QString rollout = transcriptPath.isEmpty() ? file : transcriptPath;
    // An unlisted session may belong to any agent, so there the file name alone decides whether it
    // is read as a rollout.
    const bool mayBeCodex = !listed || listed->agentType == AgentType::codex;
    const bool unlistedCodex = !listed && !transcriptPath.isEmpty() &&
                               HookPayloads::agentTypeForTranscriptPath(transcriptPath) == AgentType::codex;
    return {.file = file,
            .rollout = mayBeCodex && isRolloutPath(rollout) ? rollout : QString(),
            .metaFile = unlistedCodex ? transcriptPath : QString()};
}

}  // namespace

void ActivationReads::read(const QDateTime& now)
{
    // When both paths are the same the date is read once, so the two uses cannot see different
    // dates.
    for (const QString& path : {file, rollout})
        if (!path.isEmpty() && !modified.contains(path))
            modified.insert(path, fileModificationDate(path));
    if (!rollout.isEmpty() && QFileInfo::exists(rollout))
        rolloutState = ConversationReader::parseCodexMessages(rollout, now);
    if (!metaFile.isEmpty())
        meta = ConversationReader::parseCodexSessionMeta(metaFile);
}

QDateTime ActivationReads::modifiedOf(const QString& path) const
{
    // `activityTime` takes the epoch as "no date" and falls back to the activation time.
    return modified.value(path, QDateTime::fromSecsSinceEpoch(0));
}

struct PromptActivation::Private : TurnParts {
    // The base is copied first, so `m_checks` can be built from its members. The face's own base
    // class is complete by then too, since `d` is created in its member initializers.
    Private(PromptActivation& face, const TurnParts& parts, SessionHolds& holds, ClearedSessionLinks& cleared,
            const LivenessFacts& liveness)
        : TurnParts(parts),
          q(face),
          m_holds(holds),
          m_cleared(cleared),
          m_liveness(liveness),
          m_checks(new ActivationChecks(clock, store, activity, stops, refresh, host, &face))
    {
    }

    [[nodiscard]] const QList<ConversationInfo>& conversations() const { return store.published(); }
    void clearBuiltinCommandMarks(const QString& command, const QJsonObject& payload);
    [[nodiscard]] std::optional<qsizetype> activationTarget(const QJsonObject& payload) const;
    // This and the two below return whether a turn was begun. They refuse before touching the stop
    // notes, the activity or the record.
    bool activateSession(const QJsonObject& payload, const std::optional<QString>& prompt,
                         const ActivationReads& reads);
    bool activateListedSession(qsizetype index, const std::optional<QString>& prompt, const ActivationReads& reads);
    bool activateUnlistedSession(const QJsonObject& payload, const std::optional<QString>& prompt,
                                 const ActivationReads& reads);
    [[nodiscard]] QDateTime activityTime(const QString& transcript, AgentType agent, const QDateTime& activation,
                                         const QDateTime& modifiedBefore) const;
    [[nodiscard]] bool hasVisiblePendingCodexPermission(const QString& sessionId);
    bool shouldSkipCancelledCodexActivation(const QString& sessionId, const std::optional<QString>& prompt,
                                            const ActivationReads& reads);

    PromptActivation& q;
    SessionHolds& m_holds;
    ClearedSessionLinks& m_cleared;
    const LivenessFacts& m_liveness;
    ActivationChecks* m_checks;
};

PromptActivation::PromptActivation(const TurnParts& parts, SessionHolds& holds, ClearedSessionLinks& cleared,
                                   const LivenessFacts& liveness, QObject* parent)
    : TurnOutcomes(parent), d(std::make_unique<Private>(*this, parts, holds, cleared, liveness))
{
}

// Defined here, where `Private` is a complete type, as the `unique_ptr` needs it to delete the
// object.
PromptActivation::~PromptActivation() = default;

void PromptActivation::markSessionsActive(const QJsonObject& payload, std::function<void(bool)> then)
{
    const QString sessionId = d->hookIds.resolve(payload);
    // While the session is held the whole call is put off and later starts again from the top, so
    // the steps below see the state left by whatever held it.
    if (d->m_holds.waitFor(sessionId, [this, payload, then] { markSessionsActive(payload, then); }))
        return;
    // Comes before the lookup, so the index found below does not point at a duplicate about to be
    // removed.
    d->store.dedupePublished(QStringLiteral("mark-active"));
    // `activationTarget` passes over a session that is compacting, so a compaction this prompt
    // brings to an end has to be ended first.
    d->compaction.endOnActivity(payload, false);
    const std::optional<QString> prompt = HookPayloads::promptFromHookPayload(payload);
    // A built-in command begins no turn. The callback hears false, so `submitPrompt` skips its own
    // follow-up.
    if (const auto command = builtinCommand(prompt)) {
        d->clearBuiltinCommandMarks(*command, payload);
        if (then)
            then(false);
        return;
    }
    // Serves only to choose the files. The record is copied out, so the index is not kept while
    // they are read.
    const auto index = d->activationTarget(payload);
    ActivationReads reads =
        activationFiles(index ? std::optional(d->conversations().at(*index)) : std::nullopt, payload);
    const auto activate = [this, payload, prompt, then](const ActivationReads& read) {
        const bool activated = d->activateSession(payload, prompt, read);
        if (then)
            then(activated);
    };
    // Nothing has to be read, so the turn lands within this call.
    if (reads.readsNothing()) {
        activate(reads);
        return;
    }
    // The clock is read here and the time passed along. The job is mutable because it fills its
    // own copy of the reads; the function it returns carries them to the landing step.
    d->m_holds.runHolding(sessionId, [reads, now = d->clock->now(), activate]() mutable -> std::function<void()> {
        reads.read(now);
        return [reads, activate] { activate(reads); };
    });
}

void PromptActivation::submitPrompt(const QString& sessionId, const QJsonObject& payload,
                                    std::function<void()> onActivated)
{
    // May run after `submitPrompt` has returned, when the session is held or transcripts have to
    // be read first. With an empty session id `onActivated` still runs, but there is no tool run
    // to end.
    markSessionsActive(payload, [this, sessionId, onActivated = std::move(onActivated)](bool activated) {
        if (!activated)
            return;
        onActivated();
        if (sessionId.isEmpty())
            return;
        d->activity.endToolRun(sessionId);
    });
}

std::optional<qsizetype> PromptActivation::Private::activationTarget(const QJsonObject& payload) const
{
    const auto& list = conversations();
    // The first match in list order wins. If the only match is compacting, nothing is found and
    // the prompt takes the path of an unlisted session.
    const auto match = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
        return c.state != SessionState::compacting && HookPayloads::matchesConversation(c, payload);
    });
    return match == list.end() ? std::nullopt : std::optional<qsizetype>(match - list.begin());
}

// The list may have changed while the transcripts were read: the session is looked up again.
bool PromptActivation::Private::activateSession(const QJsonObject& payload, const std::optional<QString>& prompt,
                                                const ActivationReads& reads)
{
    if (const auto index = activationTarget(payload))
        return activateListedSession(*index, prompt, reads);
    return activateUnlistedSession(payload, prompt, reads);
}

void PromptActivation::Private::clearBuiltinCommandMarks(const QString& command, const QJsonObject& payload)
{
    // Goes over every matching record, including compacting ones, unlike `activationTarget`, which
    // stops at the first.
    for (const ConversationInfo& c : conversations()) {
        if (!HookPayloads::matchesConversation(c, payload))
            continue;
        stops.forget(c.sessionId);
        if (command == QLatin1String("/clear"))
            m_cleared.noteCleared(c);
    }
}

QDateTime PromptActivation::Private::activityTime(const QString& transcript, AgentType agent,
                                                  const QDateTime& activation, const QDateTime& modifiedBefore) const
{
    // A transcript nobody touches for minutes keeps its own time, so an old session does not
    // jump to the top; the process facts come from the last gathering pass.
    if (modifiedBefore.toSecsSinceEpoch() <= 0 || secondsBetween(modifiedBefore, activation) < kFreshTranscriptSecs ||
        m_liveness.isRecentlyActive(transcript, agent))
        return activation;
    // For a file changed at 12:00 and a prompt at 12:10, 600 s have passed and the session stays
    // at 12:00, unless its transcript was recently active. A file changed at 12:08 gives 12:10.
    return modifiedBefore;
}

bool PromptActivation::Private::activateListedSession(qsizetype index, const std::optional<QString>& prompt,
                                                      const ActivationReads& reads)
{
    // A copy, because the list entry is replaced below while the log, the checks and the new
    // record still need the former values.
    const ConversationInfo old = conversations().at(index);
    const QString id = old.sessionId;
    // Activating now would overwrite the waiting record with a working one while the prompt on the
    // screen still needs its answer.
    if (hasVisiblePendingCodexPermission(id)) {
        debugLog(QStringLiteral("markSessionsActive skipped pending visible codex permission sid=") + id);
        return false;
    }
    if (old.agentType == AgentType::codex && shouldSkipCancelledCodexActivation(id, prompt, reads))
        return false;
    // Taken after the reads and the refusals, so the turn begins when it lands and not when the
    // hook came in.
    const QDateTime activation = clock->now();
    debugLog(QStringLiteral("markSessionsActive matched sid=") + id + QStringLiteral(" agent=") +
             ConversationReader::AgentTypes::rawValue(old.agentType) + QStringLiteral(" prevState=") +
             ConversationReader::SessionStates::name(old.state) + QStringLiteral(" oldAsst=") +
             (old.lastAssistantMessage ? TextUtil::firstCharacters(*old.lastAssistantMessage, 30)
                                       : QStringLiteral("nil")));
    // The marks of the former turn go before the new record is published, so that whoever reacts
    // to the record does not find them.
    stops.forget(id);
    compaction.forgetLast(id);
    activity.activateByPrompt(id, activation, old.agentType == AgentType::claude);
    // The last answer's card stays up for reading while the new turn runs.
    emit q.reactivated(id, true);
    // The date from the earlier reads, not a fresh one, so the checks scheduled below learn how
    // old the file was before the turn landed.
    const QDateTime modifiedBefore = reads.modifiedOf(old.sessionFile);
    if (old.lastAssistantMessage)
        activity.rememberAnswerBefore(id, *old.lastAssistantMessage);
    store.replacePublished(index, activatedRecord(old, prompt, activation,
                                                    activityTime(old.sessionFile, old.agentType, activation,
                                                                 modifiedBefore)));
    // Taken from the list again, so the mirror gets the new record and not the copy in `old`.
    host.syncSessionNow(conversations().at(index));
    // This check gets the whole former record as well; the placeholder path has none and leaves it
    // absent.
    if (takesCommitCheck(old.sessionFile))
        m_checks->scheduleCommitCheck({.sessionId = id,
                                                 .activation = activation,
                                                 .sessionFile = old.sessionFile,
                                                 .prompt = prompt,
                                                 .modifiedBefore = modifiedBefore,
                                                 .previous = old});
    // Scheduled for every agent, unlike the commit check above.
    m_checks->scheduleGuardCheck(id, old.sessionFile, modifiedBefore);
    return true;
}

bool PromptActivation::Private::activateUnlistedSession(const QJsonObject& payload,
                                                        const std::optional<QString>& prompt,
                                                        const ActivationReads& reads)
{
    const QString transcriptPath = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    const QString cwd = HookPayloads::stringValue(payload, QStringLiteral("cwd"));
    const QString id = HookPayloads::hookEventSessionId(
        transcriptPath, HookPayloads::stringValue(payload, QStringLiteral("session_id")), payload);
    // Without an id there is no session to keep notes under. The agent needs no test here, because
    // a rollout state is present only for a file named like a rollout.
    if (id.isEmpty() || shouldSkipCancelledCodexActivation(id, prompt, reads))
        return false;
    stops.forget(id);
    const QDateTime activation = clock->now();
    activity.activate(id, activation);
    // Cleared for every agent first; only a Claude session with a transcript gets a time again
    // below.
    activity.setPromptSubmitted(id, std::nullopt);
    debugLog(QStringLiteral("markSessionsActive NO MATCH sid=") + id + QStringLiteral(", creating placeholder"));
    // With no transcript path there is no file to build a record on. The payload and prompt are
    // set aside under the id until the session is listed, and the call still counts as activated.
    if (transcriptPath.isEmpty()) {
        activity.awaitListing(id, PendingActivation{.data = payload, .prompt = prompt, .timestamp = activation});
    } else {
        const QDateTime modifiedBefore = reads.modifiedOf(transcriptPath);
        const AgentType agent = HookPayloads::agentTypeForTranscriptPath(transcriptPath);
        const auto& meta = reads.meta;
        // The name is the last folder of the working directory, "app" for "/home/me/app", until
        // the project details arrive.
        ConversationInfo placeholder{.projectName = QFileInfo(cwd).fileName(),
                                     .projectPath = cwd,
                                     .sessionFile = transcriptPath,
                                     .sessionId = id,
                                     .agentType = agent};
        // Absent for other agents, and also for a session that was still listed when the files
        // were chosen.
        if (meta)
            placeholder.originator = meta->originator;
        placeholder = activatedRecord(placeholder, prompt, activation,
                                      activityTime(transcriptPath, agent, activation, modifiedBefore));
        if (meta)
            placeholder.codexParentSessionId = meta->parentSessionId;
        if (agent == AgentType::claude)
            activity.setPromptSubmitted(id, activation);
        // False, where the listed path passes true: a session not listed so far has no last answer
        // to keep up.
        emit q.reactivated(id, false);
        // The session may be in the list after all, for instance as compacting and so passed over
        // by the lookup. The dedupe that follows settles such a double.
        store.setPublished(conversations() + QList<ConversationInfo>{placeholder});
        store.dedupePublished(QStringLiteral("mark-active-placeholder"));
        host.syncSessionNow(placeholder);
        // Has to come after publishing: the result lands only on a record that still shows `cwd`
        // as its path. The display name is worked out in the background job.
        projectDetails.fill(id, cwd, [cwd] {
            return ConversationReader::ProjectPathAndName{cwd, ConversationReader::projectDisplayName(cwd)};
        });
        if (takesCommitCheck(transcriptPath))
            m_checks->scheduleCommitCheck({.sessionId = id,
                                                     .activation = activation,
                                                     .sessionFile = transcriptPath,
                                                     .prompt = prompt,
                                                     .modifiedBefore = modifiedBefore,
                                                     .previous = std::nullopt});
    }
    // A session listed for the first time is shown at once, whatever the throttle.
    refresh.allowNextRequestNow();
    // The permission just given must come before this request, or the throttle could hold it back.
    refresh.request(false);
    return true;
}

bool PromptActivation::Private::hasVisiblePendingCodexPermission(const QString& sessionId)
{
    CodexPermissionChecks* const checks = codexChecks.get();
    if (!checks)
        return false;
    // The screen state may be absent, and comparing with true counts that as not shown, so an
    // unreadable screen does not block the prompt.
    const auto shown = [&](const QString& tool, const QString& description) {
        if (tool == QLatin1String("Bash"))
            return checks->codexScreenStateForSession(
                       sessionId, normalizedPermissionCommand(description)) == true;
        return checks->codexVisibleScreenState(sessionId, tool, description) == true;
    };
    for (const PermissionInfo& card : cards.sessionPermissions(sessionId))
        if (card.agentType == AgentType::codex && shown(card.tool, card.description))
            return true;
    // No card of the session was seen on the screen. If one is noted as shown, the permission on
    // the published record is tried as well.
    if (!store.notes(sessionId).card.shown)
        return false;
    const auto index = firstIndexOfSession(conversations(), sessionId);
    if (!index || conversations().at(*index).agentType != AgentType::codex)
        return false;
    const ConversationInfo& c = conversations().at(*index);
    // Where the record names no tool, Bash is assumed, and a missing description is looked up as
    // empty text.
    return shown(c.permissionTool.value_or(QStringLiteral("Bash")), c.permissionDescription.value_or(QString()));
}

bool PromptActivation::Private::shouldSkipCancelledCodexActivation(const QString& sessionId,
                                                                   const std::optional<QString>& prompt,
                                                                   const ActivationReads& reads)
{
    if (!reads.rolloutState || !reads.rolloutState->wasCancelled)
        return false;
    const auto& parsed = *reads.rolloutState;
    // The abort belongs to this prompt only if the rollout's last user text is the same, cut to
    // the length at which payload prompts are kept. With "fix tests" aborted and "add docs"
    // submitted, the new turn goes ahead. If either text is missing they cannot be told apart, and
    // the abort counts.
    if (prompt && parsed.user && !parsed.user->isEmpty() &&
        TextUtil::firstCharacters(*parsed.user, HookPayloads::keptPromptCharacters) != *prompt)
        return false;
    debugLog(QStringLiteral("markSessionsActive skipped cancelled codex sid=") + sessionId);
    // The aborted turn is reported with its parsed rollout and file date, so listeners can act on
    // it although no activation follows.
    emit q.abortedTurnFound(sessionId, reads.rollout, parsed, reads.modifiedOf(reads.rollout));
    return true;
}
