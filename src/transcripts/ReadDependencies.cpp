/*
 * Collects what a running read rested on, so that its result can be reused until something
 * relevant changes. Constructing a ReadDependencies puts it in a thread-local slot; the note
 * functions below write into whichever object is there and do nothing when the slot is empty. A
 * branch made on another thread starts from the same mark and time, is closed there and is then
 * merged with absorb(). stillHold() weighs the gathered folders, facts and earliest change instant
 * against the journal and a new time.
 */
#include "transcripts/ReadDependencies.h"

#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/TranscriptListing.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ConversationReader::detail {
namespace {

thread_local ReadDependencies* t_current = nullptr;

// Every limit a reader weighs an age against: a quiet reply or running sub-agent, a quiet turn,
// a listed sub-agent, a recently finished turn, an open rollout's hour, the longest tool call.
constexpr std::array kAgeLimitsSecs{kQuietReply, kQuietTurn, 300.0, kRecentlyFinished, 3600.0, 21'600.0};

// A listing shared with an earlier read is as old as that read: changes since are looked for from then.
FolderChangeJournal::Mark readMark()
{
    // Called from the constructor, before the read lists anything, so a change that comes during
    // the read counts as later than the mark.
    const FolderChangeJournal::Mark now = FolderChangeJournal::shared().mark();
    const FolderFilesReadMemo* memo = FolderFilesReadMemo::current();
    return memo ? std::min(now, memo->madeAt()) : now;
}

}  // namespace

ReadDependencies::ReadDependencies(const QDateTime& now, double lookBackSecs)
    : m_mark(readMark())
    , m_readAt(now)
    , m_lookBackSecs(lookBackSecs)
    , m_outer(std::exchange(t_current, this))
{
}

ReadDependencies::ReadDependencies(BranchOf branch)
    : m_mark(branch.read.m_mark)
    , m_readAt(branch.read.m_readAt)
    , m_lookBackSecs(branch.read.m_lookBackSecs)
    , m_outer(std::exchange(t_current, this))
{
}

ReadDependencies::~ReadDependencies()
{
    close();
}

void ReadDependencies::close()
{
    // The destructor calls this again after an explicit close(); by then the slot may hold another
    // object, which a second restore would push out.
    if (!m_open)
        return;
    m_open = false;
    // Puts the enclosing object back, so objects on one thread must be closed innermost first, and
    // on the thread that made them.
    t_current = m_outer;
}

void ReadDependencies::absorb(const ReadDependencies& branch)
{
    absorb(branch, [](const QString&) { return true; });
}

void ReadDependencies::absorb(const ReadDependencies& branch,
                              const std::function<bool(const QString& folder)>& folderShown)
{
    m_folders.unite(branch.m_folders);
    for (auto it = branch.m_facts.cbegin(); it != branch.m_facts.cend(); ++it)
        if (!m_facts.contains(it.key()))
            m_facts.insert(it.key(), it.value());
    for (auto it = branch.m_folderFacts.cbegin(); it != branch.m_folderFacts.cend(); ++it) {
        if (!folderShown(it.key()))
            continue;
        // Both sides noted this folder: the earlier expiry wins, so 10 s here and 4 s in the
        // branch leave 4 s, with the question already held here.
        if (const auto noted = m_folderFacts.find(it.key()); noted != m_folderFacts.end())
            noted->until = std::min(noted->until, it->until);
        else
            m_folderFacts.insert(it.key(), it.value());
    }
    if (branch.m_changesAt && (!m_changesAt || *branch.m_changesAt < *m_changesAt))
        m_changesAt = branch.m_changesAt;
}

ReadDependencies* ReadDependencies::current()
{
    return t_current;
}

bool ReadDependencies::stillHold(const QDateTime& now) const
{
    // A time before the read makes its ages meaningless and counts as a change. The change instant
    // itself is already too late: `now` must lie strictly before it.
    if (now < m_readAt || (m_changesAt && now >= *m_changesAt))
        return false;
    const FolderChangeJournal& journal = FolderChangeJournal::shared();
    for (const QString& folder : m_folders)
        if (!journal.folderUnchangedSince(folder, m_mark))
            return false;
    for (const auto& askedAgain : m_facts)
        if (!askedAgain(now))
            return false;
    for (const FolderFact& fact : m_folderFacts)
        if (now >= fact.until || !fact.askedAgain())
            return false;
    return true;
}

bool readDependenciesNoted()
{
    return t_current != nullptr;
}

void noteFolderListed(const QString& folder, bool exists)
{
    if (!t_current)
        return;
    t_current->m_folders.insert(exists ? folder : deletingLastPathComponent(folder));
}

void noteChangeAt(const QDateTime& instant)
{
    if (t_current && (!t_current->m_changesAt || instant < *t_current->m_changesAt))
        t_current->m_changesAt = instant;
}

void noteChangeWithin(std::chrono::milliseconds delay)
{
    if (t_current)
        noteChangeAt(t_current->m_readAt.addMSecs(delay.count()));
}

void noteAge(double ageSecs, const QDateTime& now)
{
    if (!t_current)
        return;
    // An age is compared both ways, "at least" and "beyond": it moves what is shown when it
    // reaches a limit and again just after.
    const auto noteLimit = [&](double limit) {
        // For the 300 s limit, an age of 299.5 s notes a change 500 ms after `now`, an age of
        // exactly 300 s notes one after 1 ms, and an age of 301 s notes nothing, as that limit
        // lies behind.
        const double untilLimit = limit - ageSecs;
        if (untilLimit > 0)
            noteChangeAt(now.addMSecs(qint64(untilLimit * 1000.0)));
        else if (untilLimit > -0.001)
            noteChangeAt(now.addMSecs(1));
    };
    for (const double limit : kAgeLimitsSecs)
        noteLimit(limit);
    noteLimit(t_current->m_lookBackSecs);
}

void noteOutsideFact(const QString& key, const std::function<bool(const QDateTime& now)>& askedAgain)
{
    if (t_current && !t_current->m_facts.contains(key))
        t_current->m_facts.insert(key, askedAgain);
}

void noteProjectFolderFact(const QString& folder, std::chrono::milliseconds heldFor,
                           const std::function<bool()>& askedAgain)
{
    if (!t_current)
        return;
    // Counted from the read's start, not from this call; a branch copies that start, so the expiry
    // is the same whichever thread notes the folder.
    const QDateTime until = t_current->m_readAt.addMSecs(heldFor.count());
    if (const auto noted = t_current->m_folderFacts.find(folder); noted != t_current->m_folderFacts.end())
        noted->until = std::min(noted->until, until);
    else
        t_current->m_folderFacts.insert(folder, {until, askedAgain});
}

}  // namespace ConversationReader::detail
