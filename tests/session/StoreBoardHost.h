#pragma once

// A permission-board host that is not the session model, for tests that build the board's
// neighbours for real.

#include "session/ConversationRecords.h"
#include "session/PermissionBoardHost.h"
#include "session/SessionStore.h"
#include "support/FakeSessionServices.h"

/// The records of the store it is given and a recording mirror reached at once.
class StoreBoardHost final : public PermissionBoardHost {
public:
    explicit StoreBoardHost(const SessionStore& store) : store(store) {}

    std::optional<ConversationReader::ConversationInfo> hookConversation(const QString& sessionId) const override
    {
        const auto index = firstIndexOfSession(store.published(), sessionId);
        return index ? std::optional(store.published().at(*index)) : std::nullopt;
    }
    void fillProjectDetails(const QString&, const QString&, std::function<ConversationReader::ProjectPathAndName()>) override {}
    void runHoldingSession(const QString&, std::function<std::function<void()>()> read) override { read()(); }
    SessionMirror* mirror() const override { return &recording; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(recording); }
    void playPermissionSound(const QString&) override {}

    const SessionStore& store;
    mutable RecordingSessionMirror recording;
};
