#pragma once

#include "transcripts/FolderChangeJournal.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace ConversationReader::detail {

/// What one read of the sessions rested on besides its files' contents: the folders it listed
/// (their contents vouched for by the watcher's journal from the read's mark on), the facts from
/// outside them it was given (process probes, project identities) with a way to ask each again,
/// and the first instant at which an age it compared crosses one of the readers' limits. While
/// all of it holds, the read would give the same records again. While one lives on a thread,
/// the readers there report to it; elsewhere the reports cost nothing.
class ReadDependencies {
public:
    /// Ages are also weighed against `lookBackSecs`, after which a file leaves the read.
    ReadDependencies(const QDateTime& now, double lookBackSecs);
    /// The part of `read` carried on by another thread: made there, it takes that thread's
    /// reports from the same mark on, and `read` takes them over with absorb() once it is done.
    struct BranchOf {
        const ReadDependencies& read;
    };
    explicit ReadDependencies(BranchOf branch);
    ~ReadDependencies();
    Q_DISABLE_COPY_MOVE(ReadDependencies)

    [[nodiscard]] static ReadDependencies* current();

    /// Whether a read at `now` would rest on the same: no folder changed, no age crossed a limit
    /// and every outside fact is answered as before. Asks the outside facts again.
    [[nodiscard]] bool stillHold(const QDateTime& now) const;

    /// Stops reporting to this one from this thread (the read is done).
    void close();

    /// Rests also on what a closed branch of this read rested on.
    void absorb(const ReadDependencies& branch);
    /// The same, but on the state of those project folders only that `folderShown` names: the
    /// branch read records of other folders that the read then left out.
    void absorb(const ReadDependencies& branch, const std::function<bool(const QString& folder)>& folderShown);

private:
    friend void noteFolderListed(const QString& folder, bool exists);
    friend void noteAge(double ageSecs, const QDateTime& now);
    friend void noteChangeAt(const QDateTime& instant);
    friend void noteChangeWithin(std::chrono::milliseconds delay);
    friend void noteOutsideFact(const QString& key, const std::function<bool(const QDateTime& now)>& askedAgain);
    friend void noteProjectFolderFact(const QString& folder, std::chrono::milliseconds heldFor,
                                      const std::function<bool()>& askedAgain);

    // What the read took from a project folder's state, and until when it may be kept.
    struct FolderFact {
        QDateTime until;
        std::function<bool()> askedAgain;
    };

    FolderChangeJournal::Mark m_mark;
    QDateTime m_readAt;
    double m_lookBackSecs;
    QSet<QString> m_folders;
    QHash<QString, std::function<bool(const QDateTime& now)>> m_facts;
    QHash<QString, FolderFact> m_folderFacts;  // by project folder
    std::optional<QDateTime> m_changesAt;
    ReadDependencies* m_outer;
    bool m_open = true;
};

/// The read listed `folder` (or found it missing: then its creation shows in its parent).
void noteFolderListed(const QString& folder, bool exists);
/// The read compared an age of `ageSecs` at `now` with its limits.
void noteAge(double ageSecs, const QDateTime& now);
/// Something the read found changes at `instant` however the files stay.
void noteChangeAt(const QDateTime& instant);
/// The same, `delay` after the read began (for what is timed by another clock than the read's).
void noteChangeWithin(std::chrono::milliseconds delay);
/// The read took a fact from outside the watched folders; `askedAgain` tells whether it is still
/// answered the same. Noted once per key and read.
void noteOutsideFact(const QString& key, const std::function<bool(const QDateTime& now)>& askedAgain);
/// The read took what it shows of a project folder from the folder's state, for `heldFor` from
/// the read's start; `askedAgain` tells whether that state is still the same. Noted once per
/// folder and read.
void noteProjectFolderFact(const QString& folder, std::chrono::milliseconds heldFor,
                           const std::function<bool()>& askedAgain);
/// Whether a read reports to a ReadDependencies on this thread (lets a caller skip building a key).
[[nodiscard]] bool readDependenciesNoted();

}  // namespace ConversationReader::detail
