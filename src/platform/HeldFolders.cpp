/*
 * Keeps folder descriptors open and turns a path into a descriptor plus the name left below it.
 * Each set links to the one in force on the thread when it was built, and Use swaps the thread's
 * current set and later puts the former one back, so uses must end in reverse order. LocatedPath
 * walks that chain once, when it is built, and only borrows the descriptor it finds.
 */
#include "platform/HeldFolders.h"

#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

thread_local const HeldFolders* t_heldFolders = nullptr;

}  // namespace

HeldFolders::HeldFolders(const QStringList& folders) : m_outer(current())
{
    for (const QString& path : folders) {
        // Only for looking names up from: it reads nothing itself.
        const int descriptor = ::open(NativePath(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0)
            m_folders.push_back({path, descriptor});
    }
}

HeldFolders::HeldFolders(const QString& path, int descriptor) : m_folders{{path, descriptor}}, m_outer(current()) { }

HeldFolders::~HeldFolders()
{
    for (const Folder& folder : m_folders)
        ::close(folder.descriptor);
}

const HeldFolders* HeldFolders::current()
{
    return t_heldFolders;
}

HeldFolders::Use::Use(const HeldFolders* held) : m_outer(std::exchange(t_heldFolders, held)) { }

HeldFolders::Use::~Use()
{
    t_heldFolders = m_outer;
}

LocatedPath::LocatedPath(QStringView path) : LocatedPath(split(path)) { }

LocatedPath::LocatedPath(Split split) : m_folder(split.folder), m_path(split.rest) { }

LocatedPath::Split LocatedPath::split(QStringView path)
{
    for (const HeldFolders* held = HeldFolders::current(); held; held = held->m_outer) {
        for (const HeldFolders::Folder& folder : held->m_folders) {
            // A match must end at a folder boundary: held "/a/b" takes "/a/b/c" as "c" but leaves
            // "/a/bc" alone.
            if (!path.startsWith(folder.path) || (path.size() > folder.path.size() && path[folder.path.size()] != u'/'))
                continue;
            QStringView rest = path.sliced(folder.path.size());
            // A rest that began with a slash would be taken as a whole path again.
            while (rest.startsWith(u'/'))
                rest = rest.sliced(1);
            // The held folder itself becomes ".", since an empty name would not be looked up.
            return {folder.descriptor, rest.isEmpty() ? QStringView(u".") : rest};
        }
    }
    return {AT_FDCWD, path};
}
