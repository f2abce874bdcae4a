#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

/// Records which files and folders below a tree are opened, by whatever code and through
/// whatever interface: the kernel reports every open of a watched path (inotify IN_OPEN), so a
/// read, a listing or a tail probe counts alike, while a stat or another instance's watch does
/// not. Folders made after the recorder started are not watched.
class FileOpenRecorder {
public:
    explicit FileOpenRecorder(const QString& root);
    ~FileOpenRecorder();
    Q_DISABLE_COPY_MOVE(FileOpenRecorder)

    struct Opens {
        QStringList files;    ///< one entry per open
        QStringList folders;  ///< one entry per listing (an open of the folder)
    };

    /// The opens since the last call.
    [[nodiscard]] Opens take();

private:
    void watch(const QString& folder);

    int m_fd = -1;
    QHash<int, QString> m_folders;
};
