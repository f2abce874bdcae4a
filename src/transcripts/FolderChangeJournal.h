#pragma once

#include <QHash>
#include <QString>

#include <mutex>

namespace ConversationReader {

/// What a folder watcher knows about the folders it watches: since when it watches each one,
/// when an entry was last added, removed or renamed there, and when each file in it was last
/// written. A reader that keeps a listing or a file's date takes a mark before reading and reads
/// again only once the watcher saw a change after that mark; about a folder nobody watches the
/// journal knows nothing, and its readers fall back to asking the disk. Thread-safe: the watcher
/// writes from its own thread while readers ask.
class FolderChangeJournal {
public:
    /// A point in the journal's order of events.
    using Mark = quint64;

    /// The journal the transcript watcher keeps and the readers ask.
    [[nodiscard]] static FolderChangeJournal& shared();

    // ── The watcher's side ────────────────────────────────────────────────────────────────

    /// Changes of `folder` are reported from now on; earlier reads cannot be vouched for.
    void startedWatching(const QString& folder);
    void stoppedWatching(const QString& folder);
    /// The entry `name` of a watched folder was added, removed or renamed.
    void entryChanged(const QString& folder, const QString& name);
    /// The file `name` of a watched folder was written, or its date or mode set.
    void fileChanged(const QString& folder, const QString& name);
    /// Events were lost: anything in any watched folder may have changed.
    void everythingChanged();
    /// Forgets every folder, as when the watcher stops.
    void clear();

    // ── The readers' side ─────────────────────────────────────────────────────────────────

    [[nodiscard]] bool isWatching(const QString& folder) const;
    /// The mark to keep with what is read after this call.
    [[nodiscard]] Mark mark() const;
    /// The folder is watched and no entry came or went after `listedAt`.
    [[nodiscard]] bool entriesUnchangedSince(const QString& folder, Mark listedAt) const;
    /// The file's folder is watched and the file was not written after `readAt`.
    [[nodiscard]] bool fileUnchangedSince(const QString& path, Mark readAt) const;
    /// The folder is watched and nothing in it came, went or was written after `readAt`.
    [[nodiscard]] bool folderUnchangedSince(const QString& folder, Mark readAt) const;

private:
    struct Folder {
        Mark watchedSince = 0;
        Mark entriesChangedAt = 0;
        Mark anyFileChangedAt = 0;
        QHash<QString, Mark> filesChangedAt;  // only files changed while watched
    };

    [[nodiscard]] Folder* watchedLocked(const QString& folder);

    mutable std::mutex m_mutex;
    Mark m_last = 0;
    QHash<QString, Folder> m_folders;
};

}  // namespace ConversationReader
