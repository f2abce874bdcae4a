/*
 * Passes terminal screen text to detectCodexScreenApproval and checks the pending approval that
 * comes back, or that none does. Small builders assemble edit and MCP prompts from shared menu
 * texts, and tests alter one detail at a time to show which parts a live prompt needs. Recorded
 * screens serve as examples without a prompt to report. The remaining tests call the parts below
 * detection directly: argument lines, the fingerprint, the tool label and the matching of a record
 * against a label and description.
 */
#include "support/Recordings.h"
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexScreenInternal.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

using namespace ConversationReader;

namespace {

const QString kRolloutSession = QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67");
const QString kCwd = QStringLiteral("/home/dev/project");

// EXPECT is used because gtest's ASSERT macros need a function returning void. If the file cannot
// be opened the test goes on with an empty string, which would satisfy a check for no prompt, so
// this expectation is what reports the missing recording.
QString recordedScreen(const char* name)
{
    QFile file(agentRecording(QLatin1String(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

// Session and directory are not on the screen; they are handed in and must come back unchanged in
// each record.
QList<CodexMcpPermissionPending> detect(const QString& screen)
{
    return detectCodexScreenApproval(screen, kRolloutSession, kCwd);
}

// Some tests edit this text by replacing exact pieces of it, so a change of wording here can turn
// such a replacement into one that does nothing.
const QString kMenuAndHint = QStringLiteral(
    "\u203A 1. Yes, proceed (y)\n"
    "  2. Yes, and don't ask again for these files (a)\n"
    "  3. No, and tell Codex what to do differently (esc)\n"
    "\n"
    "  Press enter to confirm or esc to cancel\n");

// The patch names a.txt twice, and the expected description lists "a.txt, b.txt", so a repeated
// file must be listed once. Without the patch the screen holds the question and menu but no file
// names.
QString editScreen(bool withPatchHeaders, const QString& menu = kMenuAndHint)
{
    QString screen = QStringLiteral("\u203A Create a.txt and b.txt\n\n\u2022 Proposed edits\n\n");
    if (withPatchHeaders)
        screen += QStringLiteral("*** Begin Patch\n*** Add File: a.txt\n+hello\n*** Update File: b.txt\n+world\n"
                                 "*** Add File: a.txt\n*** End Patch\n\n");
    return screen + QStringLiteral("  Would you like to make the following edits?\n\n") + menu;
}

// mcpScreen ends with exactly this text, which lets a test cut the whole menu off with a single
// replace.
const QString kMcpMenu = QStringLiteral(
    "\u203A 1. Allow (y)\n"
    "  2. Allow for this session (a)\n"
    "  3. Cancel (esc)\n"
    "\n"
    "  Press enter to confirm or esc to cancel\n");

// An answered prompt scrolled up, and the live one below with its tool name wrapped.
QString mcpScreen(const QString& title = QStringLiteral("Crash on start"))
{
    // The answered prompt names search_issues and the live one create_issue, so picking the wrong
    // prompt shows in the tool name. The live name is broken after "create_" and has to be joined
    // without the line break and indent. The title is a parameter so that a test can change one
    // argument and nothing else.
    return QStringLiteral("\u2022 Called github.search_issues({\"q\":\"crash\"})\n"
                          "  Allow the github MCP server to run tool \"search_issues\"?\n"
                          "  \u2714 You approved this request\n\n"
                          "\u2022 Working\n"
                          "  Allow the github MCP server to run tool \"create_\n"
                          "  issue\"?\n\n"
                          "  repo: acme/app\n"
                          "  title: ")
           + title + QStringLiteral("\n  labels: bug, p1\n\n") + kMcpMenu;
}

// The question keeps its line break and indent as shown on screen, while the tool name taken from
// it is joined.
const QString kMcpQuestion = QStringLiteral("Allow the github MCP server to run tool \"create_\n  issue\"?");

}  // namespace

TEST(CodexScreenApproval, EditPromptNamesItsFilesAndIsCodexApplyPatch)
{
    // The request id is written out in full so that any change in how it is computed fails here,
    // even if it still tells prompts apart.
    const QList<CodexMcpPermissionPending> expected{CodexMcpPermissionPending{
        .requestId = QStringLiteral("screen:40f7a15557aac70e"),
        .sessionId = kRolloutSession,
        .cwd = kCwd,
        .serverName = QStringLiteral("Codex"),
        .toolName = QStringLiteral("apply_patch"),
        .question = QStringLiteral("Would you like to make the following edits?"),
        .description = QStringLiteral("Codex edit approval\nTool: apply_patch\nFiles: a.txt, b.txt")}};
    const auto found = detect(editScreen(true));
    EXPECT_EQ(found, expected);
    // This has to stop the test on an empty list, because first() may not be called on one.
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(codexApprovalToolLabel(found.first()), QStringLiteral("Codex.apply_patch"));

    // With no file names the description falls back to a fixed sentence. The id differs from the
    // one above, so the files count towards it.
    const auto withoutFiles = detect(editScreen(false));
    ASSERT_EQ(withoutFiles.size(), 1);
    EXPECT_EQ(withoutFiles.first().requestId, QStringLiteral("screen:27714b1df27b063a"));
    EXPECT_EQ(withoutFiles.first().description,
              QStringLiteral("Codex edit approval\nTool: apply_patch\nReview pending edits in the Codex TUI."));
}

TEST(CodexScreenApproval, EditPromptCountsOnlyWhileItsMenuIsComplete)
{
    // Any letter case for the options; the hint may sit two lines above the bottom.
    EXPECT_EQ(detect(editScreen(false, kMenuAndHint.toUpper() + QStringLiteral("one\ntwo\n"))).size(), 1);
    // Three lines below the hint: the prompt has scrolled away under newer output.
    EXPECT_TRUE(detect(editScreen(false, kMenuAndHint + QStringLiteral("one\ntwo\nthree\n"))).isEmpty());

    // Without "no, and tell codex" the screen is not an edit prompt, and the live MCP prompt
    // further down is not looked at either.
    QString menu = kMenuAndHint;
    // The third option becomes "3. No what to do differently (esc)", which breaks the menu while
    // the edit question itself stays on the screen.
    menu.replace(QStringLiteral("No, and tell Codex"), QStringLiteral("No"));
    EXPECT_TRUE(detect(editScreen(false, menu + mcpScreen())).isEmpty());
    // The same MCP screen is found when it stands alone, so the empty result above is due to the
    // edit question before it.
    EXPECT_EQ(detect(mcpScreen()).size(), 1);
}

TEST(CodexScreenApproval, McpPromptTakesTheLiveOneWithItsArguments)
{
    const QList<CodexMcpPermissionPending> expected{CodexMcpPermissionPending{
        .requestId = QStringLiteral("screen:da5793da68fd83ab"),
        .sessionId = kRolloutSession,
        .cwd = kCwd,
        .serverName = QStringLiteral("github"),
        .toolName = QStringLiteral("create_issue"),
        .question = kMcpQuestion,
        .description = QStringLiteral(
            "MCP server: github\nTool: create_issue\nrepo: acme/app\ntitle: Crash on start\nlabels: bug, p1")}};
    EXPECT_EQ(detect(mcpScreen()), expected);

    // Curly quotes around the tool name are the same prompt.
    QString curly = mcpScreen();
    // The replacement removes the wrap as well as the straight quotes, so the equal ids below show
    // that neither counts towards the id.
    curly.replace(QStringLiteral("\"create_\n  issue\"?"), QStringLiteral("\u201Ccreate_issue\u201D?"));
    const auto fromCurly = detect(curly);
    ASSERT_EQ(fromCurly.size(), 1);
    EXPECT_EQ(fromCurly.first().toolName, QStringLiteral("create_issue"));
    EXPECT_EQ(fromCurly.first().requestId, expected.first().requestId);

    // The same prompt keeps its id; another argument value makes another request.
    EXPECT_EQ(detect(mcpScreen()).first().requestId, expected.first().requestId);
    // Only the title differs from the default screen, so this id shows that argument values enter
    // it.
    EXPECT_EQ(detect(mcpScreen(QStringLiteral("Crash on launch"))).first().requestId,
              QStringLiteral("screen:e49db9d2944bdd1c"));
}

TEST(CodexScreenApproval, TerminalEscapesAndLineEndsDoNotChangeTheResult)
{
    QString colored = mcpScreen();
    // Adds bold text and a hyperlink, whose opening and closing sequences end with ESC and a
    // backslash. The link target must vanish with them, or it would end up in the text that is
    // searched.
    colored.replace(QStringLiteral("\u2022 Called github"),
                    QStringLiteral("\x1b[1m\u2022\x1b[0m Called \x1b]8;;https://example.com/gh\x1b\\github\x1b]8;;\x1b\\"));
    // Puts an erase-line and a colour sequence directly around the first word of the live
    // question, where leftover bytes would keep the phrase from being recognised.
    colored.replace(QStringLiteral("Allow the github MCP server to run tool \"create_"),
                    QStringLiteral("\x1b[2K\x1b[38;5;208mAllow\x1b[39m the github MCP server to run tool \"create_"));
    colored.replace(QStringLiteral("acme/app"), QStringLiteral("\x1b]8;;https://example.com/acme\x1b\\acme/app\x1b]8;;\x1b\\"));
    // A window title ended by BEL and a two-character escape stand before the selected option. In
    // a C++ literal \x takes in all hex digits that follow, so the character after such an escape
    // must not be one; M is fine.
    colored.replace(QStringLiteral("\u203A 1."), QStringLiteral("\x1b]0;codex\x07\x1bM\u203A 1."));
    colored.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    EXPECT_EQ(detect(colored), detect(mcpScreen()));
    // Two empty lists would also compare equal, so the count is checked separately.
    EXPECT_EQ(detect(colored).size(), 1);
}

TEST(CodexScreenApproval, ToolCallPromptNamesTheCallAboveAndItsReason)
{
    // Two calls stand above the prompt, and the nearer one, github.create_issue, must supply
    // server and tool. The line "owner name: acme" is there to be dropped, since its key contains
    // a space.
    QString screen = QStringLiteral(
        "\u2022 Ran docs.lookup(\"setup\")\n"
        "\u2022 Calling github.create_issue({\"title\":\"Crash\"})\n\n"
        "  Tool call needs your approval.\n\n"
        "  Reason: opens an issue on the public tracker\n"
        "  repo: acme/app\n"
        "  owner name: acme\n");
    // With Reason and repo these eleven lines make thirteen usable arguments, one more than is
    // kept: the expected description ends with k10, after twelve. Reason appears twice there, once
    // on its own line and once as an ordinary argument.
    for (int i = 1; i <= 11; ++i)
        screen += QStringLiteral("  k%1: v%1\n").arg(i);
    screen += QStringLiteral("\u203A 1. Allow (y)\n  2. Cancel (esc)\n  Press enter to confirm\n");

    QString description = QStringLiteral(
        "MCP server: github\nTool: create_issue\nReason: opens an issue on the public tracker\n"
        "Reason: opens an issue on the public tracker\nrepo: acme/app");
    for (int i = 1; i <= 10; ++i)
        description += QStringLiteral("\nk%1: v%1").arg(i);
    const QList<CodexMcpPermissionPending> expected{
        CodexMcpPermissionPending{.requestId = QStringLiteral("screen:294ffaf27c696201"),
                                  .sessionId = kRolloutSession,
                                  .cwd = kCwd,
                                  .serverName = QStringLiteral("github"),
                                  .toolName = QStringLiteral("create_issue"),
                                  .question = QStringLiteral("Tool call needs your approval."),
                                  .description = description}};
    EXPECT_EQ(detect(screen), expected);
}

TEST(CodexScreenApproval, ScreensWithoutALivePromptGiveNothing)
{
    const QString idle = recordedScreen("codex-tui/screens/03-turn-done.txt");
    const qsizetype composer = idle.indexOf(QStringLiteral("\u203A Ask Codex"));
    // indexOf gives -1 when the text is missing. Stopping here keeps the quoting cases from
    // inserting at a position that means nothing.
    ASSERT_GT(composer, 0);
    // Works on a copy of the idle screen, so each case adds its text just above the composer of an
    // otherwise unchanged screen.
    auto quoting = [&](const QString& output) { return QString(idle).insert(composer, output); };

    // The quoting cases carry a prompt's own words inside an answer, so finding the words must not
    // be enough. The handwritten screens each miss something needed: the tool-call prompt, for
    // instance, has its question and menu but no call above it to name a server and tool.
    const struct {
        const char* name;
        QString screen;
    } cases[] = {
        // The command prompt is answered from the rollout, not recognised here.
        {"recorded command prompt", recordedScreen("approval-screens/codex-exec-command.txt")},
        {"recorded idle screen", idle},
        {"recorded command prompt, 0.177.3", recordedScreen("codex-tui-0.177.3/screens/02-approval-prompt.txt")},
        {"recorded idle screen, 0.177.3", recordedScreen("codex-tui-0.177.3/screens/03-turn-done.txt")},
        {"answer quoting an MCP prompt", quoting(QStringLiteral(
                                             "\u2022 Codex asks: Allow the github MCP server to run tool \"x\"?\n"
                                             "  Options were Allow and Cancel; press enter to pick one.\n"))},
        {"answer quoting an edit prompt",
         quoting(QStringLiteral("\u2022 It says \"Would you like to make the following edits?\"\n") + kMenuAndHint)},
        {"answer quoting a tool-call prompt",
         quoting(QStringLiteral("\u2022 github.create_issue(\n  Tool call needs your approval.\n  1. Allow\n  2. Cancel\n"))},
        {"MCP prompt whose menu is gone", mcpScreen().replace(kMcpMenu, QStringLiteral("\u2714 Approved\n"))},
        {"tool-call prompt with no call above",
         QStringLiteral("  Tool call needs your approval.\n\u203A 1. Allow\n  2. Cancel\n  Press enter to confirm\n")},
        {"question mentioning an MCP server",
         QStringLiteral("  Which MCP server should I use?\n\u203A 1. github\n  2. Cancel\n  enter to submit\n")},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(detect(c.screen).isEmpty()) << c.name;
}

TEST(CodexScreenApproval, ArgumentLinesSkipTheMenuAndOddKeys)
{
    // Only two lines qualify. Numbered options, lines led by a selection mark or ">", and the
    // Enter and Esc hints are skipped, as are a key with a space and a key without a value. "path:
    // /a:b" is split at its first colon, so the value keeps the second one. Dots, dashes, digits
    // and underscores are accepted in a key.
    const QString text = QStringLiteral(
        "\n  \u203A 1. Allow: yes\n  > quoted: no\n  2. Cancel: no\n  Enter to submit: x\n  Esc to cancel: x\n"
        "  owner name: acme\n  path: /a:b\n  empty:\n  Key.v-2_x: Value\n");
    const QList<detail::CodexApprovalArgument> expected{{QStringLiteral("path"), QStringLiteral("/a:b")},
                                                        {QStringLiteral("Key.v-2_x"), QStringLiteral("Value")}};
    EXPECT_EQ(detail::codexApprovalArgumentLines(text), expected);
}

// An empty argument list adds no separator of its own, so the second value covers just the two
// strings and the one character between them.
TEST(CodexScreenApproval, FingerprintIsFnv1a64OfTheJoinedParts)
{
    // Reference values of U+001F alone and of "a", U+001F, "b", computed independently.
    EXPECT_EQ(detail::codexScreenApprovalFingerprint(QString(), QString(), {}), QStringLiteral("af63d24c8601db8e"));
    EXPECT_EQ(detail::codexScreenApprovalFingerprint(QStringLiteral("a"), QStringLiteral("b"), {}),
              QStringLiteral("e5eaa319043b0991"));
}

TEST(CodexScreenApproval, ToolLabelAndMatching)
{
    const CodexMcpPermissionPending mcp{.requestId = QStringLiteral("r"),
                                        .serverName = QStringLiteral("github"),
                                        .toolName = QStringLiteral("create_issue"),
                                        .question = QStringLiteral("q"),
                                        .description = QStringLiteral("MCP server: github\nTool: create_issue")};
    // A record without a tool name is labelled by its server alone, as "MCP: github", and must
    // match under that label.
    CodexMcpPermissionPending noTool = mcp;
    noTool.toolName.reset();
    EXPECT_EQ(codexApprovalToolLabel(mcp), QStringLiteral("github.create_issue"));
    EXPECT_EQ(codexApprovalToolLabel(noTool), QStringLiteral("MCP: github"));

    // value(0) gives a default record if nothing was detected, so a detection failure shows up as
    // failed edit cases below instead of an invalid access.
    const auto edit = detect(editScreen(true)).value(0);
    // The label has to agree in every case. A blank description then matches on the label alone,
    // and otherwise the texts are compared without regard to CRLF or outer line breaks. Edit
    // approvals are looser: a description with the "Codex edit approval" heading matches even if
    // it lists c.txt where the record has a.txt and b.txt, but without the heading it does not.
    const struct {
        const char* name;
        // This is a reference, so the records must be named variables that outlive the table.
        const CodexMcpPermissionPending& record;
        QString label;
        QString description;
        bool matches;
    } cases[] = {
        {"other label", mcp, QStringLiteral("github.search"), QString(), false},
        {"blank description", mcp, QStringLiteral("github.create_issue"), QStringLiteral(" \n "), true},
        {"same with CRLF", mcp, QStringLiteral("github.create_issue"),
         QStringLiteral("\r\nMCP server: github\r\nTool: create_issue\r\n"), true},
        {"other description", mcp, QStringLiteral("github.create_issue"), QStringLiteral("MCP server: github"), false},
        {"other edit", edit, QStringLiteral("Codex.apply_patch"),
         QStringLiteral("Codex edit approval\nTool: apply_patch\nFiles: c.txt"), true},
        {"edit without marker", edit, QStringLiteral("Codex.apply_patch"), QStringLiteral("Files: c.txt"), false},
        {"label without tool", noTool, QStringLiteral("MCP: github"), QString(), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codexScreenApprovalMatches(c.record, c.label, c.description), c.matches) << c.name;
}
