#pragma once

#include <memory>

class Clock;
class CodexChecksPort;
class CompactionDisplay;
class HookSessionIds;
class LifecycleHost;
class ProjectDetailsFill;
class RefreshCoordinator;
class SessionCardsView;
class SessionStore;
class StoppedSessions;
class TurnActivity;

/// The state every turn owner works over, built once by the model that owns each part: the
/// published list and its notes, the turn's marks, the stops, the compaction shown, the cards on
/// show, the sessions hooks name, the project details, the refresh passes, the model's own
/// ports and the Codex checks.
struct TurnParts {
    std::shared_ptr<Clock> clock;
    SessionStore& store;
    TurnActivity& activity;
    StoppedSessions& stops;
    CompactionDisplay& compaction;
    SessionCardsView& cards;
    const HookSessionIds& hookIds;
    ProjectDetailsFill& projectDetails;
    RefreshCoordinator& refresh;
    LifecycleHost& host;
    const CodexChecksPort& codexChecks;
};
