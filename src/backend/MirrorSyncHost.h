#pragma once

#include "backend/LiveStatusSync.h"
#include "backend/SessionRowsSync.h"
#include "backend/TurnsSync.h"

struct BackendMirrorPrivate;

/// The mirror's answers to the questions its sync collaborators ask of the rest of it, and the
/// live activity's ear for the live status writes (made after them, since it reads their record).
class MirrorSyncHost final : public TurnsSync::Host, public SessionRowsSync::Host, public LiveStatusSync::Reports {
public:
    explicit MirrorSyncHost(BackendMirrorPrivate& mirror);

    [[nodiscard]] std::optional<QString> takeDispatchedCommand(const QString& sessionId,
                                                               const QString& prompt) override;
    QCoro::Task<> syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations) override;
    QCoro::Task<> statusWritten() override;
    QCoro::Task<> statusFailed(QString sessionId, QString state) override;

private:
    BackendMirrorPrivate& m_mirror;
};
