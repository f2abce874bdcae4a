#pragma once

// The listing step the transcript readers share; not part of ConversationReader's interface.

#include "transcripts/FolderChangeJournal.h"
#include "transcripts/Liveness.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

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

/// How many of a folder's files a listing keeps, the most recently written: every record a listing
/// keeps (a path, a date, a usage count's state) is paid per file, and a folder of a hundred
/// thousand files written together would hold them all.
inline constexpr qsizetype kListedFilesPerFolder = 2'000;

/// The `limit` latest of a stream of items, kept in a heap of at most `limit` while the stream goes
/// by. `Later(a, b)` says whether `a` is later than `b`; it must order items strictly and totally.
template <typename Item, typename Later>
class NewestItems {
public:
    NewestItems(qsizetype limit, Later later) : m_limit(size_t(std::max<qsizetype>(limit, 0))), m_later(later) { }

    /// Keeps `item` if it is among the latest so far; returns what this left out (`item` itself
    /// or the earliest kept), if anything.
    std::optional<Item> offer(Item item)
    {
        if (m_kept.size() < m_limit) {
            m_kept.push_back(std::move(item));
            std::push_heap(m_kept.begin(), m_kept.end(), m_later);
            return std::nullopt;
        }
        m_leftOut = true;
        if (m_kept.empty() || !m_later(item, m_kept.front()))
            return item;
        std::pop_heap(m_kept.begin(), m_kept.end(), m_later);
        std::swap(m_kept.back(), item);
        std::push_heap(m_kept.begin(), m_kept.end(), m_later);
        return item;
    }

    /// Whether any item offered was left out.
    [[nodiscard]] bool leftOut() const { return m_leftOut; }

    /// The kept items, latest first.
    [[nodiscard]] QList<Item> take() &&
    {
        std::sort_heap(m_kept.begin(), m_kept.end(), m_later);
        return QList<Item>(std::make_move_iterator(m_kept.begin()), std::make_move_iterator(m_kept.end()));
    }

private:
    size_t m_limit;
    Later m_later;
    std::vector<Item> m_kept;  // a heap whose front is the earliest kept
    bool m_leftOut = false;
};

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
/// A folder of more than kListedFilesPerFolder entries is listed again every time instead of kept.
[[nodiscard]] std::optional<QStringList> cachedFolderNames(const QString& folder);

/// Hands each of cachedFolderNames to `visit` without a list of a folder it does not keep; false
/// when the folder cannot be listed.
bool forEachCachedFolderName(const QString& folder, const std::function<void(const QString& name)>& visit);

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

/// The kListedFilesPerFolder most recently written files of `folder` whose names end in `suffix`,
/// newest first, with their dates and sizes (watchedFileAttributes, kept for those files only;
/// unreadable files and anything but regular files left out); absent when the folder cannot be
/// listed.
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
    Q_DISABLE_COPY_MOVE(FolderFilesReadMemo)

    /// The memo in force on this thread, if any.
    [[nodiscard]] static FolderFilesReadMemo* current();

    /// The journal's mark when this memo was made: its answers are no newer.
    [[nodiscard]] FolderChangeJournal::Mark madeAt() const { return m_madeAt; }

    /// Puts a memo (or none) in force on another thread that carries on the same read.
    class Sharing {
    public:
        explicit Sharing(FolderFilesReadMemo* memo);
        ~Sharing();
        Q_DISABLE_COPY_MOVE(Sharing)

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
    FolderChangeJournal::Mark m_madeAt;
    FolderFilesReadMemo* m_outer;
};

/// The files in listing order (unsorted: cheap on folders of thousands), but for folders cut to
/// their newest; absent when the root cannot be listed.
[[nodiscard]] std::optional<QList<ListedTranscript>> listChangedTranscripts(const TranscriptListing& listing);

}  // namespace ConversationReader::detail
