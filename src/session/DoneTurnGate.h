#pragma once

#include "session/DoneTurnVerification.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class DisplayState;
class DoneCardQueue;
class SessionMirror;
class SessionStore;

/// What the gate needs of the model around it: the mirror and the sessions'
/// sub-agents.
class DoneTurnHost {
public:
    virtual ~DoneTurnHost() = default;
    /// Runs `call` on the mirror after the current main-thread work, when a mirror is set.
    virtual void startMirrorTask(std::function<void(SessionMirror&)> call) = 0;
    /// The parent of a Codex sub-agent session; none for any other session.
    [[nodiscard]] virtual std::optional<QString>
    codexParentSessionId(const ConversationReader::ConversationInfo& conversation) const = 0;
    /// The sub-agents the last merge listed under the session.
    [[nodiscard]] virtual QList<ConversationReader::ConversationInfo> subAgentsOf(const QString& sessionId) const = 0;
};

/// Which finished turns earn a done card and how they are verified: a turn that is empty, muted,
/// stale, a sub-agent's or already shown earns none; the others' transcripts are read again until
/// the answer is there (a reread that finds a newer prompt or a cancelled turn drops the card),
/// and each turn passes once. Also the session just finished, shown for a few seconds. The cards
/// on show are `DoneCardQueue`'s; the marks of what was shown and notified are kept in `SessionStore`
/// and written by the gate alone. The session lifecycle's turn signals drive it. Main thread only.
class DoneTurnGate : public QObject {
    Q_OBJECT

public:
    DoneTurnGate(std::shared_ptr<Clock> clock, SessionStore& store, DoneCardQueue& cards, DisplayState& display,
                 DoneTurnHost& host, DoneTurnReads reads, QObject* parent = nullptr);
    ~DoneTurnGate() override;

    /// A stop's finished turn (`done`, listed as `listed` at `index`): a sub-agent's turn and one
    /// whose sub-agents still run raise no card; the others show as just done and pass the gate.
    void gateFinishedTurn(qsizetype index, const ConversationReader::ConversationInfo& done,
                          const ConversationReader::ConversationInfo& listed,
                          const std::optional<QString>& assistantText);
    /// A finished turn: drops what earns no card, shows a Codex turn at once and has the others'
    /// transcripts read again first (`immediate`, a refresh's report: one quick look for a new prompt).
    void showHighlight(const ConversationReader::ConversationInfo& conversation, bool immediate);
    /// Queues the turn's card unless empty, muted, stale or already shown; a newer card of the
    /// session replaces its old one in place and restarts the countdown.
    void presentHighlight(const ConversationReader::ConversationInfo& conversation);
    /// The turn's card was let onto the queue before.
    [[nodiscard]] bool isDoneTurnAlreadyNotified(const ConversationReader::ConversationInfo& conversation) const;

    // The session's turns as its lifecycle reports them.
    /// A transcript shows the turn finished: its card at once when the record has the answer,
    /// else once it is written (a Codex turn's always after a reread).
    void takeFinishedTurn(const ConversationReader::ConversationInfo& record);
    /// The session works again: what was noted of its finished turn goes, and its card unless `keepCard`.
    void reopenSession(const QString& sessionId, bool keepCard);
    /// The session's turn ends without a card: its marks, its turn's fingerprint and its card go.
    void cancelTurn(const QString& sessionId);
    /// The session waits on a request again: its shown card is no longer noted and it is no
    /// longer shown as just done.
    void reopenForPermission(const QString& sessionId);

    // The session's turns as a refresh finds them.
    /// The turn finished with `answer` while the app watched: noted as notified, its card at once.
    void showNotifiedTurn(const ConversationReader::ConversationInfo& conversation, const QString& answer);
    /// The turn held back while its sub-agents ran is let go; with `showsCard` it is shown as
    /// just done and its card presented.
    void releaseDeferredTurn(const ConversationReader::ConversationInfo& released, bool showsCard);
    /// A verification still pending for a session completed and unchanged for 5 s lapses.
    void lapseStaleVerifications(const QDateTime& now);

    /// The session whose turn just finished, shown for a few seconds.
    [[nodiscard]] const std::optional<ConversationReader::ConversationInfo>& justDone() const { return m_justDone; }
    void setJustDone(const ConversationReader::ConversationInfo& conversation, double seconds);
    void clearJustDone();

signals:
    void justDoneChanged();
    /// The session's finished turn went through to its card: its prompt dates no later stop.
    void promptSpent(const QString& sessionId);

private:
    // The marks of a session's card, changed only here.
    /// The card shown is no longer noted, nor the answer it was let through with.
    void withdrawShownCard(const QString& sessionId);
    /// The card that was to be shown, and its verification, are given up.
    void dropPendingCard(const QString& sessionId);
    /// Forgets that the session's finished turn was shown or is being verified.
    void forgetDoneCardMarks(const QString& sessionId);
    [[nodiscard]] qint64 runningSubagentTotal(const ConversationReader::ConversationInfo& conversation) const;
    [[nodiscard]] bool doneTurnFingerprint(const ConversationReader::ConversationInfo& conversation);
    void queueHighlight(const ConversationReader::ConversationInfo& conversation);
    void expireRecentlyPresented(const QString& sessionId, const QString& assistantText);
    void presentVerifiedDone(const ConversationReader::ConversationInfo& completed);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    DoneCardQueue& m_cards;
    DisplayState& m_display;
    DoneTurnHost& m_host;
    DoneTurnVerification m_verification;
    std::optional<ConversationReader::ConversationInfo> m_justDone;
    std::unique_ptr<ClockTimer> m_justDoneTimer;
    /// The 60 s windows in which a presented answer is not presented again.
    QHash<QString, std::shared_ptr<ClockTimer>> m_recentlyPresentedWindows;
};
