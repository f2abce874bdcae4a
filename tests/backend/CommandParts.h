#pragma once

#include "backend/CodexRemoteSessions.h"
#include "backend/CodexResumes.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/SessionRowMirror.h"

#include "support/FakeMirrorHost.h"

#include <memory>

/// The mirror's side of a prompt delivery for tests that ask it nothing but a quiet answer.
struct QuietDeliveryHost : PromptDeliveryHost {
    void persistProjectPath(const QString&, const std::optional<QString>&, const std::optional<QString>&) override {}
    void recordDispatchedCommand(const QString&, const QString&, const QString&) override {}
    QCoro::Task<> mirrorSession(ConversationReader::ConversationInfo) override { co_return; }
    QCoro::Task<> completeInlinePrompt(QString, std::optional<QString>,
                                       std::optional<ConversationReader::ConversationInfo>) override
    {
        co_return;
    }
};

/// What a phone command reaches beside its rows: the app, played by a fake, and the Codex
/// sessions the phone drives with their resumes. `client` is null without a backend; it and
/// `clock` must outlive the parts.
struct CommandParts {
    CommandParts(BackendClient* client, const Clock& clock)
        : codexSessions(host, clock), codexResumes(host, client, clock, codexSessions, sessionRows, nullptr)
    {
    }

    std::shared_ptr<FakeMirrorHost> fakeHost = std::make_shared<FakeMirrorHost>();
    std::shared_ptr<MirrorHost> host = fakeHost;
    SessionRowMirror sessionRows;
    CodexRemoteSessions codexSessions;
    CodexResumes codexResumes;
};
