#pragma once

#include "session/PermissionBoardParts.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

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
    ~PermissionIntake() override;

    /// Records a hook's permission request as the session's pending card, once per request.
    void handle(const QString& event, const QJsonObject& payload);

signals:
    /// A hook's request is shown: the session waits on the user again.
    void requestShown(const QString& sessionId);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
