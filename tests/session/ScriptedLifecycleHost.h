/*
 * Test doubles for two interfaces of the session code: one answers questions about cards, the
 * other takes requests. The host writes signals and due refresh passes as short strings into a
 * single list, so a test can compare the order of events across several owners with one expected
 * list. An owner is recorded only from the moment `listen` is called for it; what it announced
 * earlier is lost. Mirror calls go to the recording mirror instead and leave no entry in that
 * list.
 */
#pragma once

// A lifecycle host and cards the tests script: the host records each request the turn owners
// make and each turn they announce, in order.

#include "session/ClaudeTranscriptTurns.h"
#include "session/CodexTranscriptTurns.h"
#include "session/PermissionBoard.h"
#include "session/PromptActivation.h"
#include "session/RefreshCoordinator.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionLifecycle.h"
#include "session/TurnEnds.h"
#include "support/FakeSessionServices.h"
#include "transcripts/ProjectIdentity.h"

#include <QStringList>

/// The cards the test gives.
class ScriptedCards final : public SessionCardsView {
public:
    // Read anew on each query, so a test may change it between steps and the next query sees the
    // change.
    QList<PermissionInfo> cards;

    // Filters by session id and keeps the order of `cards`; an id without cards gives an empty
    // list.
    QList<PermissionInfo> sessionPermissions(const QString& sessionId) const override
    {
        QList<PermissionInfo> mine;
        for (const PermissionInfo& card : cards)
            if (card.sessionId == sessionId)
                mine << card;
        return mine;
    }
    // Derived from the same filter, so the two answers cannot disagree.
    bool hasPendingPermission(const QString& sessionId) const override { return !sessionPermissions(sessionId).isEmpty(); }
    // This answer and the two below are fixed: whatever `cards` holds, the code under test sees no
    // question card, no recent question end and no recently resolved request.
    bool hasQuestionCard(const QString&) const override { return false; }
    bool hasRecentAskUserQuestionEnd(const QString&) override { return false; }
    bool wasRequestPermissionRecentlyResolved(const QString&, const QString&, const QString&,
                                              const std::optional<QString>&, double) override
    {
        return false;
    }
};

/// A host that records each request the turn owners make and each turn they announce, in order.
class ScriptedLifecycleHost final : public LifecycleHost {
public:
    QStringList requests;
    // Mutable because `mirror()` is const yet hands out a pointer through which calls are
    // recorded.
    mutable RecordingSessionMirror recordingMirror;

    SessionMirror* mirror() const override { return &recordingMirror; }
    // Runs the call before returning, so its effect on the mirror can be checked at once, without
    // an event loop.
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(recordingMirror); }
    // Code that asks this host for terminals has to cope with null.
    SessionTerminals* sessionTerminals() const override { return nullptr; }

    /// Passes of a refresh coordinator, recorded as "refresh" when one is due; none is gathered.
    [[nodiscard]] RefreshCoordinator::Host recordingRefresh()
    {
        // Asking for a refresh leaves no entry; only a pass that falls due does. `gather` returns
        // without delivering anything, and a step meant to follow waiting events runs immediately.
        // The callbacks capture this host, so it must outlive the coordinator that holds them.
        return {.onRequest = [] {},
                .onPassDue = [this](const QDateTime&) { note("refresh"); },
                .canListNewestFirst = [] { return false; },
                .gather = [](bool) {},
                .merge = [](const RefreshSnapshot&) {},
                .publishedCount = [] { return qsizetype(0); },
                .afterWaitingEvents = [](const std::function<void()>& step) { step(); }};
    }

    /// Records what the lifecycle and its transcript turns announce, beside the requests they make.
    void listen(SessionLifecycle& lifecycle)
    {
        // The lifecycle and its two transcript turn objects write the same wording, so an entry
        // doesn't tell which of the three announced it.
        listenToOutcomes(lifecycle);
        listenToOutcomes(lifecycle.claudeTurns());
        listenToOutcomes(lifecycle.codexTurns());
    }
    void listen(TurnEnds& turnEnds)
    {
        using ConversationReader::ConversationInfo;
        // Example: session "s1" with answer "ok" and a listed record without an assistant message
        // gives "stopped s1 ok listed -". A missing answer becomes empty text, which leaves two
        // spaces before "listed". The index argument is not recorded.
        QObject::connect(&turnEnds, &TurnEnds::turnStopped,
                         [this](qsizetype, const ConversationInfo& done, const ConversationInfo& listed,
                                const std::optional<QString>& answer) {
                             note("stopped " + done.sessionId + " " + answer.value_or(QString()) + " listed " +
                                  listed.lastAssistantMessage.value_or(QStringLiteral("-")));
                         });
        listenToOutcomes(turnEnds);
        QObject::connect(&turnEnds, &TurnEnds::quitMidTurn,
                         [this](const QString& sessionId) { note("quit mid-turn " + sessionId); });
    }
    // Adds aborted turns, which only this owner announces here, to the common outcomes.
    void listen(PromptActivation& activation)
    {
        listenToOutcomes(activation);
        QObject::connect(&activation, &PromptActivation::abortedTurnFound,
                         [this](const QString& sessionId) { note("aborted turn " + sessionId); });
    }

private:
    void note(const QString& request) { requests << request; }
    // Connects the signals shared by all turn owners. The connections capture this host without
    // naming it as context, so Qt doesn't drop them when the host goes: the host must outlive the
    // owner's last signal. Listening twice to one owner would record each announcement twice.
    void listenToOutcomes(TurnOutcomes& owner)
    {
        using ConversationReader::ConversationInfo;
        using T = TurnOutcomes;
        // Without an assistant message the entry ends in a space, as in "finished s1 ", and
        // expected strings must include it.
        QObject::connect(&owner, &T::turnFinished, [this](const ConversationInfo& c) {
            note("finished " + c.sessionId + " " + c.lastAssistantMessage.value_or(QString()));
        });
        QObject::connect(&owner, &T::reactivated, [this](const QString& sessionId, bool keepsCard) {
            // The suffix appears only when the card is kept; otherwise the entry ends with the
            // session id.
            note("reactivated " + sessionId + (keepsCard ? " keeping its card" : ""));
        });
        QObject::connect(&owner, &T::waitEnded, [this](const QString& sessionId) { note("wait ended " + sessionId); });
        QObject::connect(&owner, &T::requestsOutlivedTurn,
                         [this](const QString& sessionId) { note("requests outlived " + sessionId); });
        QObject::connect(&owner, &T::turnCancelled, [this](const QString& sessionId) { note("cancelled " + sessionId); });
        QObject::connect(&owner, &T::requestsAbandoned, [this](const QString& sessionId, const QString& reason) {
            note("requests abandoned " + sessionId + " " + reason);
        });
        QObject::connect(&owner, &T::sessionLeft, [this](const QString& sessionId) { note("left " + sessionId); });
    }
};
