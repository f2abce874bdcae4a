#pragma once

#include "transcripts/FileCache.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

namespace ConversationReader::detail {

// What a session file's parse can find, told from its bytes alone: a pass asks it of the
// sessions its limits leave out, to show that none of them could be live or move up the list.

/// What the bytes of a Claude transcript's message window let its parse find.
struct WindowBounds {
    /// No unanswered access request can be in it: the tool's name is nowhere, and no escape
    /// could spell it or a key in other bytes.
    bool asksNoPermission = false;
    /// Every stamp of it is an internet date no later than the file's date.
    bool datedWithinFile = false;

    bool operator==(const WindowBounds&) const = default;
};

/// The bounds of a window as read from a file dated `fileDate`.
[[nodiscard]] WindowBounds windowBoundsOf(QByteArrayView window, const QDateTime& fileDate);
/// The bounds of the window the message parse reads of the transcript at `path`, read again only
/// once the file changed; none hold for a file that cannot be read.
[[nodiscard]] WindowBounds transcriptWindowBounds(const QString& path, const FileStamp& stamp);

/// Whether a Codex rollout's bytes could hold an escalation request: its marker, or an escape
/// that could spell it.
[[nodiscard]] bool mayAskEscalation(QByteArrayView rollout);
/// mayAskEscalation of the rollout at `path`, read again only once the file changed; true for a
/// file that cannot be read.
[[nodiscard]] bool rolloutMayAskEscalation(const QString& path, const FileStamp& stamp);

/// Forgets every bound read.
void resetByteBounds();

}  // namespace ConversationReader::detail
