/*
 * Supplies the session model with services that need no disk, backend or terminal. The sources and
 * the terminal lookup find nothing, the mirror writes down what it is told, and the Codex checks
 * and terminals answer from sets and maps filled by the test. Calls are logged as plain text
 * lines, so a test compares strings or counts them, while some conversations are also kept whole.
 * A session the test has not scripted gets false or no value.
 */
#pragma once

#include "session/SessionServices.h"
#include "session/TranscriptReads.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <atomic>

/// Sources that find no sessions, history or device projects: only hooks feed the model.
inline SessionSources emptySessionSources()
{
    // The four functions are matched by position, so their order must follow that of
    // SessionSources.
    return {[] { return QList<ConversationReader::ConversationInfo>{}; },
            [](int, const QDateTime&) { return ConversationReader::ProjectHistory{}; },
            [](const QDateTime&, int) { return QList<ConversationReader::ConversationInfo>{}; },
            [](const QList<ConversationReader::ConversationInfo>&) { return QList<LocalDeviceProjectInfo>{}; }};
}

/// A terminal lookup of a machine where no session has a terminal.
inline std::optional<QString> noTerminalFound(const QString& /*sessionId*/)
{
    return std::nullopt;
}

/// Records what the session model hands the backend mirror, one line per call ("<call> <sid>").
class RecordingSessionMirror final : public SessionMirror {
public:
    void backfillSessionHistory(const QList<ConversationReader::ConversationInfo>& conversations) override
    {
        // Keeps each batch as one entry and adds no line to `calls`, so count() does not see
        // backfills; check the size of `backfills` instead.
        backfills.append(conversations);
    }
    void syncSessionImmediately(const ConversationReader::ConversationInfo& conversation) override
    {
        record(QStringLiteral("syncSessionImmediately"), conversation.sessionId);
        syncedSessions << conversation;
    }
    void syncActiveSession(const ConversationReader::ConversationInfo& conversation, const QDateTime& startedAt) override
    {
        record(QStringLiteral("syncActiveSession"), conversation.sessionId);
        // syncSessionImmediately() appends to this list too, but not to liveStatusStarts, so the
        // two lists line up by index only when no immediate sync was made.
        syncedSessions << conversation;
        liveStatusStarts << startedAt;
    }
    void scheduleTurnsSync(const ConversationReader::ConversationInfo& conversation,
                           std::chrono::milliseconds delay) override
    {
        // The delay is logged in milliseconds after the session id, as in "scheduleTurnsSync s1
        // 500".
        record(QStringLiteral("scheduleTurnsSync"), conversation.sessionId + u' ' + QString::number(delay.count()));
    }
    void syncSessions(const QList<ConversationReader::ConversationInfo>& conversations) override
    {
        // Logs how many conversations came, not which: three give "syncSessions 3", and an empty
        // list still gives "syncSessions 0".
        record(QStringLiteral("syncSessions"), QString::number(conversations.size()));
    }
    void syncPermission(const ConversationReader::ConversationInfo& conversation, const PermissionInfo&) override
    {
        record(QStringLiteral("syncPermission"), conversation.sessionId);
    }
    void markPermissionResolved(const QString& sessionId, const QString&, const QDateTime&) override
    {
        record(QStringLiteral("markPermissionResolved"), sessionId);
    }
    void pushPermissionResolvedDismiss(const QString& sessionId, const QString&, const QString&) override
    {
        record(QStringLiteral("pushPermissionResolvedDismiss"), sessionId);
    }
    void markPermissionsConsumedForSession(const QString& sessionId, const QString&) override
    {
        record(QStringLiteral("markPermissionsConsumedForSession"), sessionId);
    }
    void markSinglePermissionConsumedByDedup(const QString& sessionId, const QString&, const QString&,
                                             const QString&) override
    {
        record(QStringLiteral("markSinglePermissionConsumedByDedup"), sessionId);
    }
    void retireAnsweredPermission(const PermissionInfo& card, const std::optional<QString>& decision,
                                  const QDateTime&) override
    {
        // A "-" stands for a missing decision, which keeps it apart from an empty one.
        record(QStringLiteral("retireAnsweredPermission"), card.sessionId + u' ' + decision.value_or(QStringLiteral("-")));
    }
    void stopDecisionPolling(const QString& sessionId) override
    {
        record(QStringLiteral("stopDecisionPolling"), sessionId);
    }

    // The empty argument still leaves a space after the name, and count() needs that space to find
    // the line.
    void forceNextTurnsUpload() override { record(QStringLiteral("forceNextTurnsUpload"), QString()); }
    void startDecisionPolling(const QString& sessionId) override
    {
        record(QStringLiteral("startDecisionPolling"), sessionId);
    }
    void markSinglePermissionConsumed(qint64 rowId, const QString&) override
    {
        // The argument here is the row id, not a session id.
        record(QStringLiteral("markSinglePermissionConsumed"), QString::number(rowId));
    }
    void discardAskUserQuestionPermission(const QString& sessionId, std::optional<qint64>,
                                          const std::optional<QString>&) override
    {
        record(QStringLiteral("discardAskUserQuestionPermission"), sessionId);
    }
    void consumeOlderPermissionBatchRows(const QString& sessionId, double) override
    {
        record(QStringLiteral("consumeOlderPermissionBatchRows"), sessionId);
    }
    void fetchPendingPermissionRows(double staleAfterSecs,
                                    std::function<void(const QList<PendingPermissionRow>&)> answer) override
    {
        // The age limit is only logged. All of pendingRows is handed over whatever its age, so a
        // test that wants stale rows left out must leave them out itself.
        record(QStringLiteral("fetchPendingPermissionRows"), QString::number(staleAfterSecs));
        // The callback runs before this method returns, so the caller must be ready for its answer
        // during the call.
        answer(pendingRows);
    }
    void hasPendingRemotePermission(const PermissionInfo& card, std::function<void(bool)> answer) override
    {
        record(QStringLiteral("hasPendingRemotePermission"), card.sessionId);
        // The answer depends on the permission key, while the log line shows the session id, so
        // two cards of one session can get different answers behind equal lines. This callback too
        // runs before the method returns.
        answer(remoteRowKeys.contains(card.permissionKey()));
    }
    void pushLiveActivityActive(const QString& sessionId) override
    {
        record(QStringLiteral("pushLiveActivityActive"), sessionId);
    }
    void enqueueToolUseLiveStatus(const ConversationReader::ConversationInfo& conversation, const QString& tool,
                                  const QString& toolInput) override
    {
        record(QStringLiteral("enqueueToolUseLiveStatus"), conversation.sessionId + u' ' + tool + u' ' + toolInput);
    }
    void enqueueLiveStatus(const QString& sessionId, const QString& state,
                           const std::optional<ConversationReader::ConversationInfo>& conversation) override
    {
        // The word "tokens" at the end only shows that a conversation was passed along; its
        // contents are not logged.
        record(QStringLiteral("enqueueLiveStatus"),
               sessionId + u' ' + state + (conversation ? QStringLiteral(" tokens") : QString()));
    }
    void publishQuestion(const ConversationReader::ConversationInfo& conversation, const QJsonArray& questions,
                         const QString& question, const std::optional<QString>& header) override
    {
        // Logs the number of questions, then the question text and the header, with "-" for no
        // header. The contents of the array are not kept.
        record(QStringLiteral("publishQuestion"), conversation.sessionId + u' ' + QString::number(questions.size()) +
                                                      u' ' + question + u' ' + header.value_or(QStringLiteral("-")));
    }
    void emitPermissionResolvedEvent(const QString& sessionId, const QString& requestId,
                                     const QString& decision) override
    {
        record(QStringLiteral("emitPermissionResolvedEvent"), sessionId + u' ' + requestId + u' ' + decision);
    }
    void emitPermissionRequestEvent(const QString& sessionId, const QString& requestId, const QString& tool,
                                    const QString&) override
    {
        record(QStringLiteral("emitPermissionRequestEvent"), sessionId + u' ' + requestId + u' ' + tool);
    }

    void syncFinishedTurn(const ConversationReader::ConversationInfo& turn,
                          const ConversationReader::ConversationInfo& session) override
    {
        // The line carries the id of the session, while finishedTurns keeps the turn, so both
        // arguments can be checked, but in different places.
        record(QStringLiteral("syncFinishedTurn"), session.sessionId);
        finishedTurns << turn;
    }
    void markNoMatchDone(const QString& sessionId, bool liveStatus) override
    {
        // The flag becomes part of the call name. count("markNoMatchDone") therefore leaves out
        // the calls with live status, which have to be counted as "markNoMatchDone+liveStatus".
        record(liveStatus ? QStringLiteral("markNoMatchDone+liveStatus") : QStringLiteral("markNoMatchDone"),
               sessionId);
    }
    void reportSessionIdle(const QString& sessionId) override { record(QStringLiteral("reportSessionIdle"), sessionId); }
    void cleanupStalePermissions(int maxAgeSecs) override
    {
        record(QStringLiteral("cleanupStalePermissions"), QString::number(maxAgeSecs));
    }
    void markSessionReplaced(const QString& oldSessionId, const QString& newSessionId) override
    {
        record(QStringLiteral("markSessionReplaced"), oldSessionId + u' ' + newSessionId);
    }
    void watchForFollowUpQuestion(const QString& sessionId, const QString& projectPath,
                                  const QString& agentName) override
    {
        record(QStringLiteral("watchForFollowUpQuestion"), sessionId + u' ' + projectPath + u' ' + agentName);
    }

    [[nodiscard]] int count(const QString& call) const
    {
        // The space after the name makes it match whole: without it,
        // "markSinglePermissionConsumed" would also count the
        // "markSinglePermissionConsumedByDedup" lines. Pass the bare call name; "syncPermission
        // s1" finds nothing, because no space follows the id at the end of that line.
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const QString& line) { return line.startsWith(call + u' '); }));
    }

    QList<QList<ConversationReader::ConversationInfo>> backfills;
    QList<ConversationReader::ConversationInfo> syncedSessions;
    QList<ConversationReader::ConversationInfo> finishedTurns;
    QList<QDateTime> liveStatusStarts;
    // Lines in call order, so a test can check the sequence as well as the number of calls. No
    // lock guards the list, so the mirror must not be called from several threads at once.
    QStringList calls;
    /// What fetchPendingPermissionRows answers.
    QList<PendingPermissionRow> pendingRows;
    /// Cards (by permission key) the backend still lists as pending.
    QSet<QString> remoteRowKeys;

private:
    void record(const QString& call, const QString& argument) { calls << call + u' ' + argument; }
};

/// Codex screen answers the test scripts, recording every scan and recheck asked for.
class FakeCodexPermissionChecks final : public CodexPermissionChecks {
public:
    bool shouldKeepCodexPermissionInGrace(const PermissionInfo& permission) override
    {
        // Logged before the answer, so `asked` also holds the keys that were not kept.
        asked << permission.permissionKey();
        return keptInGrace.contains(permission.permissionKey());
    }
    // Adds the bare reason, whereas requestImmediateCodexScreenScan() adds the reason and the
    // session id to the same list. A test can tell the two kinds of scan apart by that.
    void scanVisibleCodexPermissions(const QString& reason) override { scans << reason; }
    std::optional<bool> codexScreenStateForSession(const QString& sessionId, const QString&) override
    {
        // The result has three states: true, false, or no value when the screen cannot be told. A
        // session missing from the map gets a default-constructed optional, so it also has no
        // value rather than false.
        return screenState.value(sessionId);
    }
    std::optional<bool> codexVisibleScreenState(const QString&, const QString&, const QString&) override
    {
        // Gives no value whatever screenState holds; that map serves only
        // codexScreenStateForSession().
        return std::nullopt;
    }
    bool isCodexPromptOnCachedScreen(const QString& sessionId) override { return promptOnScreen.contains(sessionId); }
    bool isCodexBashPromptOnScreen(const QString& sessionId, const QString&) override
    {
        // Shares its set with isCodexPromptOnCachedScreen(), so the two checks agree for any
        // session.
        return promptOnScreen.contains(sessionId);
    }
    bool isCodexApprovalStillOnScreen(const ConversationReader::ConversationInfo& conversation, const QString&,
                                      const QString&) override
    {
        // The same set also answers isCodexPermissionVisibleOnScreen() and
        // shouldPreserveVisibleCodexPermission(). Adding a session turns all three to true, and a
        // test cannot make them disagree.
        return onScreen.contains(conversation.sessionId);
    }
    bool isCodexPermissionVisibleOnScreen(const ConversationReader::ConversationInfo& conversation, const QString&,
                                          const QString&) override
    {
        return onScreen.contains(conversation.sessionId);
    }
    std::optional<bool> isCodexRemoteTUIPermissionVisible(const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    void requestImmediateCodexScreenScan(const QString& sessionId, const QString&, const QString&, const QString&,
                                         const QString&, const QString&, const QString& reason) override
    {
        scans << reason + u' ' + sessionId;
    }
    bool hasRecentCodexEscalatedToolStart(const QString& sessionId, const QString&, double) override
    {
        // The time window is ignored: a session in the set counts as recent until the test takes
        // it out.
        return escalatedStarts.contains(sessionId);
    }
    void scheduleCodexPermissionRecheck(const QString& sessionId, const QString&, const QString&, const QString&,
                                        double, const QString& reason) override
    {
        // Only logs the request; no timer is started, so a test that wants the recheck to happen
        // must trigger it itself.
        rechecks << reason + u' ' + sessionId;
    }
    bool shouldPreserveVisibleCodexPermission(const QString& sessionId, const QString&) override
    {
        return onScreen.contains(sessionId);
    }
    void scheduleCodexPostDecisionRechecks(const QString& sessionId, const QString&, const QString& decision) override
    {
        // Goes into the same list as the ordinary rechecks, with the decision in the place of the
        // reason.
        rechecks << decision + u' ' + sessionId;
    }
    bool handleCodexPermissionFromFileWatch(const QString& sessionId, const QString&,
                                            const CodexRolloutRead& read) override
    {
        // The suffix shows that the read came with its `processes` set. The call is logged whether
        // or not the change is taken over.
        fileWatchCalls << sessionId + (read.processes ? QStringLiteral(" +processes") : QString());
        return takesFileWatch.contains(sessionId);
    }
    bool scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>& requests,
                                             const QString& sessionId, const QString&, const QDateTime&,
                                             bool) override
    {
        fileWatchCalls << QStringLiteral("mcp-candidate %1 %2").arg(sessionId).arg(requests.size());
        // Uses the same set as handleCodexPermissionFromFileWatch(), so a session listed there has
        // both kinds of change taken over.
        return takesFileWatch.contains(sessionId);
    }
    void resolveCodexMcpPermissionFromJSONL(const QString& sessionId, const QString&, const QDateTime&) override
    {
        fileWatchCalls << QStringLiteral("mcp-resolve ") + sessionId;
    }
    void cancelCodexMcpPermissionCandidates(const QString& sessionId, const std::optional<QString>&,
                                            const QString& reason) override
    {
        fileWatchCalls << QStringLiteral("mcp-cancel %1 %2").arg(sessionId, reason);
    }

    QSet<QString> keptInGrace;
    QStringList asked;
    QHash<QString, std::optional<bool>> screenState;
    QSet<QString> escalatedStarts;
    QSet<QString> onScreen;
    /// Sessions whose last screen shows a Codex shell prompt.
    QSet<QString> promptOnScreen;
    QStringList scans;
    QStringList rechecks;
    /// Sessions whose rollout changes the permission detection takes over.
    QSet<QString> takesFileWatch;
    // Holds the file-watch and MCP calls together in call order. The "mcp-" prefixes tell them
    // apart, since a plain file-watch line starts with the session id.
    QStringList fileWatchCalls;
};

/// Terminal answers the test scripts; called from the thread pool, so every field is set before use.
class FakeSessionTerminals final : public SessionTerminals {
public:
    std::optional<QString> ttyForSession(const QString& sessionId, const QString&, const QString&) override
    {
        // Counts every lookup, including those that find nothing.
        ++ttyLookups;
        // contains() tells an unknown session from one scripted with an empty tty. It and value()
        // only read the map, unlike operator[], which would insert a missing key while other
        // threads are reading.
        return ttys.contains(sessionId) ? std::optional(ttys.value(sessionId)) : std::nullopt;
    }
    std::optional<QString> captureVisibleScreen(const QString& tty) override
    {
        // Keyed by tty, not by session. To show a screen for session s1, a test sets ttys["s1"] to
        // a tty such as "/dev/pts/3" and then puts the text in `screens` under that same tty.
        return screens.contains(tty) ? std::optional(screens.value(tty)) : std::nullopt;
    }
    std::optional<QString> supersetTTYForPane(const QString& paneId) override
    {
        return paneTTYs.contains(paneId) ? std::optional(paneTTYs.value(paneId)) : std::nullopt;
    }

    QHash<QString, QString> ttys;
    QHash<QString, QString> screens;
    // Atomic because lookups on several pool threads may raise it at the same time; it is the only
    // field the methods change.
    std::atomic<int> ttyLookups{0};
    QHash<QString, QString> paneTTYs;
};
