#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

/// A prompt activation waiting for its session to be published.
struct PendingActivation {
    QJsonObject data{};  ///< the hook payload that activated it
    std::optional<QString> prompt{};
    QDateTime timestamp{};

    bool operator==(const PendingActivation&) const = default;
};

/// A session cleared with "/clear", for linking it to the session that follows in its folder.
struct ClearedSession {
    QString cwd{};
    QDateTime timestamp{};

    bool operator==(const ClearedSession&) const = default;
};

/// The last screen captured of a Codex session's terminal.
struct CodexVisibleScreenSnapshot {
    QString tty{};
    QString screenText{};
    QDateTime capturedAt{};

    bool operator==(const CodexVisibleScreenSnapshot&) const = default;
};

/// The session model's notes between hook events and refresh passes: what the lifecycle
/// records when events arrive, and what the merge honours and ages out. Keys of the
/// per-request maps are "<session id>:<dedup key>" (first sightings add ":<time>").
/// Main thread only, like the model that owns it.
struct SessionBookkeeping {
    // Permission cards shown, and their per-session notes.
    QSet<QString> permissionSessionIds;
    QSet<QString> questionSessionIds;
    QHash<QString, QDateTime> permissionSetTime;
    QHash<QString, QString> permissionToolNames;
    QHash<QString, QSet<QString>> permissionRequestKeys;
    QHash<QString, QDateTime> codexPermissionFirstSeen;
    QSet<QString> staleJsonlPermissionCleanupKeys;
    QSet<QString> resolvedPermissionIds;
    QHash<QString, QDateTime> resolvedPermissionKeys;
    QHash<QString, QDateTime> deferredPermissionSyncTokens;
    /// Session id → command key of each resolved Codex shell command → when.
    QHash<QString, QHash<QString, QDateTime>> recentlyResolvedCodexBashCommandKeys;
    QHash<QString, QString> terminalTTYs;
    QHash<QString, QString> permissionExecutionTTYCache;
    /// Latest screen of each Codex session's terminal, from the screen scans.
    QHash<QString, CodexVisibleScreenSnapshot> codexVisibleScreenSnapshots;
    /// When each Codex request's screen was last scanned at once.
    QHash<QString, QDateTime> codexImmediateScreenScanTimes;

    // Local decisions, keyed "<candidate session id>:<dedup hash>".
    /// Time of the last delivery attempt; a fresh one throttles a repeated click.
    QHash<QString, QDateTime> permissionDecisionAttempts;
    /// The decision taken and when, for a hook that asks again moments later.
    QHash<QString, QString> lastPermissionDecision;
    QHash<QString, QDateTime> lastPermissionDecisionTime;

    // Stops, activations and compactions.
    QHash<QString, QDateTime> stoppedSessionIds;
    QHash<QString, QDateTime> loggedStoppedUserOnlySuppressions;
    QHash<QString, QDateTime> recentlyActivatedIds;
    QHash<QString, PendingActivation> pendingActivations;
    QHash<QString, ClearedSession> recentlyClearedSessions;
    QHash<QString, QString> preActivationAssistantMsg;
    QHash<QString, QDateTime> recentlyCompactedIds;
    QSet<QString> compactingSessionIds;
    QHash<QString, QDateTime> compactingStartTime;
    /// Sessions whose compaction display has an end scheduled.
    QSet<QString> compactingDismissScheduled;
    QHash<QString, QDateTime> lastToolStart;
    QHash<QString, QDateTime> lastToolEnd;
    /// When an approval let the session's waiting tool run; dropped at that tool's end.
    QHash<QString, QDateTime> approvedToolRuns;
    QHash<QString, QDateTime> lastHookActivity;
    QHash<QString, QDateTime> questionSetTime;
    QHash<QString, QDateTime> recentAskUserQuestionEndTime;
    /// Escalated Codex tool starts, keyed "<session id>:<request key>".
    QHash<QString, QDateTime> codexEscalatedToolStartKeys;
    /// Sessions whose current turn already played its done sound.
    QSet<QString> doneSoundPlayed;
    /// Time of each session's last prompt submit.
    QHash<QString, QDateTime> lastPromptSubmitTimes;

    // Done cards.
    QSet<QString> highlightedSessionIds;
    QHash<QString, QString> notifiedDoneMessages;
    /// The last turn of each session let onto the queue.
    QHash<QString, QString> notifiedDoneTurnFingerprints;
    /// The answer of each session's card queued within the last 60 s.
    QHash<QString, QString> recentlyPresentedDoneMessages;
    QSet<QString> pendingDoneVerification;
    QHash<QString, ConversationReader::ConversationInfo> deferredDoneConvs;

    // The idle sweep.
    /// The completion each session was last reported idle for; a later completion is reported again.
    QHash<QString, QDateTime> idleReportedCompletions;
};
