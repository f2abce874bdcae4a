#pragma once

// A lifecycle host and cards the tests script: the host records each request the lifecycle and
// its parts make and each turn the lifecycle announces, in order.

#include "session/PermissionBoard.h"
#include "session/PromptActivation.h"
#include "session/SessionLifecycle.h"
#include "session/TurnEnds.h"
#include "support/FakeSessionServices.h"
#include "transcripts/ProjectIdentity.h"

#include <QStringList>

/// The cards the test gives.
class ScriptedCards final : public SessionCardsView {
public:
    QList<PermissionInfo> cards;

    QList<PermissionInfo> sessionPermissions(const QString& sessionId) const override
    {
        QList<PermissionInfo> mine;
        for (const PermissionInfo& card : cards)
            if (card.sessionId == sessionId)
                mine << card;
        return mine;
    }
    bool hasPendingPermission(const QString& sessionId) const override { return !sessionPermissions(sessionId).isEmpty(); }
    bool hasQuestionCard(const QString&) const override { return false; }
    bool hasRecentAskUserQuestionEnd(const QString&) override { return false; }
    bool wasRequestPermissionRecentlyResolved(const QString&, const QString&, const QString&,
                                              const std::optional<QString>&, double) override
    {
        return false;
    }
};

/// A host that records each request the lifecycle makes and each turn it announces, in order.
class ScriptedLifecycleHost final : public LifecycleHost {
public:
    QStringList requests;
    mutable RecordingSessionMirror recordingMirror;

    SessionMirror* mirror() const override { return &recordingMirror; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(recordingMirror); }
    void requestRefresh(bool force) override { note(force ? "refresh forced" : "refresh"); }
    void throttledRefresh() override { note("throttled refresh"); }
    QString hookSessionId(const QJsonObject& payload) const override
    {
        return payload.value(QLatin1String("session_id")).toString();
    }
    bool isRecentlyActive(const QString&, ConversationReader::AgentType) const override { return false; }
    void refreshPastThrottle() override { note("refresh past throttle"); }
    SessionTerminals* sessionTerminals() const override { return nullptr; }
    CodexPermissionChecks* codexChecks() const override { return nullptr; }

    /// Records what the lifecycle announces, beside the requests it makes.
    void listen(SessionLifecycle& lifecycle)
    {
        using ConversationReader::ConversationInfo;
        QObject::connect(&lifecycle, &SessionLifecycle::turnFinished, [this](const ConversationInfo& c) {
            note("finished " + c.sessionId + " " + c.lastAssistantMessage.value_or(QString()));
        });
        listenToReactivation(lifecycle);
        QObject::connect(&lifecycle, &SessionLifecycle::waitEnded,
                         [this](const QString& sessionId) { note("wait ended " + sessionId); });
        QObject::connect(&lifecycle, &SessionLifecycle::requestsOutlivedTurn,
                         [this](const QString& sessionId) { note("requests outlived " + sessionId); });
        listenToEnds(lifecycle);
    }

    void listen(TurnEnds& turnEnds)
    {
        using ConversationReader::ConversationInfo;
        QObject::connect(&turnEnds, &TurnEnds::turnStopped,
                         [this](qsizetype, const ConversationInfo& done, const ConversationInfo& listed,
                                const std::optional<QString>& answer) {
                             note("stopped " + done.sessionId + " " + answer.value_or(QString()) + " listed " +
                                  listed.lastAssistantMessage.value_or(QStringLiteral("-")));
                         });
        listenToEnds(turnEnds);
        QObject::connect(&turnEnds, &TurnEnds::quitMidTurn,
                         [this](const QString& sessionId) { note("quit mid-turn " + sessionId); });
    }
    void listen(PromptActivation& activation)
    {
        listenToReactivation(activation);
        QObject::connect(&activation, &PromptActivation::abortedTurnFound,
                         [this](const QString& sessionId) { note("aborted turn " + sessionId); });
    }

private:
    void note(const QString& request) { requests << request; }
    template <typename Owner>
    void listenToReactivation(Owner& owner)
    {
        QObject::connect(&owner, &Owner::reactivated, [this](const QString& sessionId, bool keepsCard) {
            note("reactivated " + sessionId + (keepsCard ? " keeping its card" : ""));
        });
    }
    /// The ends the lifecycle and the turn ends announce alike.
    template <typename Owner>
    void listenToEnds(Owner& owner)
    {
        QObject::connect(&owner, &Owner::turnCancelled, [this](const QString& sessionId) { note("cancelled " + sessionId); });
        QObject::connect(&owner, &Owner::requestsAbandoned, [this](const QString& sessionId, const QString& reason) {
            note("requests abandoned " + sessionId + " " + reason);
        });
        QObject::connect(&owner, &Owner::sessionLeft, [this](const QString& sessionId) { note("left " + sessionId); });
    }
};
