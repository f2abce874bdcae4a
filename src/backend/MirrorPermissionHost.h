#pragma once

#include "backend/PermissionBridge.h"

struct BackendMirrorPrivate;

/// The mirror's side of the permission bridge: its session rows and the phone's live activity.
class MirrorPermissionHost final : public PermissionBridge::Host {
public:
    explicit MirrorPermissionHost(BackendMirrorPrivate& mirror);

    [[nodiscard]] SessionRow sessionRow(const ConversationReader::ConversationInfo& conversation,
                                        const QString& userId) override;
    void commitSessionRow(const SessionRow& row) override;
    QCoro::Task<> refreshLiveActivity(bool force) override;
    QCoro::Task<> showResolvedLiveActivity(QString sessionId) override;
    void permissionSettled(const QString& sessionId) override;

private:
    BackendMirrorPrivate& m_mirror;
};
