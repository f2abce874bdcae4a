#pragma once

#include "transcripts/ConversationInfo.h"

#include <functional>

class SessionMirror;

/// Where a session owner hands the backend mirror a call: after the current main-thread work,
/// and only while a mirror is set.
class MirrorTasks {
public:
    virtual ~MirrorTasks() = default;
    virtual void startMirrorTask(std::function<void(SessionMirror&)> call) = 0;
    /// The mirror syncs the record as it is now, without waiting for its next pass.
    void syncSessionNow(const ConversationReader::ConversationInfo& record);
};
