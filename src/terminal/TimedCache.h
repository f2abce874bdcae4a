#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

/// A map whose entries answer only while they are young enough. Entries are not expired by a
/// timer: each reader says how old an answer it accepts. Its lock is held only inside a call.
template <typename Value>
class TimedCache {
public:
    /// The value stored under `key` at most `lifetimeMs` before `now`.
    [[nodiscard]] std::optional<Value> lookup(const QString& key, const QDateTime& now, qint64 lifetimeMs) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.constFind(key);
        if (it == m_entries.cend() || it->at.msecsTo(now) > lifetimeMs)
            return std::nullopt;
        return it->value;
    }

    /// The value and the time it was stored under `key`, whatever its age.
    [[nodiscard]] std::optional<std::pair<QDateTime, Value>> entry(const QString& key) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.constFind(key);
        if (it == m_entries.cend())
            return std::nullopt;
        return std::pair{it->at, it->value};
    }

    void store(const QString& key, const QDateTime& at, Value value)
    {
        std::lock_guard lock(m_mutex);
        m_entries.insert(key, {at, std::move(value)});
    }

    void remove(const QString& key)
    {
        std::lock_guard lock(m_mutex);
        m_entries.remove(key);
    }

    /// When more than `limit` entries are held, drops those stored more than `maxAgeMs` before `now`.
    void prune(qsizetype limit, const QDateTime& now, qint64 maxAgeMs)
    {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() <= limit)
            return;
        m_entries.removeIf([&](const auto& it) { return it.value().at.msecsTo(now) > maxAgeMs; });
    }

    [[nodiscard]] qsizetype size() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    struct Entry {
        QDateTime at;
        Value value;
    };
    mutable std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};
