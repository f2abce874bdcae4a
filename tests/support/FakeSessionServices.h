#pragma once

#include "session/SessionServices.h"

#include <QList>
#include <QSet>
#include <QStringList>

/// Records the sessions handed to the backend mirror.
class RecordingSessionMirror final : public SessionMirror {
public:
    void backfillSessionHistory(const QList<ConversationReader::ConversationInfo>& conversations) override
    {
        backfills.append(conversations);
    }

    QList<QList<ConversationReader::ConversationInfo>> backfills;
};

/// Keeps in grace the cards whose permission keys the test lists, recording every card asked about.
class FakeCodexPermissionChecks final : public CodexPermissionChecks {
public:
    bool shouldKeepCodexPermissionInGrace(const PermissionInfo& permission) override
    {
        asked << permission.permissionKey();
        return keptInGrace.contains(permission.permissionKey());
    }

    QSet<QString> keptInGrace;
    QStringList asked;
};
