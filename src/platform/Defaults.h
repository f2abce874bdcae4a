#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

/// A persistent key-value store like the system's user defaults: one JSON file per
/// suite under the XDG config folder, values kept with their type (bool, integer,
/// double, string, date, data, lists and maps of plain JSON), every change written
/// atomically. One shared store per suite file; safe to use from any thread.
class Defaults {
public:
    /// The app's standard defaults.
    [[nodiscard]] static std::shared_ptr<Defaults> standard();
    /// A named suite ("com.vestibrook.settings").
    [[nodiscard]] static std::shared_ptr<Defaults> suite(const QString& name);

    /// Writes the whole file; false when it could not.
    using Writer = std::function<bool(const QString& path, const QByteArray& content)>;
    /// The writer of every suite: the file replaced atomically, readable by its owner alone, its
    /// folder made where missing.
    static bool writePrivately(const QString& path, const QByteArray& content);

    Defaults(QString filePath, Writer write);

    [[nodiscard]] bool contains(const QString& key) const;
    /// The stored value, or an invalid QVariant when the key is unset.
    [[nodiscard]] QVariant object(const QString& key) const;
    [[nodiscard]] bool boolValue(const QString& key) const;
    [[nodiscard]] qint64 integer(const QString& key) const;
    [[nodiscard]] double doubleValue(const QString& key) const;
    [[nodiscard]] QString string(const QString& key) const;
    [[nodiscard]] QByteArray data(const QString& key) const;
    [[nodiscard]] QDateTime date(const QString& key) const;

    /// Stores `value`; an invalid QVariant removes the key.
    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

    [[nodiscard]] const QString& filePath() const { return m_filePath; }

private:
    void load();
    /// Writes the newest values unless a later call already did; the disk is touched outside
    /// `m_mutex`, so readers never wait on it.
    void save();

    QString m_filePath;
    Writer m_write;
    mutable std::mutex m_mutex;
    QVariantMap m_values;
    quint64 m_version = 0;  ///< counts changes of m_values
    std::mutex m_writeMutex;
    quint64 m_writtenVersion = 0;  ///< guarded by m_writeMutex
    bool m_saveFailing = false;  ///< guarded by m_writeMutex; a failure is logged once, until a save succeeds again
};
