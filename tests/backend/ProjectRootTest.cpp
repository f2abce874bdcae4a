/*
 * Checks how a path is resolved to the root of its project, on directory trees laid out in a
 * temporary home. The fixture's helpers create what they name and return the full path, so a test
 * builds its tree first and compares answers with those paths.
 */
#include "backend/ProjectRoot.h"

#include "support/TempHome.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

class ProjectRootTest : public TempHomeTest {
protected:
    QString dir(const QString& relative) const
    {
        QDir().mkpath(tempHome.path(relative));
        return tempHome.path(relative);
    }

    QString repository(const QString& relative) const
    {
        // A HEAD file inside `.git` is all the repository these tests need.
        tempHome.write(relative + QStringLiteral("/.git/HEAD"), "ref: refs/heads/main\n");
        return tempHome.path(relative);
    }
};

}  // namespace

TEST_F(ProjectRootTest, TheNearestCheckoutOrTheMainRepositoryOfAWorktreeIsTheRoot)
{
    const QString repo = repository(QStringLiteral("src/app"));
    dir(QStringLiteral("src/app/.git/worktrees/feature"));
    const QString deep = dir(QStringLiteral("src/app/web/pages"));
    const QString worktree = dir(QStringLiteral("wt/feature"));
    // In a worktree `.git` is a file, not a folder. Its line leads to the main repository:
    // "<repo>/.git/worktrees/feature" belongs to "<repo>".
    tempHome.write(QStringLiteral("wt/feature/.git"), ("gitdir: " + repo + "/.git/worktrees/feature\n").toUtf8());
    const QString plain = dir(QStringLiteral("notes/x"));

    EXPECT_EQ(ProjectRoot::gitWorktreeInfo(deep + QStringLiteral("/../pages/")), repo);
    // "sub" is never created, so a path that does not exist still finds its root from the folders
    // above it.
    EXPECT_EQ(ProjectRoot::gitWorktreeInfo(worktree + QStringLiteral("/sub")), repo);
    // Outside any repository the path itself is the answer, without its trailing slashes.
    EXPECT_EQ(ProjectRoot::gitWorktreeInfo(plain + QStringLiteral("//")), plain);
    // A transcript folder stands for the project it encodes.
    const QString encoded = QString(repo).replace(QLatin1Char('/'), QLatin1Char('-'));
    EXPECT_EQ(ProjectRoot::gitWorktreeInfo(tempHome.path(QStringLiteral(".claude/projects/")) + encoded
                                                + QStringLiteral("/s.jsonl")),
              repo);
}

TEST_F(ProjectRootTest, TheNormaliserAnswersNothingOnceItsOwnerIsGone)
{
    const QString repo = repository(QStringLiteral("src/app"));
    auto alive = std::make_shared<const bool>(true);
    const auto normalise = ProjectRoot::normaliserWhile(alive);
    EXPECT_EQ(normalise(repo + QStringLiteral("/web")), repo);
    // Drops the test's only reference. The normaliser must not keep the flag alive itself, or the
    // same call would go on answering.
    alive.reset();
    EXPECT_EQ(normalise(repo + QStringLiteral("/web")), std::nullopt);
}
