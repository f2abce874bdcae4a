#pragma once

#include "backend/SessionRowsSync.h"
#include "backend/TurnsSync.h"

class BackendMirror;

/// The mirror's answers to the questions its sync collaborators ask of the rest of it.
class MirrorSyncHost final : public TurnsSync::Host, public SessionRowsSync::Host {
public:
    explicit MirrorSyncHost(BackendMirror& mirror);

    [[nodiscard]] std::optional<QString> takeDispatchedCommand(const QString& sessionId,
                                                               const QString& prompt) override;
    QCoro::Task<> syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations) override;

private:
    BackendMirror& m_mirror;
};
