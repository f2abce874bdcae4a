#pragma once

#include "backend/PermissionDecisionIntake.h"
#include "backend/PermissionPublisher.h"

struct BackendMirrorPrivate;

/// The mirror's side of publishing the prompts and of taking the phone's decisions: its session
/// rows, the phone's live activity and the commands held back behind a request.
class MirrorPermissionHost final : public PermissionPublisher::Host, public PermissionDecisionIntake::Host {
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
