#pragma once

#include "platform/NativePath.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

/// Folders held open for one read of thousands of files below them: while a read has them in
/// force on a thread (Use), a file below one is opened, listed and looked up from that folder, so
/// the kernel walks only the names under it instead of every folder of the whole path. A folder
/// moved or replaced during the read is seen as it was when the read began, as its listing was.
/// Folders held while others are in force on the thread extend them: a path is located from the
/// innermost folder it lies below. The outer ones must outlive them.
class HeldFolders {
public:
    /// Folders that cannot be opened are left out: their files are reached by their whole paths.
    explicit HeldFolders(const QStringList& folders);
    /// Holds `descriptor`, the folder at `path` as the caller opened it, and closes it when done.
    HeldFolders(const QString& path, int descriptor);
    ~HeldFolders();
    Q_DISABLE_COPY_MOVE(HeldFolders)

    /// The folders in force on this thread, if any.
    [[nodiscard]] static const HeldFolders* current();

    /// Puts `held` (or none) in force on this thread while it lives; `held` must outlive it.
    class Use {
    public:
        explicit Use(const HeldFolders* held);
        ~Use();
        Q_DISABLE_COPY_MOVE(Use)

    private:
        const HeldFolders* m_outer;
    };

private:
    friend class LocatedPath;

    struct Folder {
        QString path;
        int descriptor = -1;
    };

    std::vector<Folder> m_folders;
    const HeldFolders* m_outer;
};

/// A path as the system calls that take a folder descriptor want it: below a folder held on this
/// thread, relative to that folder; anywhere else whole, from the working folder.
class LocatedPath {
public:
    explicit LocatedPath(QStringView path);

    [[nodiscard]] int folder() const { return m_folder; }
    /// Null-terminated, in the file system's encoding.
    [[nodiscard]] const char* path() const { return m_path.constData(); }

private:
    struct Split {
        int folder;
        QStringView rest;
    };
    explicit LocatedPath(Split split);
    [[nodiscard]] static Split split(QStringView path);

    int m_folder;
    NativePath m_path;
};
