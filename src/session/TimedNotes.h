#pragma once

#include "session/SessionInternal.h"
#include "session/SessionStore.h"

#include <QDateTime>
#include <QHash>
#include <QString>

/// Notes that stamp keys with the time they were seen and keep them only for a while.
namespace TimedNotes {

/// Forgets every session's stamps under `note` that are `retentionSecs` old or older, then tells
/// whether the session's `key` is younger than `windowSecs`. Every session is pruned because a
/// stamp outlives the activity of the session that wrote it.
template <typename Section>
[[nodiscard]] bool isRecent(SessionStore& store, QHash<QString, QDateTime> Section::*note, const QString& sessionId,
                            const QString& key, const QDateTime& now, double windowSecs, double retentionSecs)
{
    using SessionInternal::secondsBetween;
    bool recent = false;
    store.sweep([&](const QString& id, SessionNotes& notes) {
        QHash<QString, QDateTime>& stamps = NotesSection<Section>::of(notes).*note;
        stamps.removeIf([&](const auto& entry) { return secondsBetween(entry.value(), now) >= retentionSecs; });
        if (id != sessionId)
            return;
        const auto stamp = stamps.constFind(key);
        recent = stamp != stamps.cend() && secondsBetween(*stamp, now) < windowSecs;
    });
    return recent;
}

}  // namespace TimedNotes
