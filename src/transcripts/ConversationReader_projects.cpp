#include "transcripts/ProjectIdentity.h"

#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/EditorProjects.h"
#include "transcripts/FileCache.h"
#include "transcripts/ReadDependencies.h"

#include <algorithm>
#include <chrono>

namespace ConversationReader {
namespace {

using detail::lastPathComponent;

const QString kUnknown = QStringLiteral("Unknown");
const QString kClaudeProjectsMarker = QStringLiteral("/.claude/projects/");

QString decodeEncodedName(const QString& encodedName)
{
    return resolveEncodedPathOnDisk(encodedName).value_or(plainDecodedProjectPath(encodedName));
}

QString trimmedOrEmpty(const std::optional<QString>& text)
{
    return text ? text->trimmed() : QString();
}

// The known project whose encoded path is the folder name or a prefix of it at a "-".
bool encodedNameMatches(const QString& encodedName, const QString& encodedPath)
{
    return encodedName == encodedPath || encodedName.startsWith(encodedPath + QLatin1Char('-'));
}

}  // namespace

std::optional<QString> decodeClaudeProjectPath(const QString& path)
{
    const QString standardized = Paths::standardized(path);
    const qsizetype marker = standardized.indexOf(kClaudeProjectsMarker);
    if (marker < 0)
        return std::nullopt;
    const QStringList components =
        standardized.mid(marker + kClaudeProjectsMarker.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.isEmpty() || !components.first().startsWith(QLatin1Char('-')))
        return std::nullopt;
    const QString decoded = Paths::standardized(decodeEncodedName(components.first()));
    if (decoded.isEmpty())
        return std::nullopt;
    return decoded;
}

namespace {

// The folder a display name is read from: an encoded folder name decoded, a path inside the
// transcripts' folder its project's, any other path standardized. `trimmed` is not empty.
QString displayedFolder(const QString& trimmed)
{
    const QString standardized = Paths::standardized(trimmed);
    if (standardized.startsWith(QLatin1Char('-')) && !standardized.contains(QLatin1Char('/')))
        return decodeEncodedName(standardized);
    return decodeClaudeProjectPath(standardized).value_or(standardized);
}

// The display name of `resolved` once the name of the repository it lies in, if any, is known.
QString displayNameOf(const QString& resolved, const std::optional<QString>& repository)
{
    if (repository && !repository->isEmpty())
        return *repository;
    const QStringList components = resolved.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.size() >= 2)
        return components.at(components.size() - 2) + QLatin1Char('_') + components.last();
    if (components.size() == 1)
        return components.first();
    return kUnknown;
}

// projectDisplayName of `path`, whose search for a repository found none: the search is not
// walked again where the name is read from that same folder.
QString displayNameOfSearchedFolder(const QString& path)
{
    const QString trimmed = trimmedOrEmpty(path);
    if (trimmed.isEmpty())
        return kUnknown;
    const QString resolved = displayedFolder(trimmed);
    const bool searched = Paths::standardized(resolved) == Paths::standardized(path);
    return displayNameOf(resolved, searched ? std::nullopt : gitRepositoryName(resolved));
}

}  // namespace

QString projectDisplayName(const std::optional<QString>& path)
{
    const QString trimmed = trimmedOrEmpty(path);
    if (trimmed.isEmpty())
        return kUnknown;
    const QString resolved = displayedFolder(trimmed);
    return displayNameOf(resolved, gitRepositoryName(resolved));
}

QString resolveProjectName(const QString& encodedName, const std::optional<QString>& projectPath)
{
    const KnownProjects known = knownIdeProjects();

    // The real folder names the project: the session's own working folder when it is known, else
    // the decoding found on disk. The plain decoding reads every "-" of a folder's name as a "/"
    // (payments-api as payments/api), so it is the last resort.
    const bool knownFolder = projectPath && !projectPath->trimmed().isEmpty();
    const QString path = knownFolder ? *projectPath : decodeEncodedName(encodedName);
    if (auto repository = gitRepositoryName(path))
        return *repository;

    // Longest paths first, so that /w/app-web wins over /w/app for -w-app-web-src.
    struct Known {
        QString path;
        QString name;
        qsizetype length;
    };
    QList<Known> byLength;
    for (auto it = known.cbegin(); it != known.cend(); ++it)
        byLength.append({it.key(), it.value(), TextUtil::characterCount(it.key())});
    std::stable_sort(byLength.begin(), byLength.end(), [](const Known& a, const Known& b) { return a.length > b.length; });

    for (const auto& [knownPath, name, length] : byLength) {
        const QString encoded = encodeProjectPath(knownPath);
        if (encodedNameMatches(encodedName, encoded))
            return name;
        QString underscoresAsDashes = encoded;
        underscoresAsDashes.replace(QLatin1Char('_'), QLatin1Char('-'));
        if (encodedNameMatches(encodedName, underscoresAsDashes))
            return name;
    }
    // Looser: the folder that holds a known project appears in the name.
    for (const auto& [knownPath, name, length] : byLength) {
        const QStringList components = knownPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (components.size() < 2)
            continue;
        QString parent = components.at(components.size() - 2);
        parent.replace(QLatin1Char('_'), QLatin1Char('-'));
        if (encodedName.contains(parent))
            return name;
    }

    if (auto main = detectGitWorktree(path); main && known.contains(*main))
        return known.value(*main);
    if (auto manifest = packageManifestName(path))
        return *manifest;
    if (const QString display = displayNameOfSearchedFolder(path); display != kUnknown)
        return display;
    const QString last = lastPathComponent(path);
    return last.isEmpty() ? encodedName : last;
}

ProjectPathAndName resolveProjectPathAndName(const std::optional<QString>& workingDirectory,
                                             const std::optional<QString>& transcriptPath)
{
    if (const QString cwd = trimmedOrEmpty(workingDirectory); !cwd.isEmpty()) {
        const QString path = Paths::standardized(cwd);
        return {path, projectDisplayName(path)};
    }
    if (!transcriptPath || transcriptPath->isEmpty())
        return {QString(), kUnknown};
    const QString folderPath = detail::deletingLastPathComponent(*transcriptPath);
    const QString folderName = lastPathComponent(folderPath);
    if (!folderName.isEmpty())
        return {Paths::standardized(decodeEncodedName(folderName)), resolveProjectName(folderName, std::nullopt)};
    const QString path = Paths::standardized(folderPath);
    return {path, preferredProjectDisplayName(std::nullopt, path)};
}

ProjectPathAndName plainProjectPathAndName(const std::optional<QString>& workingDirectory,
                                           const std::optional<QString>& transcriptPath)
{
    QString path;
    if (const QString cwd = trimmedOrEmpty(workingDirectory); !cwd.isEmpty()) {
        path = Paths::standardized(cwd);
    } else if (transcriptPath && !transcriptPath->isEmpty()) {
        const QString folderPath = detail::deletingLastPathComponent(*transcriptPath);
        const QString folderName = lastPathComponent(folderPath);
        path = Paths::standardized(folderName.isEmpty() ? folderPath : plainDecodedProjectPath(folderName));
    }
    const QString name = lastPathComponent(path);
    return {path, name.isEmpty() ? kUnknown : name};
}

QString preferredProjectDisplayName(const std::optional<QString>& first, const std::optional<QString>& second)
{
    const QString firstText = trimmedOrEmpty(first);
    const QString secondText = trimmedOrEmpty(second);
    if (!secondText.isEmpty()) {
        const QString name = projectDisplayName(secondText);
        if (name != kUnknown)
            return name;
    }
    if (firstText.isEmpty())
        return kUnknown;
    const QString name = projectDisplayName(firstText);
    return name == kUnknown ? firstText : name;
}

namespace {

// The folder and the path joined so that no pair of them meets another: a path never holds NUL.
QString identityKey(const QString& encodedName, const std::optional<QString>& path)
{
    return encodedName + QChar(u'\0') + (path ? QStringLiteral("+") + *path : QStringLiteral("-"));
}

// Facts further from the folder than its own state shows (a parent checkout's remote, a
// checkout made above it) are looked up again by a read once this old. Each lookup walks up to
// the ceiling, so a short life would cost an idle app more than all else it asks of the disk.
constexpr auto kIdentityRefreshAge = std::chrono::minutes(5);
// A read kept whole holds them twice as long: the read that ends it looks up again every
// identity past its refresh age, so lookups made at scattered times end kept reads together.
constexpr auto kIdentityLifetime = 2 * kIdentityRefreshAge;
// Some thousands of projects; an entry is its key and a name or two.
constexpr qint64 kIdentityCacheBytes = 4 << 20;

template <typename Value>
struct RememberedIdentity {
    ProjectFolderState state;
    std::chrono::steady_clock::time_point lookedUpAt;
    Value value;
};

template <typename Value>
detail::FileCache<RememberedIdentity<Value>>& identityCache()
{
    static detail::FileCache<RememberedIdentity<Value>> cache(kIdentityCacheBytes);
    return cache;
}

qint64 identityBytes(const QString& name)
{
    return detail::textBytes(name);
}

qint64 identityBytes(const GitInfo& git)
{
    return detail::textBytes(git.worktreeName) + detail::textBytes(git.branchName);
}

// The value kept from an earlier pass while the folder is as it was then and the value is young
// enough, else `lookUp()` (kept for the passes after). The cache's own stamps are unused. A read
// that may be kept whole rests on the folder's state and on the value's remaining life.
template <typename Value, typename LookUp>
Value rememberedIdentity(const QString& key, const QString& folder, const ProjectFolderState& state, LookUp lookUp)
{
    auto& cache = identityCache<Value>();
    const auto now = std::chrono::steady_clock::now();
    const auto noteDependencies = [&](std::chrono::steady_clock::time_point lookedUpAt) {
        if (!detail::readDependenciesNoted())
            return;
        detail::noteProjectFolderFact(
            folder, std::chrono::duration_cast<std::chrono::milliseconds>(lookedUpAt + kIdentityLifetime - now),
            [folder, state] { return projectFolderState(folder) == state; });
    };
    if (const auto kept = cache.find(key);
        kept && kept->value->state == state && now - kept->value->lookedUpAt < kIdentityRefreshAge) {
        noteDependencies(kept->value->lookedUpAt);
        return kept->value->value;
    }
    Value value = lookUp();
    const qint64 bytes = identityBytes(value);
    cache.store(key, {detail::FileStamp{}, {state, now, value}}, bytes);
    noteDependencies(now);
    return value;
}

}  // namespace

ProjectFolderState projectFolderState(const QString& folder)
{
    const QString git = folder + QStringLiteral("/.git");
    ProjectFolderState state{detail::fileStamp(folder), detail::fileStamp(git), std::nullopt};
    // Without a ".git" there is no HEAD below it to stat: most folders a pass names are no checkout.
    if (state.git)
        state.head = detail::fileStamp(git + QStringLiteral("/HEAD"));
    return state;
}

const ProjectFolderState& ProjectIdentityMemo::folderState(const QString& folder)
{
    if (const auto it = m_states.constFind(folder); it != m_states.constEnd())
        return *it;
    return *m_states.insert(folder, projectFolderState(folder));
}

template <typename Value, typename LookUp>
Value ProjectIdentityMemo::answerOnce(Asked<Value>& asked, const QString& name, const std::optional<QString>& path,
                                      const QString& encodedName, LookUp lookUp)
{
    if (asked.last.answers(name, path))
        return asked.last.value;
    const QString key = identityKey(name, path);
    auto it = asked.answers.constFind(key);
    if (it == asked.answers.constEnd()) {
        const QString folder = path.value_or(plainDecodedProjectPath(encodedName));
        it = asked.answers.insert(key, rememberedIdentity<Value>(key, folder, folderState(folder), lookUp));
    }
    asked.last = {name, path, *it, true};
    return *it;
}

QString ProjectIdentityMemo::projectName(const QString& encodedName, const std::optional<QString>& projectPath)
{
    return answerOnce(m_names, encodedName, projectPath, encodedName,
                      [&] { return resolveProjectName(encodedName, projectPath); });
}

QString ProjectIdentityMemo::projectNameOfPath(const QString& path)
{
    if (const auto it = m_namesByPath.constFind(path); it != m_namesByPath.constEnd())
        return *it;
    return *m_namesByPath.insert(path, projectName(encodeProjectPath(path), path));
}

GitInfo ProjectIdentityMemo::gitInfo(const std::optional<QString>& path, const QString& encodedName)
{
    return answerOnce(m_gitInfos, path ? QString() : encodedName, path, encodedName,
                      [&] { return path ? gitBranchInfo(*path) : gitInfoForEncodedFolder(encodedName); });
}

namespace detail {

void resetProjectIdentities()
{
    identityCache<QString>().clear();
    identityCache<GitInfo>().clear();
}

}  // namespace detail
}  // namespace ConversationReader
