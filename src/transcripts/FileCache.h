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
#include <list>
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
        auto value = std::make_shared<const Value>(read());
        if (stamp) {
            std::lock_guard lock(m_mutex);
            insertLocked(hashed, *stamp, value, cost(*value));
        }
        return value;
    }

    /// Stores `entry` under `key`; `cost` is the approximate heap bytes of its value. Returns the
    /// stored value.
    Shared store(const QString& key, Entry entry, qint64 cost)
    {
        const HashedKey hashed(key);
        auto value = std::make_shared<const Value>(std::move(entry.value));
        std::lock_guard lock(m_mutex);
        insertLocked(hashed, entry.stamp, value, cost);
        return value;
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
            value = merge(Found{(*it)->stamp, (*it)->value}, std::move(value));
        auto stored = std::make_shared<const Value>(std::move(value));
        insertLocked(hashed, stamp, stored, cost(*stored));
        return stored;
    }

    void remove(const QString& key)
    {
        const HashedKey hashed(key);
        std::lock_guard lock(m_mutex);
        if (const auto it = m_index.constFind(hashed); it != m_index.constEnd())
            eraseLocked(*it);
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_order.clear();
        m_index.clear();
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
    struct Node {
        HashedKey key;
        FileStamp stamp;
        Shared value;
        qint64 cost = 0;
    };
    using Iterator = typename std::list<Node>::iterator;

    // Key, node, shared block and index overhead on top of what the value holds.
    static qint64 nodeCost(const HashedKey& key, qint64 valueCost)
    {
        return qint64(sizeof(Node)) + qint64(sizeof(Value)) + 2 * textBytes(key.text) + 96 + valueCost;
    }

    std::optional<Found> findLocked(const HashedKey& key)
    {
        const auto it = m_index.constFind(key);
        if (it == m_index.constEnd())
            return std::nullopt;
        m_order.splice(m_order.begin(), m_order, *it);
        return Found{(*it)->stamp, (*it)->value};
    }

    Shared currentLocked(const HashedKey& key, const FileStamp& stamp)
    {
        auto found = findLocked(key);
        if (!found || !(found->stamp == stamp))
            return nullptr;
        return std::move(found->value);
    }

    // A refreshed entry keeps its node and key: a file re-read often (a growing transcript) then
    // costs only its new value, and what stays long is what was made first.
    void insertLocked(const HashedKey& key, const FileStamp& stamp, Shared value, qint64 valueCost)
    {
        const qint64 cost = nodeCost(key, valueCost);
        if (const auto it = m_index.constFind(key); it != m_index.constEnd()) {
            const Iterator node = *it;
            m_bytes += cost - node->cost;
            node->stamp = stamp;
            node->value = std::move(value);
            node->cost = cost;
            m_order.splice(m_order.begin(), m_order, node);
        } else {
            m_order.push_front(Node{key, stamp, std::move(value), cost});
            m_index.insert(key, m_order.begin());
            m_bytes += cost;
        }
        evictLocked();
    }

    void eraseLocked(Iterator node)
    {
        m_bytes -= node->cost;
        m_index.remove(node->key);
        m_order.erase(node);
    }

    // The newest entry always stays, even when it alone is over the budget.
    void evictLocked()
    {
        const qint64 limit = fileCacheByteLimitForTesting() > 0 ? fileCacheByteLimitForTesting() : m_byteLimit;
        while (m_bytes > limit && m_order.size() > 1)
            eraseLocked(std::prev(m_order.end()));
    }

    mutable std::mutex m_mutex;
    std::list<Node> m_order;  // most recently used first
    QHash<HashedKey, Iterator> m_index;
    qint64 m_bytes = 0;
    const qint64 m_byteLimit;
};

}  // namespace ConversationReader::detail
