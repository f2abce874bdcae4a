#pragma once

// What the readers learnt from files, kept while each file stays as it was read.

#include "transcripts/Liveness.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>

class RegularFile;

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace ConversationReader::detail {

/// The state of a file an answer was read from.
struct FileStamp {
    QDateTime modifiedAt{};
    quint64 size = 0;

    bool operator==(const FileStamp&) const = default;
};

/// A file's modification date and size, read now; absent when the file cannot be read.
[[nodiscard]] std::optional<FileStamp> fileStamp(const QString& path);
/// The stamp of attributes a caller has already read (one stat per file and pass).
[[nodiscard]] inline FileStamp fileStamp(const FileAttributes& attributes)
{
    return {attributes.modificationDate.toUTC(), quint64(std::max<qint64>(0, attributes.size))};
}

/// How many first bytes of a file a whole read keeps the mark of, to recognise the file again.
inline constexpr qint64 kOpeningBytes = 512;

/// The mark of a file's first bytes: their count and a hash of them. Kept for every file read
/// whole, in place of the bytes themselves.
struct FileOpening {
    qsizetype size = 0;
    size_t hash = 0;

    bool operator==(const FileOpening&) const = default;
};

/// The mark of the first kOpeningBytes of `bytes`.
[[nodiscard]] FileOpening openingOf(QByteArrayView bytes);

/// Whether `file` is the file a whole read stopped in at `offset` (just past a line feed), grown
/// since: it still starts as `opening` marks and has its line feed before `offset`. Transcripts
/// only grow; a file rewritten otherwise reads again whole.
[[nodiscard]] bool continuesRead(const RegularFile& file, const FileOpening& opening, quint64 offset);

/// Approximate heap bytes of a text, for cache budgets.
[[nodiscard]] inline qint64 textBytes(const QString& text)
{
    return qint64(text.size()) * qint64(sizeof(QChar));
}
[[nodiscard]] inline qint64 textBytes(const std::optional<QString>& text)
{
    return text ? textBytes(*text) : 0;
}

/// A budget every file cache uses in place of its own while set (0 clears it); lets tests
/// make the caches evict during one pass.
void setFileCacheByteLimitForTesting(qint64 bytes);
[[nodiscard]] qint64 fileCacheByteLimitForTesting();

/// A cache key with its hash, worked out once: a path is looked up in several caches per file, and
/// an index that grows hashes every key it holds again.
struct HashedKey {
    QString text;
    size_t hash = 0;

    // With the seed every index uses: Qt's fast hash needs a seed.
    explicit HashedKey(const QString& key) : text(key), hash(qHash(key, QHashSeed::globalSeed())) { }
    bool operator==(const HashedKey& other) const { return hash == other.hash && text == other.text; }
};

inline size_t qHash(const HashedKey& key, size_t = 0) noexcept
{
    return key.hash;
}

/// A thread-safe cache of values read from files, keyed by path (or a path-derived key), bounded
/// by the approximate bytes it holds and evicting the least recently used entries, so a user with
/// more sessions than fit keeps the newest and the rest are re-read, never everything at once.
/// Values are kept immutable and handed out shared: a pass over thousands of unchanged files
/// copies a pointer per file, not each file's findings.
template <typename Value>
class FileCache {
public:
    using Shared = std::shared_ptr<const Value>;

    struct Entry {
        FileStamp stamp;
        Value value;
    };
    struct Found {
        FileStamp stamp;
        Shared value;
    };

    explicit FileCache(qint64 byteLimit) : m_byteLimit(byteLimit) { }
    Q_DISABLE_COPY_MOVE(FileCache)

    /// The entry stored under `key`, whatever file state it was read at; marks it recently used.
    [[nodiscard]] std::optional<Found> find(const QString& key)
    {
        const HashedKey hashed(key);
        std::lock_guard lock(m_mutex);
        return findLocked(hashed);
    }

    /// The value when it was read from the file as it is now (`stamp`); null otherwise.
    [[nodiscard]] Shared findCurrent(const QString& key, const FileStamp& stamp)
    {
        const HashedKey hashed(key);
        std::lock_guard lock(m_mutex);
        return currentLocked(hashed, stamp);
    }

    /// The value `read()` gives, reused while the file stays as `stamp` says; without a stamp
    /// (an unreadable file) it is read and not kept.
    template <typename Read, typename Cost>
    Shared readThrough(const QString& key, const std::optional<FileStamp>& stamp, Read read, Cost cost)
    {
        const HashedKey hashed(key);
        if (stamp) {
            std::lock_guard lock(m_mutex);
            if (Shared cached = currentLocked(hashed, *stamp))
                return cached;
        }
        auto node = std::make_shared<Node>(hashed, stamp.value_or(FileStamp{}), read());
        if (stamp) {
            node->cost = nodeCost(hashed, cost(node->value));
            std::lock_guard lock(m_mutex);
            insertLocked(node);
        }
        return valueOf(node);
    }

    /// Stores `entry` under `key`; `cost` is the approximate heap bytes of its value. Returns the
    /// stored value.
    Shared store(const QString& key, Entry entry, qint64 cost)
    {
        const HashedKey hashed(key);
        auto node = std::make_shared<Node>(hashed, entry.stamp, std::move(entry.value));
        node->cost = nodeCost(hashed, cost);
        std::lock_guard lock(m_mutex);
        insertLocked(node);
        return valueOf(node);
    }

    /// Stores the value that `merge(previous, value)` makes of a stored entry (a `Found`), or
    /// `value` alone, in one step, so two readers of one file never lose each other's findings;
    /// returns it.
    template <typename Merge, typename Cost>
    Shared storeMerged(const QString& key, const FileStamp& stamp, Value value, Merge merge, Cost cost)
    {
        const HashedKey hashed(key);
        std::lock_guard lock(m_mutex);
        if (const auto it = m_index.constFind(hashed); it != m_index.constEnd())
            value = merge(Found{(*it)->stamp, valueOf(*it)}, std::move(value));
        auto node = std::make_shared<Node>(hashed, stamp, std::move(value));
        node->cost = nodeCost(hashed, cost(node->value));
        insertLocked(node);
        return valueOf(node);
    }

    void remove(const QString& key)
    {
        const HashedKey hashed(key);
        std::lock_guard lock(m_mutex);
        if (const auto it = m_index.constFind(hashed); it != m_index.constEnd())
            eraseLocked(it->get());
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_index.clear();
        m_newest = nullptr;
        m_oldest = nullptr;
        m_bytes = 0;
    }

    [[nodiscard]] qsizetype size() const
    {
        std::lock_guard lock(m_mutex);
        return m_index.size();
    }

    [[nodiscard]] qint64 bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    // An entry and its place in the order of use, in one block with the value it hands out: a
    // cold pass stores several entries per file, each one allocation. A value handed out holds
    // its node; the links are read and written under the lock only, and only while indexed.
    struct Node {
        Node(const HashedKey& key, const FileStamp& stamp, Value value)
            : key(key), stamp(stamp), value(std::move(value))
        {
        }
        HashedKey key;
        FileStamp stamp;
        qint64 cost = 0;
        const Value value;
        Node* newer = nullptr;
        Node* older = nullptr;
    };
    using NodePointer = std::shared_ptr<Node>;

    static Shared valueOf(const NodePointer& node) { return Shared(node, &node->value); }

    // Key, node, shared block and index overhead on top of what the value holds.
    static qint64 nodeCost(const HashedKey& key, qint64 valueCost)
    {
        return qint64(sizeof(Node)) + 2 * textBytes(key.text) + 96 + valueCost;
    }

    std::optional<Found> findLocked(const HashedKey& key)
    {
        const auto it = m_index.constFind(key);
        if (it == m_index.constEnd())
            return std::nullopt;
        Node* const node = it->get();
        if (node != m_newest) {
            unlinkLocked(node);
            linkNewestLocked(node);
        }
        return Found{node->stamp, valueOf(*it)};
    }

    Shared currentLocked(const HashedKey& key, const FileStamp& stamp)
    {
        auto found = findLocked(key);
        if (!found || !(found->stamp == stamp))
            return nullptr;
        return std::move(found->value);
    }

    // A refreshed entry keeps its key: a file re-read often (a growing transcript) then costs
    // only its new node, and the key that stays long is the one made first. Nodes are made before
    // the lock is taken, so no reader waits on the heap for another.
    void insertLocked(const NodePointer& node)
    {
        if (const auto it = m_index.find(node->key); it != m_index.end()) {
            node->key = (*it)->key;
            m_bytes -= (*it)->cost;
            unlinkLocked(it->get());
            *it = node;
        } else {
            m_index.insert(node->key, node);
        }
        m_bytes += node->cost;
        linkNewestLocked(node.get());
        evictLocked();
    }

    void linkNewestLocked(Node* node)
    {
        node->newer = nullptr;
        node->older = m_newest;
        (m_newest ? m_newest->newer : m_oldest) = node;
        m_newest = node;
    }

    void unlinkLocked(Node* node)
    {
        (node->newer ? node->newer->older : m_newest) = node->older;
        (node->older ? node->older->newer : m_oldest) = node->newer;
        node->newer = nullptr;
        node->older = nullptr;
    }

    void eraseLocked(Node* node)
    {
        m_bytes -= node->cost;
        unlinkLocked(node);
        // The index holds the node and with it the key: removed by a copy of the key.
        const HashedKey key = node->key;
        m_index.remove(key);
    }

    // The newest entry always stays, even when it alone is over the budget.
    void evictLocked()
    {
        const qint64 limit = fileCacheByteLimitForTesting() > 0 ? fileCacheByteLimitForTesting() : m_byteLimit;
        while (m_bytes > limit && m_oldest != m_newest)
            eraseLocked(m_oldest);
    }

    mutable std::mutex m_mutex;
    QHash<HashedKey, NodePointer> m_index;  // owns the nodes
    Node* m_newest = nullptr;  // the most recently used, then along `older`
    Node* m_oldest = nullptr;
    qint64 m_bytes = 0;
    const qint64 m_byteLimit;
};

}  // namespace ConversationReader::detail
