#pragma once

#include "session/PermissionBoardParts.h"
#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class HookPlaceholders;
class PermissionExecutionLink;

/// The hooks' permission requests on their way to a card: once per request (the same request
/// asked again is a duplicate, and a blocking hook asking again moments after an answer gets that
/// answer), withheld when a Codex rollout shows it answered, else shown with its session waiting
/// on it. Says with `requestShown` when a card went up. Main thread only.
class PermissionIntake : public QObject {
    Q_OBJECT

public:
    PermissionIntake(PermissionBoardParts parts, PermissionExecutionLink& executionLink, HookPlaceholders& placeholders,
                     QObject* parent = nullptr);

    /// Records a hook's permission request as the session's pending card, once per request.
    void handle(const QString& event, const QJsonObject& payload);

signals:
    /// A hook's request is shown: the session waits on the user again.
    void requestShown(const QString& sessionId);

private:
    void repeatRecentDecision(const QString& sessionId, const QJsonObject& payload);
    void present(const QString& event, const QJsonObject& payload, PermissionInfo card);
    /// The pre-present check once the rollout's modification date (absent: no rollout) is read.
    void presentUnlessAnswered(const QString& event, const QJsonObject& payload, const PermissionInfo& card,
                               const std::optional<QDateTime>& rolloutModified);
    void show(const QString& event, const QJsonObject& payload, PermissionInfo card);
    /// Every record of the session shows the request; a session not read yet gets a placeholder.
    /// Returns the record the backend mirror is given.
    ConversationReader::ConversationInfo showSessionAwaitingPermission(const PermissionInfo& card,
                                                                       const QJsonObject& payload);

    PermissionBoardParts m_parts;
    PermissionExecutionLink& m_executionLink;
    HookPlaceholders& m_placeholders;
};
