#pragma once

#include <memory>

class Clock;
class CodexChecksPort;
class HookSessionIds;
class PendingPermissionCards;
class PendingPermissionPublisher;
class PermissionBoardHost;
class PermissionRequests;
class PermissionResolutions;
class SessionStore;

/// What the board's request owners share, built once by the board: the clock, the session notes,
/// the requests' keys, the cards, what answered them, the cards' publisher, the board's host, the
/// sessions hooks name and the Codex checks.
struct PermissionBoardParts {
    std::shared_ptr<Clock> clock;
    SessionStore& store;
    PermissionRequests& requests;
    PendingPermissionCards& cards;
    PermissionResolutions& resolutions;
    PendingPermissionPublisher& publisher;
    PermissionBoardHost& host;
    const HookSessionIds& hookIds;
    const CodexChecksPort& codexChecks;
};
