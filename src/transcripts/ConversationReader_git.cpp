/*
 * Answers which repository, branch, worktree or package name a folder has by reading git's own
 * files and package manifests as text; no git command is started here. A search from a folder
 * climbs to the nearest checkout and, if that is a linked worktree, moves on to the main
 * repository, whose remote or folder supplies the name. An encoded folder name is first turned
 * into candidate paths, and worktree and branch are then read from those in order. No answer is
 * kept here between calls.
 */
#include "transcripts/ProjectIdentity.h"

#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

namespace ConversationReader {
namespace {

using detail::lastPathComponent;
using detail::readTextFile;
using detail::trimmedSpacesAndTabs;

const QString kGitDirPrefix = QStringLiteral("gitdir: ");
const QString kWorktreesMarker = QStringLiteral("/.git/worktrees/");

QString dropGitSuffix(QString name)
{
    // Only one suffix goes. A name that is just ".git" becomes empty, which nameFromUrlLines takes
    // as no name and passes over.
    if (name.endsWith(QLatin1String(".git")))
        name.chop(4);
    return name;
}

// The repository name in a remote URL line ("url = git@host:org/widget.git" gives widget).
std::optional<QString> nameFromUrlLines(const QString& config, bool removeEveryPrefix)
{
    static const QString prefix = QStringLiteral("url = ");
    for (const QString& rawLine : config.split(QLatin1Char('\n'))) {
        const QString line = trimmedSpacesAndTabs(rawLine);
        // Section headers are not looked at, so the first url line with a usable name wins,
        // whichever remote it belongs to. A "pushurl = " line does not begin with the prefix and
        // is skipped.
        if (!line.startsWith(prefix))
            continue;
        QString url = line;
        // The two ways differ only when the prefix occurs again in the line: "url = url = x"
        // leaves "x" here and "url = x" in the other branch.
        if (removeEveryPrefix)
            url.remove(prefix);
        else
            url = line.mid(prefix.size());
        const QString name = dropGitSuffix(lastPathComponent(url));
        if (!name.isEmpty())
            return name;
    }
    return std::nullopt;
}

// `name = "value"` lines of Cargo.toml and pyproject.toml.
std::optional<QString> tomlName(const QString& text)
{
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = trimmedSpacesAndTabs(rawLine);
        if (!line.startsWith(QLatin1String("name")) || !line.contains(QLatin1Char('=')))
            continue;
        // For `name = "widget"` the part after the last "=" is ` "widget"`, which trimming and
        // removing the quotes turn into widget. An empty value lets the search go on to the next
        // line.
        QString value = trimmedSpacesAndTabs(line.section(QLatin1Char('='), -1));
        value.remove(QLatin1Char('"'));
        if (!value.isEmpty())
            return value;
    }
    return std::nullopt;
}

// A relative gitdir (submodules, and worktrees made with relative paths) is relative to the
// checkout, not to whatever directory this process runs in.
QString resolvedGitDir(const QString& checkoutPath, const QString& target)
{
    // With checkout /w/app/lib, "../.git/modules/lib" becomes /w/app/.git/modules/lib. The ".." is
    // resolved as text, without asking the disk. An empty target must stay empty, or it would turn
    // into the checkout itself.
    if (!target.isEmpty() && QDir::isRelativePath(target))
        return QDir::cleanPath(checkoutPath + QLatin1Char('/') + target);
    return target;
}

// A ".git" folder counts only as a repository (it has HEAD), a ".git" file only as a link to
// one: sandboxes leave empty ".git" folders in shared places such as /tmp.
bool isGitCheckout(const QString& directory)
{
    const QString entry = directory + QLatin1String("/.git");
    const QFileInfo info(entry);
    if (info.isDir())
        return QFileInfo(entry + QLatin1String("/HEAD")).isFile();
    if (!info.isFile())
        return false;
    const auto text = readTextFile(entry);
    return text && text->trimmed().startsWith(QLatin1String("gitdir:"));
}

// Folders an upward search never climbs into: a checkout above home is not this user's project.
QStringList searchCeilings()
{
    const Paths::Roots roots = Paths::roots();
    // Both ceilings are standardized like the start path in gitRepositoryRoot, because they are
    // compared with its parents as plain strings.
    QStringList ceilings{Paths::standardized(roots.home)};
    if (!roots.ceiling.isEmpty())
        ceilings << Paths::standardized(roots.ceiling);
    return ceilings;
}

}  // namespace

std::optional<QString> gitRepositoryRoot(const QString& path)
{
    const QStringList ceilings = searchCeilings();
    QString directory = Paths::standardized(path);
    while (!directory.isEmpty() && directory != QLatin1String("/")) {
        if (isGitCheckout(directory)) {
            // All linked worktrees of a repository thus share the main repository's root. A
            // submodule is no linked worktree and stays its own root.
            if (auto main = detectGitWorktree(directory))
                return Paths::standardized(*main);
            return directory;
        }
        const QString parent = detail::deletingLastPathComponent(directory);
        // The ceiling is tested on the parent, so a search that starts in home still looks at home
        // itself, while one from a folder below stops before reaching it. The equality test ends
        // the loop if a path has no shorter parent.
        if (parent == directory || ceilings.contains(parent))
            break;
        directory = parent;
    }
    return std::nullopt;
}

std::optional<QString> gitRepositoryName(const QString& path)
{
    const auto root = gitRepositoryRoot(path);
    if (!root)
        return std::nullopt;
    // The remote comes first so that clones in differently named folders get the same name. In a
    // submodule ".git" is a file, no config can be read below it, and the folder name is used.
    if (auto remote = gitRemoteRepositoryName(*root))
        return remote;
    const QString folder = lastPathComponent(*root);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

std::optional<QString> detectGitWorktree(const QString& checkoutPath)
{
    const QString gitFile = checkoutPath + QLatin1String("/.git");
    if (!QFileInfo(gitFile).isFile())
        return std::nullopt;
    const auto text = readTextFile(gitFile);
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (!trimmed.startsWith(kGitDirPrefix))
        return std::nullopt;
    const QString target = resolvedGitDir(checkoutPath, trimmed.mid(kGitDirPrefix.size()));
    const qsizetype marker = target.indexOf(kWorktreesMarker);
    // "gitdir: /w/app/.git/worktrees/fix" gives /w/app. A submodule's target lies under
    // ".git/modules", so the marker is missing (-1); at 0 the repository path before it would be
    // empty.
    if (marker <= 0)
        return std::nullopt;
    return target.left(marker);
}

std::optional<QString> gitRemoteRepositoryName(const QString& repositoryPath)
{
    const auto config = readTextFile(repositoryPath + QLatin1String("/.git/config"));
    if (!config)
        return std::nullopt;
    return nameFromUrlLines(*config, false);
}

std::optional<QString> packageManifestName(const QString& directory)
{
    if (const auto text = readTextFile(directory + QLatin1String("/package.json"))) {
        // Broken JSON yields an empty object and a missing name is not a string, so both fall
        // through to the next source instead of failing.
        const QJsonValue name = QJsonDocument::fromJson(text->toUtf8()).object().value(QLatin1String("name"));
        if (name.isString() && !name.toString().isEmpty())
            return name.toString();
    }
    if (const auto config = readTextFile(directory + QLatin1String("/.git/config"))) {
        if (auto name = nameFromUrlLines(*config, true))
            return name;
    }
    if (const auto cargo = readTextFile(directory + QLatin1String("/Cargo.toml"))) {
        if (auto name = tomlName(*cargo))
            return name;
    }
    if (const auto goMod = readTextFile(directory + QLatin1String("/go.mod"))) {
        // Only the first line is considered: "module tools/widget" gives widget, and a file that
        // opens with anything else is left to the next source.
        QString first = goMod->section(QLatin1Char('\n'), 0, 0);
        if (first.startsWith(QLatin1String("module "))) {
            first.remove(QStringLiteral("module "));
            const QString name = lastPathComponent(first);
            if (!name.isEmpty())
                return name;
        }
    }
    if (const auto pyproject = readTextFile(directory + QLatin1String("/pyproject.toml"))) {
        if (auto name = tomlName(*pyproject))
            return name;
    }
    return std::nullopt;
}

std::optional<QString> gitBranchName(const QString& checkoutPath)
{
    const QString gitEntry = checkoutPath + QLatin1String("/.git");
    const QFileInfo info(gitEntry);
    if (!info.exists())
        return std::nullopt;
    QString gitDir = gitEntry;
    if (!info.isDir()) {
        const auto text = readTextFile(gitEntry);
        if (!text)
            return std::nullopt;
        QString target = text->trimmed();
        target.remove(kGitDirPrefix);
        // A linked worktree has its own HEAD in the directory its ".git" file points to, so this
        // reads the worktree's branch and not the one checked out in the main repository.
        gitDir = resolvedGitDir(checkoutPath, target);
    }
    const auto head = readTextFile(gitDir + QLatin1String("/HEAD"));
    if (!head)
        return std::nullopt;
    static const QString refPrefix = QStringLiteral("ref: refs/heads/");
    const QString trimmed = head->trimmed();
    // "ref: refs/heads/feature/login" gives feature/login, slashes kept. A detached HEAD holds a
    // bare commit hash, of which the first 8 characters stand in for a branch.
    const QString branch =
        trimmed.startsWith(refPrefix) ? trimmed.mid(refPrefix.size()) : TextUtil::firstCharacters(trimmed, 8);
    if (branch.isEmpty())
        return std::nullopt;
    return branch;
}

GitInfo gitBranchInfo(const QString& path)
{
    const QFileInfo info(path + QLatin1String("/.git"));
    if (!info.exists())
        return {};
    if (info.isDir())
        return GitInfo{false, std::nullopt, gitBranchName(path)};
    // Any ".git" file counts: linked worktrees and submodules alike.
    QString target = readTextFile(info.filePath()).value_or(QString()).trimmed();
    if (target.startsWith(kGitDirPrefix))
        target = target.mid(kGitDirPrefix.size());
    // The last component of /w/app/.git/worktrees/fix is fix. If the file cannot be read the
    // target is empty: the result still says worktree, but without a name.
    const QString name = lastPathComponent(target);
    return GitInfo{true, name.isEmpty() ? std::nullopt : std::optional<QString>(name), gitBranchName(path)};
}

QStringList candidateProjectPaths(const QString& encodedName)
{
    QStringList candidates;
    // The path found on disk goes in front, since guessWorktree and gitInfoForEncodedFolder take
    // the first candidate that answers.
    if (auto decoded = resolveEncodedPathOnDisk(encodedName))
        candidates.append(*decoded);
    static const QStringList roots{QStringLiteral("Desktop/projects"), QStringLiteral(".superset/projects"),
                                   QStringLiteral("projects"), QStringLiteral("Developer"),
                                   QStringLiteral("Documents")};
    for (const QString& relative : roots) {
        const QString root = Paths::home(relative);
        const QDir dir(root);
        if (!dir.exists())
            continue;
        const QStringList entries =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& entry : entries) {
            const QString full = root + QLatin1Char('/') + entry;
            // Encoding loses information (/w/a-b and /w/a/b both become -w-a-b), so real entries
            // are encoded and compared instead of decoding the name. Several can match, and a path
            // already found by the disk search can appear twice.
            if (encodeProjectPath(full) == encodedName)
                candidates.append(full);
        }
    }
    return candidates;
}

namespace {

WorktreeGuess guessWorktree(const QStringList& candidates, const QString& encodedName)
{
    // The first candidate that has a ".git" entry settles the answer; later ones are not
    // consulted, even if its file is unreadable.
    for (const QString& candidate : candidates) {
        const QFileInfo git(candidate + QLatin1String("/.git"));
        if (!git.exists())
            continue;
        if (git.isDir())
            return {false, std::nullopt};
        const auto text = readTextFile(git.filePath());
        if (!text)
            return {true, std::nullopt};
        const QString name = text->trimmed().section(QLatin1Char('/'), -1);
        return {true, name.isEmpty() ? std::nullopt : std::optional<QString>(name)};
    }
    // Reached when no candidate has a ".git", for instance because the folder is gone, so only the
    // name is left to judge by: "-w-app-wt2" counts as a worktree, "-w-app-wt" does not.
    static const QRegularExpression worktreeSuffix(QStringLiteral("-wt\\d"));
    if (encodedName.contains(QLatin1String("worktree")) || worktreeSuffix.match(encodedName).hasMatch())
        return {true, std::nullopt};
    return {false, std::nullopt};
}

}  // namespace

WorktreeGuess guessWorktreeForEncodedFolder(const QString& encodedName)
{
    return guessWorktree(candidateProjectPaths(encodedName), encodedName);
}

GitInfo gitInfoForEncodedFolder(const QString& encodedName)
{
    // Gathered once for both questions, because collecting candidates searches the disk.
    const QStringList candidates = candidateProjectPaths(encodedName);
    const WorktreeGuess guess = guessWorktree(candidates, encodedName);
    std::optional<QString> branch;
    // Goes on past candidates without a branch, so the branch may come from a later candidate than
    // the worktree guess did.
    for (const QString& candidate : candidates) {
        branch = gitBranchName(candidate);
        if (branch)
            break;
    }
    return GitInfo{guess.isWorktree, guess.name, branch};
}

}  // namespace ConversationReader
