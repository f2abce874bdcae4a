#pragma once

#include "session/PermissionBoardParts.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class CodexPermissionRequests;
struct ProcessSnapshot;
namespace MergePhases {
struct TranscriptPermission;
enum class TranscriptGate;
}  // namespace MergePhases

/// The requests a session's transcript shows, and the transcript requests' section of the notes:
/// when each Codex request was first seen in its rollout, and which stale requests had their
/// backend rows retired. Does what the merge's transcript gate decided, and ends the requests a
/// transcript shows over. Says with `waitEnded` when a session no longer waits on a request.
/// Main thread only.
class TranscriptRequests : public QObject {
    Q_OBJECT

public:
    TranscriptRequests(PermissionBoardParts parts, CodexPermissionRequests& codex, QObject* parent = nullptr);
    ~TranscriptRequests() override;

    // First sightings of Codex requests, by first-sighting key.
    /// The first sighting, noted `now` unless one is known.
    QDateTime noteFirstSighting(const QString& sessionId, const QString& firstSeenKey, const QDateTime& now);
    [[nodiscard]] bool hasFirstSighting(const QString& sessionId, const QString& firstSeenKey) const;
    /// The request's card is shown: its sightings end.
    void forgetSightingsOf(const QString& sessionId, const QString& dedupKey);
    /// Forgets first sightings older than `secs` of the sessions not in `published`; a sighting
    /// matters while its session is shown.
    void pruneSightings(const QDateTime& now, const QSet<QString>& published, double secs);

    /// Does what the merge's gate decided for a request its transcript shows, with `seenFor`
    /// seconds since its first sighting under `firstSeenKey`.
    void settleGate(const MergePhases::TranscriptPermission& permission, MergePhases::TranscriptGate gate,
                    const QString& firstSeenKey, double seenFor, const ProcessSnapshot* processes);
    /// The transcript shows the session's requests over (`done`: its turn finished): its cards
    /// leave as resolved, its permission state and first sightings end, its backend rows are consumed.
    void resolve(const ConversationReader::ConversationInfo& record, bool done, const QDateTime& now);
    /// The transcript shows the session's requests over: unless a Codex prompt of it is still on
    /// screen, its cards leave unresolved and its permission notes, first sightings and
    /// resolutions end.
    void end(const ConversationReader::ConversationInfo& record, const QDateTime& now);

signals:
    /// The session waits on no request now: its card notes and the phone's decision polling end.
    void waitEnded(const QString& sessionId);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
