#pragma once

// Reading on several threads; not part of ConversationReader's interface.

#include <QList>

#include <functional>
#include <type_traits>

namespace ConversationReader::detail {

/// Calls `read(index)` once for each index below `count`, in no set order, on this thread and on
/// the pool threads that come free meanwhile, as parts of this thread's read: they share its
/// folder memo and what they rest on joins its ReadDependencies. Returns once every call has.
/// This thread reads throughout, so a read never waits for a pool thread to come free. The pool
/// threads reading at once, for every read running and nested ones too, are one fewer than the
/// heap's arenas.
void readTogether(qsizetype count, const std::function<void(qsizetype index)>& read);

/// `read` of each item, in the items' order, read together.
template <typename Item, typename Read>
auto readEach(const QList<Item>& items, const Read& read)
{
    QList<std::invoke_result_t<const Read&, const Item&>> results(items.size());
    auto* out = results.data();
    readTogether(items.size(), [&](qsizetype index) { out[index] = read(items.at(index)); });
    return results;
}

}  // namespace ConversationReader::detail
