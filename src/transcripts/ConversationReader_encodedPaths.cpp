#include "transcripts/ProjectIdentity.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace ConversationReader {
namespace {

const QString kSlash = QStringLiteral("/");

// A "-" of the encoded name stood for "/", "_" or "-"; a "--" for "/." (a hidden folder) or,
// read the older way, a "." inside a name.
enum class Joint { dash, doubleDash };

// Depth-first search over the joints, earliest joints varying slowest. A subtree is entered
// only when some entry of the folder being filled still begins with the path's last component,
// and a "/" only when the path so far is a directory; both cut branches that hold no existing
// candidate, so the first hit is the one the full search would find, at a cost of a few checks
// per piece instead of 3^pieces. A "/" inside the name itself starts a component like any other,
// so such names are pruned as well.
class EncodedPathSearch {
public:
    EncodedPathSearch(QStringList atoms, QList<Joint> joints, bool hiddenFolders, EncodedPathSearchCost& cost)
        : m_atoms(std::move(atoms)), m_joints(std::move(joints)), m_hiddenFolders(hiddenFolders), m_cost(cost)
    {
    }

    std::optional<QString> run() { return visit(1, kSlash + m_atoms.first()); }

private:
    // `path` holds the atoms before `next`.
    std::optional<QString> visit(qsizetype next, const QString& path)
    {
        if (!lastComponentMayExist(path))
            return std::nullopt;
        if (next == m_atoms.size()) {
            ++m_cost.existenceChecks;
            if (QFileInfo::exists(path))
                return path;
            return std::nullopt;
        }
        const QString& atom = m_atoms.at(next);
        const auto descend = [&](const QString& separator) -> std::optional<QString> {
            if (!isDirectory(path))
                return std::nullopt;
            return visit(next + 1, path + separator + atom);
        };
        const auto extend = [&](QLatin1Char joint) { return visit(next + 1, path + joint + atom); };
        if (m_joints.at(next - 1) == Joint::dash) {
            if (auto hit = descend(kSlash))
                return hit;
            if (auto hit = extend(QLatin1Char('_')))
                return hit;
            return extend(QLatin1Char('-'));
        }
        if (m_hiddenFolders) {
            if (auto hit = descend(QStringLiteral("/.")))
                return hit;
        }
        return extend(QLatin1Char('.'));
    }

    bool isDirectory(const QString& path)
    {
        const auto cached = m_directories.constFind(path);
        if (cached != m_directories.constEnd())
            return *cached;
        ++m_cost.existenceChecks;
        const bool directory = QFileInfo(path).isDir();
        m_directories.insert(path, directory);
        return directory;
    }

    // Whether the folder that the last component goes into has an entry beginning with it.
    // Unreadable folders cannot rule anything out.
    bool lastComponentMayExist(const QString& path)
    {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString component = path.mid(slash + 1);
        if (component.isEmpty())
            return true;
        const QString folder = slash == 0 ? kSlash : path.left(slash);
        const std::optional<QStringList>& entries = listing(folder);
        if (!entries)
            return true;
        return std::any_of(entries->cbegin(), entries->cend(),
                           [&](const QString& entry) { return entry.startsWith(component); });
    }

    const std::optional<QStringList>& listing(const QString& folder)
    {
        auto it = m_listings.find(folder);
        if (it == m_listings.end()) {
            ++m_cost.directoryListings;
            // A folder that is not there holds nothing, which a "/" in the name can lead into.
            // "." and ".." stay listed: such a name may step through them.
            const QDir dir(folder);
            std::optional<QStringList> entries;
            if (!dir.exists())
                entries.emplace();
            else if (dir.isReadable())
                entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Unsorted);
            it = m_listings.insert(folder, entries);
        }
        return *it;
    }

    QStringList m_atoms;
    QList<Joint> m_joints;
    bool m_hiddenFolders;
    EncodedPathSearchCost& m_cost;
    QHash<QString, bool> m_directories;
    QHash<QString, std::optional<QStringList>> m_listings;
};

}  // namespace

QString encodeProjectPath(const QString& path)
{
    QString encoded = path;
    encoded.replace(QLatin1String("/."), QLatin1String("--"));
    encoded.replace(QLatin1Char('/'), QLatin1Char('-'));
    return encoded;
}

QString plainDecodedProjectPath(const QString& encodedName)
{
    QString decoded = encodedName;
    decoded.replace(QLatin1String("--"), QLatin1String("/."));
    if (decoded.startsWith(QLatin1Char('-')))
        decoded[0] = QLatin1Char('/');
    decoded.replace(QLatin1Char('-'), QLatin1Char('/'));
    return decoded;
}

std::optional<QString> resolveEncodedPathOnDisk(const QString& encodedName, EncodedPathSearchCost* cost)
{
    EncodedPathSearchCost localCost;
    EncodedPathSearchCost& spent = cost ? *cost : localCost;

    const QString name = encodedName.startsWith(QLatin1Char('-')) ? encodedName.mid(1) : encodedName;
    QStringList atoms{QString()};
    QList<Joint> joints;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i) != QLatin1Char('-')) {
            atoms.last().append(name.at(i));
            continue;
        }
        const bool doubled = i + 1 < name.size() && name.at(i + 1) == QLatin1Char('-');
        joints.append(doubled ? Joint::doubleDash : Joint::dash);
        atoms.append(QString());
        if (doubled)
            ++i;
    }

    // "--" read as a "." inside a name first, so that any folder found that way keeps winning;
    // only when nothing is found is it read as a hidden folder.
    if (auto hit = EncodedPathSearch(atoms, joints, false, spent).run())
        return hit;
    if (!joints.contains(Joint::doubleDash))
        return std::nullopt;
    return EncodedPathSearch(atoms, joints, true, spent).run();
}

}  // namespace ConversationReader
