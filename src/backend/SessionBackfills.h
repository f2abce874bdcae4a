#pragma once

#include "backend/MirrorParts.h"
#include "transcripts/ConversationInfo.h"

#include <QCoroTask>

#include <memory>

class AccountLink;
class BackendClient;
class Clock;
class TurnsSync;

/// One-shot repairs of the account's session rows: the finished sessions of the last two days
/// uploaded with their recent turns, and the project names of this device's rows brought in line
/// with their paths. Main thread only.
class SessionBackfills {
public:
    /// `parts.client` is null without a backend, and nothing is written then.
    SessionBackfills(const MirrorParts& parts, TurnsSync& turns);
    ~SessionBackfills();
    Q_DISABLE_COPY_MOVE(SessionBackfills)

    /// Uploads the finished sessions of the list, and the turns of those active in the last ten minutes.
    QCoro::Task<> uploadHistory(QList<ConversationReader::ConversationInfo> conversations);
    /// Renames this device's session rows (and the preferences) whose path now names another
    /// project; once per run, for the first account.
    QCoro::Task<> renameProjectsFromPathsOnce();

private:
    BackendClient* const m_client;
    const QString m_deviceId;
    Clock& m_clock;
    const AccountLink& m_account;
    TurnsSync& m_turns;
    bool m_projectsRenamed = false;
    /// Lent out weakly: a repair that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
