#pragma once

// Reading in parallel; not part of ConversationReader's interface.

#include "transcripts/ReadDependencies.h"
#include "transcripts/TranscriptListing.h"

#include <QThreadPool>

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace ConversationReader::detail {

// Part of the caller's read, run on a pool thread while the caller reads on: it shares the
// caller's folder memo and reports what it rests on to the caller's ReadDependencies. Without a
// free pool thread it runs at once on the caller's, so a pass on a busy pool never waits on it.
template <typename Result>
class ReadAlongside {
public:
    explicit ReadAlongside(std::function<Result()> read)
        : m_read(std::move(read))
        , m_memo(FolderFilesReadMemo::current())
        , m_restedOn(ReadDependencies::current())
        , m_finished(m_done.get_future())
    {
        if (!QThreadPool::globalInstance()->tryStart([this] { run(); }))
            run();
    }
    ~ReadAlongside()
    {
        if (m_finished.valid())
            m_finished.wait();
    }
    ReadAlongside(const ReadAlongside&) = delete;
    ReadAlongside& operator=(const ReadAlongside&) = delete;

    /// Waits for the read to end and gives its result.
    Result take()
    {
        m_finished.get();
        if (m_branch)
            m_restedOn->absorb(*m_branch);
        return std::move(m_result);
    }

private:
    void run()
    {
        {
            const FolderFilesReadMemo::Sharing memo(m_memo);
            if (m_restedOn)
                m_branch = std::make_unique<ReadDependencies>(ReadDependencies::BranchOf{*m_restedOn});
            m_result = m_read();
            if (m_branch)
                m_branch->close();
        }
        m_done.set_value();
    }

    std::function<Result()> m_read;
    FolderFilesReadMemo* m_memo;
    ReadDependencies* m_restedOn;
    std::unique_ptr<ReadDependencies> m_branch;
    Result m_result{};
    std::promise<void> m_done;
    std::future<void> m_finished;
};

/// `read` of each item, in order: the first half read alongside the second.
template <typename Item, typename Read>
auto readEachInHalves(const QList<Item>& items, const Read& read)
{
    using Results = QList<std::invoke_result_t<const Read&, const Item&>>;
    const auto readRange = [&](qsizetype from, qsizetype to) {
        Results results;
        results.reserve(to - from);
        for (qsizetype index = from; index < to; ++index)
            results << read(items.at(index));
        return results;
    };
    const qsizetype middle = items.size() / 2;
    ReadAlongside<Results> firstHalf([&] { return readRange(0, middle); });
    Results secondHalf = readRange(middle, items.size());
    Results results = firstHalf.take();
    results << std::move(secondHalf);
    return results;
}

}  // namespace ConversationReader::detail
