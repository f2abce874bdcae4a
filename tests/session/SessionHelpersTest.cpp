/*
 * Tests for small session helpers: text folding, the mute check built on project names, permission
 * sources, model names, prompt detection and the duration of done cards. Most are plain input and
 * output pairs. The last two tests touch stored settings or display state, so they create a
 * temporary home before anything else and depend on the order of their steps.
 */
#include "session/SessionHelpers.h"

#include "session/DisplayState.h"

#include "services/SettingsManager.h"
#include "platform/Defaults.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

const QString kHangul = QStringLiteral("\ucf54\ub371\uc2a4");  // "Codex" written in Hangul

TEST(SessionHelpers, FoldingIgnoresCaseAndDiacriticsButKeepsOtherScripts)
{
    EXPECT_EQ(foldForMatching(QStringLiteral("  Caf\u00e9 ")), QStringLiteral("cafe"));
    // Here the accent is a separate combining character after the E, and the result must equal
    // that of the single-character spelling above.
    EXPECT_EQ(foldForMatching(QStringLiteral("CAFE\u0301")), QStringLiteral("cafe"));
    EXPECT_EQ(foldForMatching(QStringLiteral("\u00c5ngstr\u00f6m")), QStringLiteral("angstrom"));
    // Hangul syllables also split into parts when decomposed. Folding must hand them back whole,
    // or a name would no longer equal its own folded form.
    EXPECT_EQ(foldForMatching(kHangul), kHangul);
    // The decomposed form a file system may hand back folds to the same text.
    EXPECT_EQ(foldForMatching(kHangul.normalized(QString::NormalizationForm_D)), kHangul);
    for (const QString& kept : {QStringLiteral("\u30c6\u30b9\u30c8"), QStringLiteral("\u30ac\u30a4\u30c9"),
                                QStringLiteral("\u0939\u093f\u0902\u0926\u0940")})
        EXPECT_EQ(foldForMatching(kept), kept);  // katakana, voiced katakana, Devanagari
    const QString title = QStringLiteral("My ") + kHangul + QStringLiteral(" App");
    // A folded part must still be found inside the folded whole, which a substring search relies
    // on.
    EXPECT_TRUE(foldForMatching(title).contains(foldForMatching(kHangul)));
}

TEST(SessionHelpers, MutedProjectsMatchByNameOrLastComponent)
{
    struct Case {
        QSet<QString> muted;
        QString project;
        bool isMuted;
    };
    // The last path component is compared as a whole after folding: "My-App" mutes ".../my-app",
    // but the Hangul name does not mute the same name followed by "-cli". A path written with
    // dashes for slashes, "-home-me-proj", still matches "proj". An empty entry in the set mutes
    // nothing, and a blank project is never muted.
    const Case cases[] = {
        {{QStringLiteral("My-App")}, QStringLiteral("/Users/me/dev/my-app"), true},
        {{QStringLiteral("Caf\u00e9")}, QStringLiteral("/home/me/cafe"), true},
        {{QStringLiteral("proj")}, QStringLiteral("-home-me-proj"), true},
        {{kHangul}, QStringLiteral("/home/me/") + kHangul.normalized(QString::NormalizationForm_D), true},
        {{kHangul}, QStringLiteral("/home/me/") + kHangul + QStringLiteral("-cli"), false},
        {{QString()}, QStringLiteral("/home/me/app"), false},
        {{}, QStringLiteral("/home/me/app"), false},
        {{QStringLiteral("app")}, QStringLiteral("  "), false},
        {{QStringLiteral("other")}, QStringLiteral("/home/me/app"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project.toStdString());
        EXPECT_EQ(isProjectMuted(c.muted, c.project), c.isMuted);
    }
}

TEST(SessionHelpers, DesktopPermissionSources)
{
    // Surrounding space and case are ignored, and the underscore here and the space in the next
    // line are both accepted as separators.
    EXPECT_TRUE(isDesktopPermissionSource(QStringLiteral("  Codex_Desktop\n")));
    EXPECT_TRUE(isDesktopPermissionSource(QStringLiteral("codex vscode")));
    EXPECT_TRUE(isDesktopPermissionSource(QStringLiteral("Vestibrook")));
    EXPECT_FALSE(isDesktopPermissionSource(QStringLiteral("codex-cli")));
    // A request without a source doesn't count as coming from a desktop app.
    EXPECT_FALSE(isDesktopPermissionSource(std::nullopt));
}

class ModelDisplayNameTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(ModelDisplayNameTest, ShowsFamilyAndVersion)
{
    EXPECT_EQ(modelDisplayName(QString::fromUtf8(GetParam().first)), QString::fromUtf8(GetParam().second));
}

// Version numbers may follow the family or precede it: "claude-opus-4-1-20250805" and
// "claude-3-5-haiku-20241022" give "Opus 4.1" and "Haiku 3.5", with the date dropped in both. An
// id of no known family is cut to 12 characters, so "some-very-long-model-name" ends at
// "some-very-lo" while "gpt-5-codex", with 11, stays whole. Tests are named by index because
// GoogleTest names can't hold the dashes and dots of the ids; a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Ids, ModelDisplayNameTest,
    ::testing::Values(std::pair{"claude-sonnet-4-20250514", "Sonnet 4"},
                      std::pair{"claude-opus-4-1-20250805", "Opus 4.1"},
                      std::pair{"claude-sonnet-4-5-20250929", "Sonnet 4.5"},
                      std::pair{"claude-haiku-4-5", "Haiku 4.5"},
                      std::pair{"claude-opus-4", "Opus 4"},
                      std::pair{"claude-3-5-haiku-20241022", "Haiku 3.5"},
                      std::pair{"claude-3-7-sonnet-20250219", "Sonnet 3.7"},
                      std::pair{"claude-3-opus-20240229", "Opus 3"},
                      std::pair{"claude-sonnet-4@20250514", "Sonnet 4"},
                      std::pair{"anthropic.claude-opus-4-1-20250805-v1:0", "Opus 4.1"},
                      std::pair{"CLAUDE-SONNET-4-5", "Sonnet 4.5"},
                      std::pair{"opus", "Opus"},
                      std::pair{"gpt-5-codex", "gpt-5-codex"},
                      std::pair{"some-very-long-model-name", "some-very-lo"},
                      std::pair{"", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SessionHelpers, CodexApprovalPromptText)
{
    struct Case {
        const char* screen;
        bool isPrompt;
    };
    // One telling phrase is enough for the first four rows. "Yes, proceed" alone is not: it counts
    // only together with the "No, and tell Codex" option, here even across a lone carriage return.
    const Case cases[] = {
        {"Would you like to run the following command?\r\n$ make", true},
        {"Would you like to make the following edits?", true},
        {"This tool call needs your approval", true},
        {"The MCP server asks", true},
        {"1. Yes, proceed\r2. No, and tell Codex what to do differently", true},
        {"1. YES, PROCEED", false},
        {"Working (12s)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        EXPECT_EQ(isCodexApprovalPromptText(QString::fromUtf8(c.screen)), c.isPrompt);
    }
}

TEST(SessionHelpers, DoneCardDuration)
{
    // Must exist before the settings are opened, so that the first check finds nothing stored and
    // gets the default.
    TempHome home;
    const auto settings = Defaults::suite(QStringLiteral("com.vestibrook.settings"));
    EXPECT_EQ(SettingsManager::storedDoneNotificationDuration(), 8.0);
    // Zero and negative values fall back to 8 seconds, while 3.5 is used as stored. Each round
    // overwrites the value of the one before, and the read must notice it.
    for (const auto& [stored, expected] : {std::pair{0.0, 8.0}, std::pair{-2.0, 8.0}, std::pair{3.5, 3.5}}) {
        settings->set(QStringLiteral("doneNotificationDuration"), stored);
        EXPECT_EQ(SettingsManager::storedDoneNotificationDuration(), expected);
    }
}

TEST(SessionHelpers, TheMuteCheckLogsTheWholeSet)
{
    TempHome home;
    DisplayState display;
    display.setMutedProjects({QStringLiteral("My-App"), QStringLiteral("other")});
    // Capturing starts after the set is filled, so only the checks below can add lines.
    LogCapture log;
    EXPECT_FALSE(display.checkProjectMuted(QStringLiteral("/home/me/else")));
    // This has to come before the muted check, since the capture keeps what it has collected. A
    // project that isn't muted logs nothing.
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(display.checkProjectMuted(QStringLiteral("/home/me/my-app")));
    // The path appears as it was passed in. The expected text stops at "set=", which leaves the
    // order of the names open.
    EXPECT_TRUE(log.contains(QStringLiteral("[MuteCheck] '/home/me/my-app' IS muted, set=")));
}

}  // namespace
