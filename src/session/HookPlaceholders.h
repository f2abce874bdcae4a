#pragma once

#include "transcripts/ConversationInfo.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class Clock;
class PermissionBoardHost;
class SessionStore;

/// The records of sessions a hook names before any refresh read them: published at once, working,
/// from the hook's folder and transcript, so that a card has a row to sit on; the folder's name and
/// git facts and, for Codex, the rollout's metadata follow once read off the main thread. Main
/// thread only.
class HookPlaceholders : public QObject {
    Q_OBJECT

public:
    HookPlaceholders(std::shared_ptr<Clock> clock, SessionStore& store, PermissionBoardHost& host,
                     QObject* parent = nullptr);

    [[nodiscard]] ConversationReader::ConversationInfo make(const QString& sessionId,
                                                            ConversationReader::AgentType agent,
                                                            const QJsonObject& payload) const;
    /// Lists `placeholder` (`reason` names the writer in the log) and starts reading its details;
    /// returns the session's record as listed.
    ConversationReader::ConversationInfo publish(const ConversationReader::ConversationInfo& placeholder,
                                                 const QJsonObject& payload, const QString& reason);

private:
    void fillDetails(const ConversationReader::ConversationInfo& placeholder, const QJsonObject& payload);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    PermissionBoardHost& m_host;
};
