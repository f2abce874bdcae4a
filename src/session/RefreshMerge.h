#pragma once

// The working state of one refresh merge, shared by the IslandViewModel_merge*.cpp files only.

#include "session/CodexParents.h"
#include "session/ConversationRecords.h"
#include "session/IslandViewModelPrivate.h"
#include "session/MergePhases.h"
#include "session/SessionLifecycle.h"

#include <QHash>
#include <QList>
#include <QSet>

struct IslandViewModelPrivate::MergePass {
    const RefreshSnapshot& snapshot;
    QDateTime now;
    /// The fresh list, rewritten in place by position until the first publication.
    QList<ConversationReader::ConversationInfo> gathered;
    /// The published record of each session at the start of the merge.
    QHash<QString, ConversationReader::ConversationInfo> previous;
    /// Session id → keys of the permissions its transcript shows pending (non-Claude).
    QHash<QString, QSet<QString>> jsonlKeys;
    /// The list the later phases reconcile with the published one.
    QList<ConversationReader::ConversationInfo> merged;
    CodexParents parents{snapshot.codexMetas};

    /// What the phases read: this pass's facts and the notes of `store` as they stand.
    [[nodiscard]] MergePhases::MergeView view(const SessionStore& store) const
    {
        return {.snapshot = snapshot, .store = store, .previous = previous, .now = now};
    }

    [[nodiscard]] std::optional<ConversationReader::ConversationInfo> previousOf(const QString& sessionId) const
    {
        const auto found = previous.constFind(sessionId);
        return found == previous.cend() ? std::nullopt : std::optional(*found);
    }
};


