#pragma once

#include "transcripts/FileCache.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace ConversationReader {

// ── Project identity: encoded folders, names, worktrees, branches ──────────────────────────

/// Worktree flag, worktree name and branch of a checkout, as the session record carries them.
struct GitInfo {
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    std::optional<QString> branchName{};

    bool operator==(const GitInfo&) const = default;
};

struct WorktreeGuess {
    bool isWorktree = false;
    std::optional<QString> name{};

    bool operator==(const WorktreeGuess&) const = default;
};

struct ProjectPathAndName {
    QString path{};
    QString name{};

    bool operator==(const ProjectPathAndName&) const = default;
};

/// How much of the disk one decode looked at (lets tests and benchmarks hold the search to a bound).
struct EncodedPathSearchCost {
    int existenceChecks = 0;
    int directoryListings = 0;
};

/// The folder name an agent keeps a project's transcripts in: "/." becomes "--", "/" becomes "-".
[[nodiscard]] QString encodeProjectPath(const QString& path);
/// Decoding without the disk: every "-" read as "/" ("--" as "/.").
[[nodiscard]] QString plainDecodedProjectPath(const QString& encodedName);
/// Decoding confirmed on disk: the first existing path whose separators, underscores and dashes
/// encode to the name. Pruned by directory listings, so long names cost a few dozen checks.
[[nodiscard]] std::optional<QString> resolveEncodedPathOnDisk(const QString& encodedName,
                                                              EncodedPathSearchCost* cost = nullptr);
/// The project behind a path inside "/.claude/projects/".
[[nodiscard]] std::optional<QString> decodeClaudeProjectPath(const QString& path);

/// Name shown for a path or encoded folder name; never empty ("Unknown").
[[nodiscard]] QString projectDisplayName(const std::optional<QString>& path);
/// Name of a transcript folder's project: git, editors' projects, manifests, then the path.
[[nodiscard]] QString resolveProjectName(const QString& encodedName, const std::optional<QString>& projectPath);
/// Path and name for a hook payload's working directory or transcript path.
[[nodiscard]] ProjectPathAndName resolveProjectPathAndName(const std::optional<QString>& workingDirectory,
                                                           const std::optional<QString>& transcriptPath);
/// The same without the disk, to show until that is read: the path decoded plainly, named by
/// its last folder ("Unknown" without one).
[[nodiscard]] ProjectPathAndName plainProjectPathAndName(const std::optional<QString>& workingDirectory,
                                                         const std::optional<QString>& transcriptPath);
/// Name from a stored name (`first`) and a path (`second`).
[[nodiscard]] QString preferredProjectDisplayName(const std::optional<QString>& first,
                                                  const std::optional<QString>& second);

/// The nearest enclosing checkout (a ".git" repository, or a ".git" file holding "gitdir:"), or
/// the main repository of a linked worktree. The search never climbs into the home folder (nor
/// into Paths' ceiling); absent when it finds none.
[[nodiscard]] std::optional<QString> gitRepositoryRoot(const QString& path);
/// Repository name of gitRepositoryRoot (its first remote, else its folder).
[[nodiscard]] std::optional<QString> gitRepositoryName(const QString& path);
/// Main repository of a linked worktree whose ".git" file points into "/.git/worktrees/".
[[nodiscard]] std::optional<QString> detectGitWorktree(const QString& checkoutPath);
/// Name from the first "url = " line of ".git/config".
[[nodiscard]] std::optional<QString> gitRemoteRepositoryName(const QString& repositoryPath);
/// Name from package.json, .git/config, Cargo.toml, go.mod or pyproject.toml, first hit wins.
[[nodiscard]] std::optional<QString> packageManifestName(const QString& directory);
/// Current branch, or the first 8 digits of a detached commit.
[[nodiscard]] std::optional<QString> gitBranchName(const QString& checkoutPath);
/// Worktree flag, worktree name and branch of a known path.
[[nodiscard]] GitInfo gitBranchInfo(const QString& path);

/// Existing directories that encode to the name: the decoding on disk, then the usual project roots.
[[nodiscard]] QStringList candidateProjectPaths(const QString& encodedName);
[[nodiscard]] WorktreeGuess guessWorktreeForEncodedFolder(const QString& encodedName);
/// Git information without a known path.
[[nodiscard]] GitInfo gitInfoForEncodedFolder(const QString& encodedName);

/// What a project's name and git facts are read from, near enough to tell when to read them
/// again: the folder (a checkout or a manifest added), its ".git" entry and its checked-out branch.
struct ProjectFolderState {
    std::optional<detail::FileStamp> folder;
    std::optional<detail::FileStamp> git;
    std::optional<detail::FileStamp> head;

    bool operator==(const ProjectFolderState&) const = default;
};
[[nodiscard]] ProjectFolderState projectFolderState(const QString& folder);

/// Project names and git facts for one pass over many sessions: sessions of one project share
/// them, looked up once per pass; across passes a lookup is kept while the project's folder state
/// stays (and for five minutes at most), since each lookup walks and reads the checkout.
class ProjectIdentityMemo {
public:
    /// resolveProjectName, once per folder and path.
    [[nodiscard]] QString projectName(const QString& encodedName, const std::optional<QString>& projectPath);
    /// The same for a working directory named as its own encoded folder, once per path: rollouts
    /// of many projects come interleaved, and encoding the path each time costs more than the rest.
    [[nodiscard]] QString projectNameOfPath(const QString& path);
    /// gitBranchInfo of the path, else gitInfoForEncodedFolder of the folder, once per pair.
    [[nodiscard]] GitInfo gitInfo(const std::optional<QString>& path, const QString& encodedName);

private:
    // The last question and its answer: a pass asks about the sessions of one folder in a row.
    template <typename Value>
    struct LastAnswer {
        QString encodedName;
        std::optional<QString> path;
        Value value{};
        bool valid = false;

        [[nodiscard]] bool answers(const QString& name, const std::optional<QString>& asked) const
        {
            return valid && encodedName == name && path == asked;
        }
    };

    // One kind of question: its answers by key, and the last one asked.
    template <typename Value>
    struct Asked {
        QHash<QString, Value> answers;
        LastAnswer<Value> last;
    };

    // The answer for (`name`, `path`): the last one, else this pass's, else one kept across passes
    // while the folder stays as it was, else `lookUp()`.
    template <typename Value, typename LookUp>
    [[nodiscard]] Value answerOnce(Asked<Value>& asked, const QString& name, const std::optional<QString>& path,
                                   const QString& encodedName, LookUp lookUp);
    [[nodiscard]] const ProjectFolderState& folderState(const QString& folder);

    Asked<QString> m_names;
    Asked<GitInfo> m_gitInfos;
    QHash<QString, QString> m_namesByPath;
    QHash<QString, ProjectFolderState> m_states;
};

}  // namespace ConversationReader
