/*
 * Tests how a project gets its name, path and git details from a working folder, a transcript path
 * or an encoded folder name in which "/" and "." have become "-". As that encoding loses
 * information, many tests create real folders in a temporary home and check which of the possible
 * readings is found on disk. Others build checkouts, either with the git tool or by writing the
 * few files that the lookup reads, and check which source of a name wins. Caches are reset around
 * each test, and once within a test where an already used file is rewritten.
 */
#include "TranscriptTestSupport.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ProjectIdentity.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ConversationReader;

namespace {

class ProjectIdentityTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString mkdir(const QString& relative)
    {
        const QString path = tempHome.path(relative);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }

    QByteArray git(const QString& directory, const QStringList& arguments)
    {
        // The identity is passed on every call, so a commit works without any configured git user.
        const QStringList identity{QStringLiteral("-c"), QStringLiteral("user.name=dev"), QStringLiteral("-c"),
                                   QStringLiteral("user.email=dev@example.invalid")};
        return runTool(QStringLiteral("git"), identity + arguments, directory, tempHome.home());
    }

    // A repository with one commit on "main", optionally with an origin URL.
    QString makeRepository(const QString& relative, const QString& originUrl = {})
    {
        const QString path = mkdir(relative);
        // The branch name is set explicitly, because git's default may differ between machines and
        // tests expect "main".
        git(path, {QStringLiteral("-c"), QStringLiteral("init.defaultBranch=main"), QStringLiteral("init"),
                   QStringLiteral("-q")});
        if (!originUrl.isEmpty())
            git(path, {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), originUrl});
        // A commit without files is enough: `worktree add` and `rev-parse HEAD` need a commit to
        // point at, not any content.
        git(path, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                   QStringLiteral("-m"), QStringLiteral("init")});
        return path;
    }

    void writeFile(const QString& absolute, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(absolute).absolutePath());
        QFile file(absolute);
        // On failure this leaves only the helper, not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
};

}  // namespace

TEST_F(ProjectIdentityTest, EncodingRoundTripsThroughThePlainDecoding)
{
    EXPECT_EQ(encodeProjectPath(QStringLiteral("/Users/dev/.config/app")), QStringLiteral("-Users-dev--config-app"));
    // A double dash is read back as "/.", which restores the hidden folder. The next check shows
    // the limit of this decoding: my-app and my/app encode alike, and it picks my/app.
    EXPECT_EQ(plainDecodedProjectPath(QStringLiteral("-Users-dev--config-app")), QStringLiteral("/Users/dev/.config/app"));
    EXPECT_EQ(plainDecodedProjectPath(QStringLiteral("-Users-dev-my-app")), QStringLiteral("/Users/dev/my/app"));
}

TEST_F(ProjectIdentityTest, DiskDecodingPrefersSlashThenUnderscoreThenDash)
{
    struct Case {
        QStringList existing;
        const char* wanted;
        const char* expected;  // nullptr: nothing on disk matches
    };
    // Each case has its own top folder, so folders made for one cannot match another. In c3 all
    // three names encode to the same string and the order of preference alone decides; in c5 only
    // the first part, c5/my, exists, which is not enough for an answer.
    const Case cases[] = {
        {{"c1/my-app"}, "c1/my-app", "c1/my-app"},
        {{"c2/my-app", "c2/my_app"}, "c2/my-app", "c2/my_app"},
        {{"c3/my-app", "c3/my_app", "c3/my/app"}, "c3/my-app", "c3/my/app"},
        {{"c4/my-app-web/src"}, "c4/my-app-web/src", "c4/my-app-web/src"},
        {{"c5/my"}, "c5/my-app", nullptr},
    };
    for (const Case& c : cases) {
        for (const QString& dir : c.existing)
            mkdir(dir);
        // Only the text of the wanted path is used here; the folders on disk come from `existing`.
        const QString encoded = encodeProjectPath(tempHome.path(QString::fromLatin1(c.wanted)));
        SCOPED_TRACE(encoded.toStdString());
        const auto decoded = resolveEncodedPathOnDisk(encoded);
        if (c.expected)
            EXPECT_EQ(decoded, tempHome.path(QString::fromLatin1(c.expected)));
        else
            EXPECT_FALSE(decoded);
    }
}

TEST_F(ProjectIdentityTest, HiddenFoldersDecodeWhenNoDottedNameExists)
{
    const QString hidden = mkdir(QStringLiteral("h1/.superset/worktrees/my-proj"));
    const QString encoded = encodeProjectPath(hidden);
    // The "/" and the "." of "/.superset" each become a dash, hence the two in a row.
    EXPECT_TRUE(encoded.contains(QLatin1String("-h1--superset-worktrees-my-proj")));
    EXPECT_EQ(resolveEncodedPathOnDisk(encoded), hidden);

    // A folder named with the dot inside keeps winning where one exists.
    const QString dotted = mkdir(QStringLiteral("h1.superset/worktrees/my-proj"));
    // Both folders now exist, and "--" is read as the "." inside h1.superset before the "/." of
    // h1/.superset. The folder is made only now because it would have won the lookup above too;
    // that the answer changes without a cache reset shows that the disk is looked at again.
    EXPECT_EQ(resolveEncodedPathOnDisk(encoded), dotted);
}

TEST_F(ProjectIdentityTest, LongNamesDecodeWithAFewDozenChecks)
{
    // Every component has dashes and underscores, and decoys share their prefixes.
    QString relative = QStringLiteral("deep");
    for (int i = 0; i < 10; ++i) {
        // At level 0 the real folder is x-y-z-w0, with x-y_z and x-y-z-0 beside it. Both stay
        // plausible for several pieces, so the search cannot settle on the first prefix that fits.
        mkdir(relative + QStringLiteral("/x-y_z"));
        mkdir(relative + QStringLiteral("/x-y-z-%1").arg(i));
        relative += QStringLiteral("/x-y-z-w%1").arg(i);
    }
    const QString path = mkdir(relative);
    const QString encoded = encodeProjectPath(path);
    // Guards the test's own setup: ten levels with four dashes each, one before the folder and
    // three in its name, give 40 before the home path is counted.
    ASSERT_GE(encoded.count(QLatin1Char('-')), 40);

    // The full search would make up to 3^pieces existence tests.
    const int pieces = int(encoded.count(QLatin1Char('-')));
    EncodedPathSearchCost found;
    EXPECT_EQ(resolveEncodedPathOnDisk(encoded, &found), path);
    // Checks and listings are added together, so work cannot be moved from one to the other to
    // stay within the limit. At 40 pieces the limit is 80, far below 3^40.
    EXPECT_LE(found.existenceChecks + found.directoryListings, 2 * pieces);

    EncodedPathSearchCost missing;
    EXPECT_FALSE(resolveEncodedPathOnDisk(encoded + QStringLiteral("-q-r-s-t-u-v-w"), &missing));
    // The name has seven more pieces, yet the limit still uses the count of the shorter name: a
    // search that ends in nothing may not cost more than one that succeeds.
    EXPECT_LE(missing.existenceChecks + missing.directoryListings, 2 * pieces);
}

TEST_F(ProjectIdentityTest, ASlashInsideTheNameKeepsTheSearchPruned)
{
    // A "/" inside the name once switched the pruning off, so every dash after it doubled the
    // checks; the answers themselves stay those of the full search.
    const QString found = mkdir(QStringLiteral("slash/my-app-web/src"));
    const QString root = encodeProjectPath(tempHome.path(QStringLiteral("slash")));
    // Eighteen dashes make unpruned doubling obvious: 2^18 is 262144 checks, while the limit below
    // grows by only 36 for them.
    const QString dashes = QStringLiteral("-q").repeated(18);
    const struct {
        const char* name;
        QString encoded;
        std::optional<QString> expected;
    } cases[] = {
        {"found", root + QStringLiteral("/my-app-web-src"), found},
        {"nothing there", root + QStringLiteral("/q") + dashes, std::nullopt},
        {"into a missing folder", root + QStringLiteral("-none/q") + dashes, std::nullopt},
    };
    for (const auto& c : cases) {
        EncodedPathSearchCost cost;
        EXPECT_EQ(resolveEncodedPathOnDisk(c.encoded, &cost), c.expected) << c.name;
        EXPECT_LE(cost.existenceChecks + cost.directoryListings, 2 * c.encoded.count(QLatin1Char('-'))) << c.name;
    }
}

TEST_F(ProjectIdentityTest, DisplayNamesFallBackToTheLastTwoFolders)
{
    EXPECT_EQ(projectDisplayName(std::nullopt), QStringLiteral("Unknown"));
    // Empty text, white space and the root folder all leave no folder to name a project after.
    for (const char* unknown : {"", "  \n", "/"})
        EXPECT_EQ(projectDisplayName(QString::fromLatin1(unknown)), QStringLiteral("Unknown")) << unknown;
    EXPECT_EQ(projectDisplayName(tempHome.path(QStringLiteral("work/src/app"))), QStringLiteral("src_app"));
    // With a single folder in the path there is no parent to join, so the name stands alone.
    EXPECT_EQ(projectDisplayName(QStringLiteral("/vb-no-such-root")), QStringLiteral("vb-no-such-root"));

    // An encoded folder name is decoded on disk first.
    const QString app = mkdir(QStringLiteral("work/my-app"));
    // The dash in my-app survives only because the folder is found on disk; plain decoding would
    // end in my/app and give "my_app".
    EXPECT_EQ(projectDisplayName(encodeProjectPath(app)), QStringLiteral("work_my-app"));
    // So is a transcript path inside the Claude projects folder.
    EXPECT_EQ(projectDisplayName(tempHome.path(QStringLiteral(".claude/projects/")) + encodeProjectPath(app)
                                 + QStringLiteral("/s.jsonl")),
              QStringLiteral("work_my-app"));
}

TEST_F(ProjectIdentityTest, CheckoutsAreNamedAfterTheirFirstRemoteOrFolder)
{
    const QString widget = makeRepository(QStringLiteral("src/widget-checkout"), QStringLiteral("/srv/git/widget.git"));
    // lib/deep was never created: the search walks up the path text until it meets the checkout.
    // The folder is called widget-checkout, so "widget" can only come from the remote, without its
    // ".git" ending.
    EXPECT_EQ(gitRepositoryName(widget + QStringLiteral("/lib/deep")), QStringLiteral("widget"));
    EXPECT_EQ(projectDisplayName(widget + QStringLiteral("/lib")), QStringLiteral("widget"));
    EXPECT_EQ(gitRemoteRepositoryName(widget), QStringLiteral("widget"));

    const QString plain = makeRepository(QStringLiteral("src/plain-repo"));
    EXPECT_EQ(gitRepositoryName(plain + QStringLiteral("/a")), QStringLiteral("plain-repo"));
    // This function reports the remote alone and has no fallback to the folder name, unlike
    // gitRepositoryName above.
    EXPECT_FALSE(gitRemoteRepositoryName(plain));
    EXPECT_FALSE(gitRepositoryName(tempHome.path(QStringLiteral("no-checkout/here"))));
}

TEST_F(ProjectIdentityTest, OnlyRepositoriesBelowTheCeilingsAreCheckouts)
{
    // Entries that name no repository: an empty ".git" folder (sandboxes leave them in /tmp) and a
    // ".git" file that links nowhere, in the temporary folder, in the home folder and above it.
    const QString inTemp = tempHome.temp() + QStringLiteral("/session/work");
    // If this empty folder counted as a checkout, everything below the temporary folder would
    // belong to one project; the name stays "session_work" instead.
    QDir().mkpath(tempHome.temp() + QStringLiteral("/.git"));
    QDir().mkpath(inTemp);
    QDir().mkpath(tempHome.root() + QStringLiteral("/.git"));
    mkdir(QStringLiteral("stray/.git"));
    writeFile(tempHome.path(QStringLiteral("stray/notes/.git")), "not a link\n");
    const QString deep = mkdir(QStringLiteral("stray/notes/app"));

    EXPECT_FALSE(gitRepositoryRoot(inTemp));
    EXPECT_EQ(projectDisplayName(inTemp), QStringLiteral("session_work"));
    EXPECT_FALSE(gitRepositoryRoot(deep));
    EXPECT_EQ(projectDisplayName(deep), QStringLiteral("notes_app"));

    // Real repositories above the home folder or the test's root are not the project's either.
    writeFile(tempHome.home() + QStringLiteral("/.git/HEAD"), "ref: refs/heads/main\n");
    writeFile(tempHome.root() + QStringLiteral("/.git/HEAD"), "ref: refs/heads/main\n");
    // The search from `deep` stops before it looks in the home folder, although a valid HEAD is
    // there now. Starting in the home folder itself does find it.
    EXPECT_FALSE(gitRepositoryRoot(deep));
    EXPECT_FALSE(gitRepositoryRoot(tempHome.root() + QStringLiteral("/outside/home")));
    EXPECT_EQ(gitRepositoryRoot(tempHome.home()), tempHome.home()) << "a search may start at a ceiling";

    // A ".git" folder with HEAD and a "gitdir:" link are checkouts; the nearest wins.
    writeFile(tempHome.path(QStringLiteral("stray/.git/HEAD")), "ref: refs/heads/main\n");
    // stray/notes/.git is nearer but still holds text that is no link, so the search passes over
    // it and goes on to stray.
    EXPECT_EQ(gitRepositoryRoot(deep), tempHome.path(QStringLiteral("stray")));
    writeFile(tempHome.path(QStringLiteral("stray/notes/.git")), "gitdir: ../.git/modules/notes\n");
    // The link's target was never created; the "gitdir:" line alone makes the folder a checkout
    // here.
    EXPECT_EQ(gitRepositoryRoot(deep), tempHome.path(QStringLiteral("stray/notes")));
}

TEST_F(ProjectIdentityTest, WorktreesAndBranchesComeFromTheGitEntry)
{
    const QString main = makeRepository(QStringLiteral("repos/main"), QStringLiteral("git@example.invalid:acme/widget.git"));
    git(main, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("feature/x")});
    // The branch name keeps its slash; only the refs/heads/ part is removed.
    EXPECT_EQ(gitBranchName(main), QStringLiteral("feature/x"));
    EXPECT_EQ(gitBranchInfo(main), (GitInfo{false, std::nullopt, QStringLiteral("feature/x")}));

    const QString tree = tempHome.path(QStringLiteral("trees/feature-tree"));
    git(main, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-b"),
               QStringLiteral("wt-branch"), tree});
    // For a linked worktree the answer is the folder of the main checkout, and for the main
    // checkout itself it is nothing. The name "widget" below likewise comes from the main
    // checkout's remote, not from feature-tree.
    EXPECT_EQ(detectGitWorktree(tree), main);
    EXPECT_FALSE(detectGitWorktree(main));
    EXPECT_EQ(gitBranchInfo(tree), (GitInfo{true, QStringLiteral("feature-tree"), QStringLiteral("wt-branch")}));
    EXPECT_EQ(gitRepositoryName(tree + QStringLiteral("/src")), QStringLiteral("widget"));

    // A detached HEAD holds a commit hash instead of a branch reference, so the first eight of its
    // 40 digits stand in for the branch name.
    git(main, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
    const QString commit = QString::fromLatin1(git(main, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")})).trimmed();
    ASSERT_EQ(commit.size(), 40);
    EXPECT_EQ(gitBranchName(main), commit.left(8));

    // The parent folder of a checkout is not one itself: the search goes upwards only, and the
    // result is an empty GitInfo.
    EXPECT_EQ(gitBranchInfo(tempHome.path(QStringLiteral("repos"))), GitInfo{});
}

TEST_F(ProjectIdentityTest, AGitFileWithoutTheWorktreeMarkerIsASubmodule)
{
    // Relative gitdir, as submodules write it: resolved against the checkout.
    const QString sub = mkdir(QStringLiteral("super/libs/sub"));
    // From super/libs/sub the two "../" lead to super, so the link names super/.git/modules/sub,
    // where the HEAD file below is written.
    writeFile(sub + QStringLiteral("/.git"), "gitdir: ../../.git/modules/sub\n");
    writeFile(tempHome.path(QStringLiteral("super/.git/modules/sub/HEAD")), "ref: refs/heads/main\n");

    EXPECT_FALSE(detectGitWorktree(sub));
    EXPECT_EQ(gitRepositoryName(sub), QStringLiteral("sub"));
    // The flag is true for a submodule as well, so it does not prove a linked worktree;
    // detectGitWorktree tells the two apart.
    EXPECT_EQ(gitBranchInfo(sub), (GitInfo{true, QStringLiteral("sub"), QStringLiteral("main")}));

    // An unreadable or garbled git entry yields nothing instead of a bogus branch.
    const QString broken = mkdir(QStringLiteral("broken"));
    writeFile(broken + QStringLiteral("/.git"), "gitdir: /vb-nowhere/.git/worktrees/x\n");
    // The name x is the last part of the link, as the folder itself is called "broken". The branch
    // would need the HEAD file behind the link and stays empty.
    EXPECT_EQ(gitBranchInfo(broken), (GitInfo{true, QStringLiteral("x"), std::nullopt}));
    // The main checkout is taken from the text before /.git/worktrees/, so it is returned although
    // no such folder exists.
    EXPECT_EQ(detectGitWorktree(broken), QStringLiteral("/vb-nowhere"));
}

TEST_F(ProjectIdentityTest, ManifestsNameAFolderInTheirOrder)
{
    struct Case {
        const char* folder;
        QList<std::pair<const char*, QByteArray>> files;
        const char* expected;
    };
    // A file that gives no name does not end the search: in m2 the JSON cannot be parsed and in m3
    // the name is empty, and the next file is used. A Go module is named by the last part of its
    // path, so github.com/acme/gomod gives "gomod". In m4 the git remote goes ahead of go.mod.
    const Case cases[] = {
        {"m1", {{"package.json", R"({"name": "pkg-name"})"}, {"Cargo.toml", "name = \"crate\""}}, "pkg-name"},
        {"m2", {{"package.json", "{broken"}, {"Cargo.toml", "[package]\n  name = \"crate-name\"\nversion = \"1\""}},
         "crate-name"},
        {"m3", {{"package.json", R"({"name": ""})"}, {"go.mod", "module github.com/acme/gomod\n\ngo 1.22\n"}}, "gomod"},
        {"m4", {{".git/config", "[remote \"origin\"]\n\turl = git@example.invalid:acme/cfg.git\n"},
                {"go.mod", "module other\n"}},
         "cfg"},
        {"m5", {{"go.mod", "// comment first\nmodule late\n"}, {"pyproject.toml", "[project]\nname=\"py-name\"\n"}},
         "py-name"},
        {"m6", {}, nullptr},
    };
    for (const Case& c : cases) {
        const QString folder = mkdir(QString::fromLatin1(c.folder));
        for (const auto& [name, content] : c.files)
            writeFile(folder + QLatin1Char('/') + QString::fromLatin1(name), content);
        const auto name = packageManifestName(folder);
        if (c.expected)
            EXPECT_EQ(name, QString::fromLatin1(c.expected)) << c.folder;
        else
            EXPECT_FALSE(name) << c.folder;
    }
}

TEST_F(ProjectIdentityTest, KnownEditorProjectsNameTranscriptFolders)
{
    const QString storage = QStringLiteral(".config/Code/User/globalStorage/storage.json");
    tempHome.write(storage, R"({"openedPathsList": {"workspaces3": ["file:///w/app", "file:///w/app-web"]}})");
    // The name begins with the encoded form of both /w/app and /w/app-web, and the longer match
    // wins. In the next check only /w/app fits.
    EXPECT_EQ(offMainThread([&] { return resolveProjectName(QStringLiteral("-w-app-web-src"), std::nullopt); }), QStringLiteral("app-web"));
    EXPECT_EQ(offMainThread([&] { return resolveProjectName(QStringLiteral("-w-app-x"), std::nullopt); }), QStringLiteral("app"));

    // Looser second pass: the folder that holds a known project appears in the name.
    resetCachesForTesting();
    tempHome.write(storage, R"({"openedPathsList": {"workspaces3": ["file:///w/src/app"]}})");
    EXPECT_EQ(offMainThread([&] { return resolveProjectName(QStringLiteral("-q-src-thing"), std::nullopt); }), QStringLiteral("app"));
    // No known project lies in a folder called lib, so the name falls back to the last two parts
    // of the decoded path.
    EXPECT_EQ(offMainThread([&] { return resolveProjectName(QStringLiteral("-q-lib-thing"), std::nullopt); }), QStringLiteral("lib_thing"));

    // A git checkout at the given path beats every editor.
    const QString repo = makeRepository(QStringLiteral("w/src/app"), QStringLiteral("/srv/git/real-name.git"));
    // The same encoded name gave "app" a moment ago. The checkout's folder is also called app, so
    // "real-name" shows that the remote was used.
    EXPECT_EQ(offMainThread([&] { return resolveProjectName(QStringLiteral("-q-src-thing"), repo); }), QStringLiteral("real-name"));
}

// The plain decoding reads every "-" of a folder's name as a "/": a project in "payments-api"
// was named "payments_api". The real folder names it: the working folder when it is known (even
// when it is gone), else the decoding found on disk; the plain decoding only when neither is had.
TEST_F(ProjectIdentityTest, FoldersWithDashesAreNamedAfterTheRealFolder)
{
    const QString payments = mkdir(QStringLiteral("work/payments-api"));
    const QString experiments = mkdir(QStringLiteral("lab/ml-experiments-2024-folder-name"));
    struct Case {
        const char* name;
        QString encoded;
        std::optional<QString> cwd;
        const char* expected;
    };
    // A working folder of white space counts as unknown, so the disk decides. One that is gone
    // still keeps its dash, giving "vbnone_old-api". Without either, -vbnone-my-app is read as
    // /vbnone/my/app, whose last two folders give "my_app".
    const Case cases[] = {
        {"found on disk", encodeProjectPath(payments), std::nullopt, "work_payments-api"},
        {"working folder known", encodeProjectPath(payments), payments, "work_payments-api"},
        {"blank working folder", encodeProjectPath(payments), QStringLiteral(" "), "work_payments-api"},
        {"many dashes", encodeProjectPath(experiments), std::nullopt, "lab_ml-experiments-2024-folder-name"},
        {"working folder gone", QStringLiteral("-vbnone-old-api"), QStringLiteral("/vbnone/old-api"), "vbnone_old-api"},
        {"nothing to go by", QStringLiteral("-vbnone-my-app"), std::nullopt, "my_app"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(offMainThread([&] { return resolveProjectName(c.encoded, c.cwd); }).toStdString(), c.expected)
            << c.name;
    }
    // A hook payload without a working folder is named from its transcript's folder alike.
    const QString transcript = tempHome.path(QStringLiteral(".claude/projects/")) + encodeProjectPath(experiments)
                               + QStringLiteral("/abc.jsonl");
    EXPECT_EQ(offMainThread([&] { return resolveProjectPathAndName(std::nullopt, transcript); }),
              (ProjectPathAndName{experiments, QStringLiteral("lab_ml-experiments-2024-folder-name")}));
}

TEST_F(ProjectIdentityTest, HookPayloadsGetAPathAndAName)
{
    EXPECT_EQ(resolveProjectPathAndName(std::nullopt, std::nullopt), (ProjectPathAndName{QString(), QStringLiteral("Unknown")}));
    EXPECT_EQ(resolveProjectPathAndName(QStringLiteral("  "), std::nullopt), (ProjectPathAndName{QString(), QStringLiteral("Unknown")}));
    // The working folder is trimmed, "~" is expanded, the closing slash is dropped and the
    // transcript is not consulted. The "home" in "home_proj" is the name of the test's home
    // folder, so the check depends on that name.
    EXPECT_EQ(resolveProjectPathAndName(QStringLiteral(" ~/proj/ "), QStringLiteral("/ignored/s.jsonl")),
              (ProjectPathAndName{tempHome.path(QStringLiteral("proj")), QStringLiteral("home_proj")}));

    // Without a working directory the transcript's folder is decoded, on disk where it can be.
    const QString app = mkdir(QStringLiteral("dev/my-app"));
    const QString transcript = tempHome.path(QStringLiteral(".claude/projects/")) + encodeProjectPath(app)
                               + QStringLiteral("/abc.jsonl");
    EXPECT_EQ(offMainThread([&] { return resolveProjectPathAndName(std::nullopt, transcript); }).path, app);
    EXPECT_EQ(decodeClaudeProjectPath(transcript), app);
    const QString gone = tempHome.path(QStringLiteral(".claude/projects/-vbnone-my-app/abc.jsonl"));
    // Nothing on disk matches this name, so the path comes from the plain decoding, which turns
    // the dash of my-app into a folder boundary.
    EXPECT_EQ(offMainThread([&] { return resolveProjectPathAndName(std::nullopt, gone); }).path, QStringLiteral("/vbnone/my/app"));

    // A folder without the leading dash is not an encoded absolute path, and one outside
    // .claude/projects is not read as encoded even when it looks so.
    EXPECT_FALSE(decodeClaudeProjectPath(tempHome.path(QStringLiteral(".claude/projects/plain/abc.jsonl"))));
    EXPECT_FALSE(decodeClaudeProjectPath(tempHome.path(QStringLiteral("elsewhere/-a-b/abc.jsonl"))));
}

TEST_F(ProjectIdentityTest, StoredNamesYieldToPathsThatNameSomething)
{
    // With no path to go by, a stored "/" is returned as it is, whereas projectDisplayName turns
    // the same text into "Unknown".
    EXPECT_EQ(preferredProjectDisplayName(QStringLiteral("/"), std::nullopt), QStringLiteral("/"));
    EXPECT_EQ(preferredProjectDisplayName(QStringLiteral(" stored "), std::nullopt), QStringLiteral("stored"));
    EXPECT_EQ(preferredProjectDisplayName(QStringLiteral("stored"), tempHome.path(QStringLiteral("work/src/app"))),
              QStringLiteral("src_app"));
    // The root folder names nothing, so the path does not displace the stored name.
    EXPECT_EQ(preferredProjectDisplayName(QStringLiteral("stored"), QStringLiteral("/")), QStringLiteral("stored"));
    EXPECT_EQ(preferredProjectDisplayName(std::nullopt, QStringLiteral(" ")), QStringLiteral("Unknown"));
}

TEST_F(ProjectIdentityTest, EncodedFoldersWithoutAPathGuessTheirWorktree)
{
    // A linked worktree kept under ~/projects.
    writeFile(tempHome.path(QStringLiteral("store/main/.git/worktrees/feat/HEAD")), "ref: refs/heads/feat-branch\n");
    const QString tree = mkdir(QStringLiteral("projects/feature-wt"));
    writeFile(tree + QStringLiteral("/.git"),
              "gitdir: " + tempHome.path(QStringLiteral("store/main/.git/worktrees/feat")).toUtf8() + "\n");
    const QString encoded = encodeProjectPath(tree);
    EXPECT_TRUE(candidateProjectPaths(encoded).contains(tree));
    EXPECT_EQ(gitInfoForEncodedFolder(encoded), (GitInfo{true, QStringLiteral("feat"), QStringLiteral("feat-branch")}));

    const QString tool = makeRepository(QStringLiteral("Developer/tool"));
    EXPECT_EQ(gitInfoForEncodedFolder(encodeProjectPath(tool)), (GitInfo{false, std::nullopt, QStringLiteral("main")}));

    // No folder matches, so the name itself is the only evidence: "wt1" or "worktrees" in it
    // suggests a worktree, but neither a worktree name nor a branch is made up. "wtx" is not taken
    // as such a sign.
    EXPECT_EQ(gitInfoForEncodedFolder(QStringLiteral("-vbnone-repo-wt1")), (GitInfo{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(gitInfoForEncodedFolder(QStringLiteral("-vbnone-my-worktrees-x")), (GitInfo{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(gitInfoForEncodedFolder(QStringLiteral("-vbnone-plain")), GitInfo{});
    EXPECT_EQ(guessWorktreeForEncodedFolder(QStringLiteral("-vbnone-wtx")), WorktreeGuess{});
}
