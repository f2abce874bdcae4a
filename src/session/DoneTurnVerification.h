#pragma once

#include "session/DoneTurns.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class Clock;
class ClockTimer;
class DoneTurnHost;
class SessionStore;

/// The reads a finished turn's verification makes; the agents' transcripts unless replaced.
struct DoneTurnReads {
    /// Reads the turn's transcript once. Blocking: off the main thread only.
    std::function<DoneTurnRereadResult(const DoneVerificationRequest&)> reread;
    /// A user prompt has arrived after the reported turn. Blocking: off the main thread only.
    std::function<bool(const ConversationReader::ConversationInfo&)> hasNewUserMessageSince;
    /// The transcript's modification date; the epoch when unreadable.
    std::function<QDateTime(const QString& path)> modifiedAt;

    [[nodiscard]] static DoneTurnReads standard();
};

/// Reads a finished turn's transcript again, off the main thread and as often as its retries
/// allow, until the answer is there, and writes the completed record back over the published
/// one. A reread that finds a newer prompt or a cancelled turn, or a transcript written while
/// the answer settles, ends it without a card. Says how each verification ends; the done marks
/// are the gate's. Main thread only.
class DoneTurnVerification : public QObject {
    Q_OBJECT

public:
    DoneTurnVerification(std::shared_ptr<Clock> clock, SessionStore& store, DoneTurnHost& host, DoneTurnReads reads,
                         QObject* parent = nullptr);
    ~DoneTurnVerification() override;

    void verify(const DoneVerificationRequest& request);
    /// A refresh reports turns late, so one look for a newer prompt, shortly, is enough.
    void checkForNewPromptSoon(const ConversationReader::ConversationInfo& conversation);

signals:
    /// The turn's answer is read and its record completed.
    void verified(const ConversationReader::ConversationInfo& completed);
    /// The quick look found no newer prompt.
    void noNewPrompt(const ConversationReader::ConversationInfo& conversation);
    /// The verification ends without a card.
    void gaveUp(const QString& sessionId);
    /// The session went on past the turn: a newer prompt, or a write while the answer settled.
    void turnWentOn(const QString& sessionId);

private:
    /// Runs `work` on the main thread after `delaySecs` while this lives.
    void runAfter(double delaySecs, std::function<void()> work);
    void takeReread(const DoneVerificationRequest& request, const DoneTurnRereadResult& result);
    void retry(DoneVerificationRequest request);
    void cancelCodexTurn(const QString& sessionId, const DoneTurnRereadResult& result);
    void settle(const QString& sessionFile, const QDateTime& start,
                const ConversationReader::ConversationInfo& completed);
    /// Writes the record over the session's published one, when listed, and syncs it.
    void storeRecord(const ConversationReader::ConversationInfo& record);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    DoneTurnHost& m_host;
    DoneTurnReads m_reads;
    /// The pending rereads and settle checks.
    QHash<QString, std::shared_ptr<ClockTimer>> m_steps;
    quint64 m_stepSequence = 0;
};
