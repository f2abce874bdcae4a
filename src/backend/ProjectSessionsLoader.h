#pragma once

#include "backend/MirrorParts.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ProjectHistory.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class TurnsSync;

/// More of a project's sessions for the phone: found on disk, paged as the phone asks, and
/// uploaded as session rows with their latest turn. Main thread only.
class ProjectSessionsLoader {
public:
    /// The answer of one load: the result's JSON text, or the error text when it failed.
    struct Outcome {
        bool loaded = false;
        QString text;
    };

    /// `parts.client` is null without a backend; `normaliser` names the project root of a path.
    ProjectSessionsLoader(const MirrorParts& parts, TurnsSync& turns,
                          ConversationReader::ProjectRootNormaliser normaliser);
    ~ProjectSessionsLoader();
    Q_DISABLE_COPY_MOVE(ProjectSessionsLoader)

    /// Loads the page `options` (the command's prompt) names of the sessions of `projectPath`.
    QCoro::Task<Outcome> load(std::optional<QString> projectPath, QString options);

private:
    /// The rows written, 0 without a backend or account; none when the write failed.
    QCoro::Task<std::optional<int>> upsertRows(QList<ConversationReader::ConversationInfo> sessions, QString folder);

    BackendClient* const m_client;
    const QString m_deviceId;
    Clock& m_clock;
    const AccountLink& m_account;
    TurnsSync& m_turns;
    const ConversationReader::ProjectRootNormaliser m_normaliser;
    /// Lent out weakly: a load that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
