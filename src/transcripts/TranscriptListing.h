#pragma once

// The listing step the transcript readers share; not part of ConversationReader's interface.

#include "transcripts/Liveness.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace ConversationReader::detail {

/// A file found by listChangedTranscripts.
struct ListedTranscript {
    QString folder;      ///< the entry of the root it lies under (an encoded project, a project name)
    QString folderPath;  ///< the folder that holds it
    QString name;
    QString path;
    FileAttributes attributes;
};

/// Date and size of a regular file; absent when unreadable or anything else.
using FileAttributeReader = std::function<std::optional<FileAttributes>(const QString& path)>;

/// How many of a folder's files a read of recent sessions takes, the most recently written: a
/// folder of many thousands written together would otherwise cost a record, a parse and a log
/// line for each, where the list shows a few dozen sessions in all.
inline constexpr qsizetype kRecentTranscriptsPerFolder = 64;

/// Which files to list: `root/<entry>[/<subfolder>]/*<suffix>` changed strictly after `changedAfter`.
struct TranscriptListing {
    QString root;
    QString subfolder{};  ///< below each entry of the root; empty: the entry itself
    QString suffix;
    std::optional<QDateTime> changedAfter{};  ///< every file when absent
    FileAttributeReader attributes{};  ///< regularFileAttributes when empty
    /// Only the most recently written this many files of each folder, newest first; all when absent.
    std::optional<qsizetype> newestPerFolder{};
};

/// DirectoryListing::names of a folder, listed again only once the transcript watcher saw an entry
/// come or go (FolderChangeJournal), or, for a folder it does not watch, once the folder's date moved.
[[nodiscard]] std::optional<QStringList> cachedFolderNames(const QString& folder);

/// Date and size of a regular file in a folder the transcript watcher watches, answered from memory while
/// it saw no write to the file; a file elsewhere is read by `unwatched`.
[[nodiscard]] std::optional<FileAttributes> watchedFileAttributes(const QString& path,
                                                                 const FileAttributeReader& unwatched);

/// A file of a folder, with its date and size.
struct FolderFile {
    QString name;
    QString path;
    FileAttributes attributes;
};

/// The files of `folder` whose names end in `suffix`, in listing order, with their dates and sizes
/// (watchedFileAttributes; unreadable files and anything but regular files left out); absent when
/// the folder cannot be listed.
/// A folder the transcript watcher watches is answered whole from memory while it saw nothing
/// come, go or change there, so an unchanged folder costs a pass one look-up, not one per file.
[[nodiscard]] std::optional<QList<FolderFile>> folderFiles(const QString& folder, const QString& suffix,
                                                         const FileAttributeReader& unwatched);

/// While one lives on a thread, folderFiles answers a folder it already answered there from that
/// answer, without reading a date again: a read that goes over the same folders twice (the dates
/// of every file first, then the files those dates select) reads each date once. One read only:
/// a later read must see what changed since.
class FolderFilesReadMemo {
public:
    FolderFilesReadMemo();
    ~FolderFilesReadMemo();
    FolderFilesReadMemo(const FolderFilesReadMemo&) = delete;
    FolderFilesReadMemo& operator=(const FolderFilesReadMemo&) = delete;

    /// The memo in force on this thread, if any.
    [[nodiscard]] static FolderFilesReadMemo* current();

    /// Puts a memo (or none) in force on another thread that carries on the same read.
    class Sharing {
    public:
        explicit Sharing(FolderFilesReadMemo* memo);
        ~Sharing();
        Sharing(const Sharing&) = delete;
        Sharing& operator=(const Sharing&) = delete;

    private:
        FolderFilesReadMemo* m_outer;
    };

    /// The answer this read already has for a folder and suffix, else `list()`'s, kept. Threads
    /// list apart (the halves of a read list different folders).
    [[nodiscard]] std::optional<QList<FolderFile>> answer(const QString& key,
                                                          const std::function<std::optional<QList<FolderFile>>()>& list);

private:
    std::mutex m_mutex;
    QHash<QString, std::optional<QList<FolderFile>>> m_answers;  // by folder and suffix
    FolderFilesReadMemo* m_outer;
};

/// The files in listing order (unsorted: cheap on folders of thousands), but for folders cut to
/// their newest; absent when the root cannot be listed.
[[nodiscard]] std::optional<QList<ListedTranscript>> listChangedTranscripts(const TranscriptListing& listing);

}  // namespace ConversationReader::detail
