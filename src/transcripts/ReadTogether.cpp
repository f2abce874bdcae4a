#include "transcripts/ReadTogether.h"

#include "platform/HeapTrim.h"
#include "platform/HeldFolders.h"
#include "transcripts/ReadDependencies.h"
#include "transcripts/TranscriptListing.h"

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace ConversationReader::detail {
namespace {

// Past four threads a cold pass gains nothing measurable; the rest of the pool is left to the
// work that hook events start meanwhile.
constexpr qsizetype kMostHelpers = 3;

// Helpers started and not yet done, across every read shared out, nested ones too: readers
// allocate about as much as they compute, so beyond one thread per heap arena each mostly waits
// on an arena's lock. A cold pass over 5,000 sessions took twice the CPU on eight threads as on
// two, and no less time.
std::atomic<qsizetype> g_helpersReading{0};

// One helper's room, if the heap's arenas leave any; given back once the helper is done.
bool takeHelperRoom()
{
    const qsizetype room = qsizetype(tunedHeapArenas()) - 1;
    qsizetype reading = g_helpersReading.load();
    while (reading < room)
        if (g_helpersReading.compare_exchange_weak(reading, reading + 1))
            return true;
    return false;
}

// One read shared out. A helper that starts after every index was taken touches nothing else:
// the caller may have returned.
struct SharedRead {
    qsizetype count = 0;
    const std::function<void(qsizetype)>* read = nullptr;
    FolderFilesReadMemo* memo = nullptr;
    const HeldFolders* held = nullptr;
    ReadDependencies* restedOn = nullptr;
    qsizetype mostHelpers = 0;
    std::atomic<qsizetype> next{0};
    std::atomic<qsizetype> helpers{0};  ///< started for this read

    std::mutex mutex;
    std::condition_variable progressed;
    qsizetype done = 0;  // counted once a helper's findings are handed over
    std::vector<std::unique_ptr<ReadDependencies>> branches;
};

void help(const std::shared_ptr<SharedRead>& shared);

// Starts a helper while this read may take one more, an index is left for it and the heap has
// room: a read that began while others held every arena's thread takes one as they finish.
void recruit(const std::shared_ptr<SharedRead>& shared)
{
    if (shared->helpers.load(std::memory_order_relaxed) >= shared->mostHelpers
        || shared->next.load(std::memory_order_relaxed) >= shared->count || !takeHelperRoom())
        return;
    if (shared->helpers.fetch_add(1) >= shared->mostHelpers) {
        shared->helpers.fetch_sub(1);
        g_helpersReading.fetch_sub(1);
        return;
    }
    QThreadPool::globalInstance()->start([shared] {
        help(shared);
        g_helpersReading.fetch_sub(1);
    });
}

// Reads from `first` on while indices are left, taking on helpers as room comes free; how many
// it read.
qsizetype readWhileLeft(const std::shared_ptr<SharedRead>& shared, qsizetype first)
{
    qsizetype read = 0;
    for (qsizetype index = first; index < shared->count; index = shared->next.fetch_add(1)) {
        recruit(shared);
        (*shared->read)(index);
        ++read;
    }
    return read;
}

void help(const std::shared_ptr<SharedRead>& shared)
{
    const qsizetype first = shared->next.fetch_add(1);
    if (first >= shared->count)
        return;
    const FolderFilesReadMemo::Sharing memo(shared->memo);
    const HeldFolders::Use held(shared->held);
    // Taken over by the caller once it is done with its own part: its ReadDependencies is
    // written to by its own reads until then.
    std::unique_ptr<ReadDependencies> branch;
    if (shared->restedOn)
        branch = std::make_unique<ReadDependencies>(ReadDependencies::BranchOf{*shared->restedOn});
    const qsizetype read = readWhileLeft(shared, first);
    {
        const std::lock_guard lock(shared->mutex);
        if (branch) {
            branch->close();
            shared->branches.push_back(std::move(branch));
        }
        shared->done += read;
    }
    shared->progressed.notify_all();
}

}  // namespace

void readTogether(qsizetype count, const std::function<void(qsizetype index)>& read)
{
    if (count <= 0)
        return;
    auto shared = std::make_shared<SharedRead>();
    shared->count = count;
    shared->read = &read;
    shared->memo = FolderFilesReadMemo::current();
    shared->held = HeldFolders::current();
    shared->restedOn = ReadDependencies::current();
    shared->mostHelpers
        = std::min({count - 1, qsizetype(QThreadPool::globalInstance()->maxThreadCount()) - 1, kMostHelpers});
    const qsizetype readHere = readWhileLeft(shared, shared->next.fetch_add(1));
    std::unique_lock lock(shared->mutex);
    shared->done += readHere;
    shared->progressed.wait(lock, [&] { return shared->done == count; });
    for (const auto& branch : shared->branches)
        shared->restedOn->absorb(*branch);
}

}  // namespace ConversationReader::detail
