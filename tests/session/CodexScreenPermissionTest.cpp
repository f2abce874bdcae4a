/*
 * Checks two questions about a Codex permission request: whether a captured screen shows it, and
 * which command its description carries. Each table row joins a screen, a tool and a description
 * to the expected answer, which is true, false, or nullopt when the text cannot decide. Shell
 * requests are compared by their command, or by a line of the description when it has none, while
 * a patch request is recognised by the edit prompt.
 */
#include "session/CodexScreenPermission.h"
#include "support/ScreenFixtures.h"

#include <QFile>

#include <gtest/gtest.h>

using CodexScreenPermission::codexPermissionCommandText;
using CodexScreenPermission::codexScreenShowsPermission;

namespace {

const QString bash = QStringLiteral("Codex.Bash");
const QString execCommand = QStringLiteral("$ echo hello > hello.txt && cat hello.txt");

// An unset shown means the screen leaves the question open. That differs from false, where the
// screen speaks against the request.
struct ScreenCase {
    const char* name;
    std::optional<QString> screen;
    QString tool;
    QString description;
    std::optional<bool> shown;
};

class CodexScreenShowsPermission : public ::testing::TestWithParam<ScreenCase> {};

// The patchIsNeverATextSearch case has the very text of its description on the screen and still
// expects nullopt, so an answer found by searching the text would fail it.
INSTANTIATE_TEST_SUITE_P(
    Screens, CodexScreenShowsPermission,
    ::testing::Values(
        ScreenCase{"emptyScreen", QString(), bash, execCommand, std::nullopt},
        ScreenCase{"recordedRunPromptOfTheCommand", screenFixture("codex-exec-approval"), bash,
                   QStringLiteral("Allow writing hello.txt?\n") + execCommand, true},
        ScreenCase{"runPromptOfAnotherCommand", screenFixture("codex-exec-approval"), bash, QStringLiteral("$ rm -rf build"), false},
        ScreenCase{"noPromptPhrase", screenFixture("codex-idle"), bash, execCommand, false},
        ScreenCase{"descriptionLineWithoutCommand", QStringLiteral("Action required\r\nDelete the cache folder now"), bash,
                   QStringLiteral("short\nDelete the cache folder now"), true},
        ScreenCase{"descriptionTooShortToTell", QStringLiteral("permission needed"), bash, QStringLiteral("tiny\n$x"), std::nullopt},
        ScreenCase{"patchIsNeverATextSearch", QStringLiteral("would you like to run\n$ echo hello"), QStringLiteral("Codex.apply_patch"),
                   QStringLiteral("$ echo hello"), std::nullopt},
        ScreenCase{"recordedEditPrompt", screenFixture("codex-edit-approval"), QStringLiteral("Codex.apply_patch"),
                   QStringLiteral("Codex edit approval"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(CodexScreenShowsPermission, AnswersOnlyWhatTheScreenProves)
{
    EXPECT_EQ(codexScreenShowsPermission(GetParam().screen, std::nullopt, std::nullopt, GetParam().tool, GetParam().description),
              GetParam().shown);
}

TEST(CodexPermissionCommandText, TakesTheTextAfterTheLastShellMarker)
{
    // Two markers stand here, and the text after the second wins; ls is dropped.
    EXPECT_EQ(codexPermissionCommandText(QStringLiteral("Reason\n$ ls\n$ git push")), QStringLiteral("git push"));
    EXPECT_EQ(codexPermissionCommandText(QStringLiteral("$ make")), QStringLiteral("make"));
    EXPECT_EQ(codexPermissionCommandText(QStringLiteral("no marker")), QString());
}

}  // namespace
