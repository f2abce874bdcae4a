#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

class QSocketNotifier;

/// One event of a watched path (masks are the IN_* values of <sys/inotify.h>).
struct InotifyEvent {
    QString path;              ///< the watched path; empty for a queue overflow
    std::uint32_t mask = 0;
    QString name;              ///< the entry inside a watched folder; empty for the path itself
    std::uint32_t watchMask = 0;  ///< the mask the path was watched with
};

/// An inotify instance that keeps its own bookkeeping: which paths are watched, under which
/// watch descriptor (several paths share one when they reach the same inode), and by how many
/// users. Events arrive on the thread the object lives in, one per watched path, in batches.
/// Without inotify (out of instances) every watch fails and nothing is ever reported.
class Inotify : public QObject {
    Q_OBJECT
public:
    explicit Inotify(QObject* parent = nullptr);
    /// Closes the descriptor, which removes every watch with it.
    ~Inotify() override;

    [[nodiscard]] bool isValid() const { return m_fd >= 0; }
    /// Why the instance could not be made; empty when it is valid.
    [[nodiscard]] const QString& errorString() const { return m_errorString; }

    /// Watches `path` with `mask`; a path already watched only gains a user. False when the
    /// kernel refuses (missing, not a folder for IN_ONLYDIR, out of watches).
    bool watch(const QString& path, std::uint32_t mask);
    /// Drops one user of `path`; the kernel watch goes with the last user of its descriptor.
    void unwatch(const QString& path);
    [[nodiscard]] bool isWatching(const QString& path) const { return m_paths.contains(path); }
    /// Every watched path with the mask it was watched with.
    [[nodiscard]] QHash<QString, std::uint32_t> watches() const;

signals:
    /// Everything read at once. A path whose watch the kernel dropped (IN_IGNORED) is forgotten
    /// after the batch; IN_Q_OVERFLOW says events were lost.
    void eventsRead(const QList<InotifyEvent>& events);

private:
    struct PathWatch {
        int wd = -1;
        std::uint32_t mask = 0;
        int users = 0;
    };

    void readEvents();
    void forgetDescriptor(int wd);

    int m_fd = -1;
    QString m_errorString;
    QSocketNotifier* m_notifier = nullptr;
    QHash<QString, PathWatch> m_paths;
    QHash<int, QStringList> m_descriptors;
};
