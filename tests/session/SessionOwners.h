/*
 * Wires the real session owners together for tests, replacing only their surroundings: the clock,
 * the board's host and the lifecycle host. Data meets in one store and one permission board, which
 * the turn owners reach through a shared bundle of parts. What the owners announce or ask for ends
 * up in the lifecycle host's list, where tests read it. Members are built in the order they are
 * declared and most take earlier ones, so that order can't be changed freely.
 */
#pragma once

// The owners of session state the hook router and the project details fill hand their work to,
// built for real over one fake clock.

#include "ScriptedLifecycleHost.h"
#include "StoreBoardHost.h"

#include "platform/TtyDevice.h"
#include "session/ClearedSessionLinks.h"
#include "session/CodexRolloutMetas.h"
#include "session/CompactionDisplay.h"
#include "session/PermissionBoard.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/ProjectDetailsFill.h"
#include "session/PromptActivation.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionHolds.h"
#include "session/SessionLifecycle.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TerminalBindings.h"
#include "session/TurnActivity.h"
#include "session/TurnEnds.h"
#include "session/TurnParts.h"
#include "support/FakeClock.h"
#include "support/TempHome.h"

#include <memory>

/// A session of "/home/dev/project" written at `now`, its last prompt 30 s before.
[[nodiscard]] inline ConversationReader::ConversationInfo listedSession(const QString& id,
                                                                        ConversationReader::SessionState state,
                                                                        ConversationReader::AgentType agent,
                                                                        const QString& sessionFile, const QDateTime& now)
{
    // Sessions made here share project, path and prompt; tests tell them apart by id, file, state
    // and agent. Fields not named, such as the last assistant message, keep their defaults.
    return {.projectName = QStringLiteral("project"),
            .projectPath = QStringLiteral("/home/dev/project"),
            .lastUserMessage = QStringLiteral("fix the build"),
            .sessionFile = sessionFile,
            .sessionId = id,
            .lastModified = now,
            .state = state,
            .agentType = agent,
            .lastUserMessageTime = now.addSecs(-30)};
}

// Destruction runs in reverse, so an owner goes before the store, board and host it was given.
// Some callbacks capture the address of this object or of its host, so it has to stay where it was
// built.
struct SessionOwners {
    /// Over a clock that starts now.
    SessionOwners() : SessionOwners(std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc())) {}
    // The members below must use `clock`, not the parameter, which is empty after the move. A test
    // that passes its own clock can keep a pointer to it and control the time for all owners.
    explicit SessionOwners(std::shared_ptr<FakeClock> startedClock) : clock(std::move(startedClock)) {}

    std::shared_ptr<FakeClock> clock;
    SessionStore store{clock};
    TurnActivity activity{store};
    PermissionExecutionMonitor monitor{clock, store};
    // The callback looks up the published list at each call, so bindings see later changes. The
    // written return type keeps it a reference; without it the lambda would return a copy.
    TerminalBindings bindings{clock, TtyDevice::system(), store,
                              [this]() -> const QList<ConversationReader::ConversationInfo>& { return store.published(); }};
    StoreBoardHost boardHost{store};
    CodexChecksPort codexChecks;
    PermissionBoard board{clock, store, activity, monitor, bindings, boardHost, codexChecks};
    StoppedSessions stops{clock, store};
    ScriptedLifecycleHost lifecycleHost;
    SessionHolds holds;
    CompactionDisplay compaction{clock, store, lifecycleHost};
    ClearedSessionLinks cleared{clock, store, lifecycleHost};
    ProjectDetailsFill projectDetails{store, board, lifecycleHost};
    // Due passes are only noted as "refresh" in the lifecycle host, so no session is read from
    // disk through it.
    RefreshCoordinator refresh{clock, std::chrono::seconds(1), lifecycleHost.recordingRefresh()};
    // Comes after the board because it asks it for the hook session ids. One bundle for
    // activation, lifecycle and turn ends means that a change made by one is seen by the others.
    TurnParts parts{.clock = clock,
                    .store = store,
                    .activity = activity,
                    .stops = stops,
                    .compaction = compaction,
                    .cards = board,
                    .hookIds = board.hookSessionIds(),
                    .projectDetails = projectDetails,
                    .refresh = refresh,
                    .host = lifecycleHost,
                    .codexChecks = codexChecks};
    LivenessFacts liveness;
    PromptActivation activation{parts, holds, cleared, liveness};
    CodexRolloutMetas codexMetas;
    SessionLifecycle lifecycle{parts, codexMetas};
    TurnEnds turnEnds{parts};
};

/// The owners in a fresh home, with the host recording what the `listened` owners announce.
template <auto... listened>
class SessionOwnersTest : public TempHomeTest, protected SessionOwners {
protected:
    // Runs after all owners are constructed, so anything announced during construction isn't
    // recorded. The temporary home is the first base class and is therefore built before the
    // owners and destroyed after them.
    void SetUp() override
    {
        // The base prepares first, then `listen` is called for each member pointer in `listened`,
        // from left to right. With `&SessionOwners::lifecycle` alone, turn ends go unrecorded;
        // with no arguments nothing is listened to.
        TempHomeTest::SetUp();
        (lifecycleHost.listen(this->*listened), ...);
    }
};
