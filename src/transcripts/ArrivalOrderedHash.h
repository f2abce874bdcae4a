#pragma once

#include <QHash>
#include <QList>

#include <optional>
#include <utility>

namespace ConversationReader::detail {

/// Records read back in the order their keys first arrived: a replaced record keeps its place,
/// one removed and added again goes last. Every operation is hashed; a removal leaves a gap in
/// the arrival list that is swept out once gaps outnumber records, so a rollout with thousands of
/// open requests costs time in proportion to its records, never to their square.
template <typename Key, typename T>
class ArrivalOrderedHash {
public:
    void insert(const Key& key, T value)
    {
        ++m_steps;
        const auto it = m_records.find(key);
        if (it != m_records.end()) {
            it->value = std::move(value);
            return;
        }
        m_records.insert(key, Slot{std::move(value), m_arrivals.size()});
        m_arrivals.append(key);
    }

    void remove(const Key& key)
    {
        ++m_steps;
        if (m_records.remove(key))
            sweepIfSparse();
    }

    void clear()
    {
        ++m_steps;
        m_records.clear();
        m_arrivals.clear();
    }

    [[nodiscard]] std::optional<T> value(const Key& key) const
    {
        const auto it = m_records.constFind(key);
        if (it == m_records.constEnd())
            return std::nullopt;
        return it->value;
    }

    [[nodiscard]] qsizetype size() const { return m_records.size(); }
    [[nodiscard]] bool isEmpty() const { return m_records.isEmpty(); }

    /// The records, oldest arrival first.
    [[nodiscard]] QList<T> values() const
    {
        QList<T> result;
        result.reserve(m_records.size());
        for (qsizetype i = 0; i < m_arrivals.size(); ++i) {
            if (const Slot* slot = liveSlot(i))
                result.append(slot->value);
        }
        return result;
    }

    /// Operations plus arrival entries swept so far: what tests hold to linear growth.
    [[nodiscard]] qint64 steps() const { return m_steps; }

private:
    struct Slot {
        T value;
        qsizetype arrival = 0;
    };

    const Slot* liveSlot(qsizetype arrival) const
    {
        const auto it = m_records.constFind(m_arrivals.at(arrival));
        return it != m_records.constEnd() && it->arrival == arrival ? &*it : nullptr;
    }

    void sweepIfSparse()
    {
        if (m_arrivals.size() <= 2 * m_records.size() + kSlack)
            return;
        QList<Key> live;
        live.reserve(m_records.size());
        for (qsizetype i = 0; i < m_arrivals.size(); ++i) {
            if (liveSlot(i)) {
                m_records[m_arrivals.at(i)].arrival = live.size();
                live.append(m_arrivals.at(i));
            }
        }
        m_steps += m_arrivals.size();
        m_arrivals = std::move(live);
    }

    static constexpr qsizetype kSlack = 32;

    QHash<Key, Slot> m_records;
    QList<Key> m_arrivals;  ///< may hold removed keys, and keys whose record arrived again later
    qint64 m_steps = 0;
};

}  // namespace ConversationReader::detail
