// The rules around a remote command row: how a row reads, when it expires, which attachments
// may be fetched, what the terminal result says, and the confined folder listing.
#include "backend/FolderListing.h"
#include "backend/RemoteCommand.h"

#include "support/AsNobody.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds the smallest row that reads as a command. A key in `extra` replaces the default of the
// same name, so a test can spoil one field, such as the status, and leave the rest valid.
QJsonObject pendingRow(QJsonObject extra = {})
{
    QJsonObject row{{"id", "cmd-1"}, {"session_id", "sess-1"}, {"status", "pending"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        row.insert(it.key(), it.value());
    return row;
}

}  // namespace

TEST(RemoteCommandTest, ARowReadsIntoACommandWithItsOptionalFieldsKeptOnlyWhenTheyAreText)
{
    // Each field breaks a different rule: the number 3 is dropped from the attachments while its
    // neighbours stay, the numeric effort counts as absent, and the mode is trimmed and put in
    // lower case. The five digits of the fraction are cut to milliseconds, .12345 to .123.
    const auto command = RemotePromptCommand::fromRow(pendingRow(
        {{"prompt", "fix it"}, {"attachment_urls", QJsonArray{"a", 3, "b"}}, {"model", ""}, {"effort", 7},
         {"execution_mode", "  Browse_Folders\n"}, {"created_at", "2026-12-14T10:00:00.12345+00:00"}}));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->prompt, "fix it");
    EXPECT_EQ(command->attachmentUrls, QStringList({"a", "b"}));
    // A null QString equals an empty one, but an optional without a value equals neither, so this
    // fails if the empty model is dropped.
    EXPECT_EQ(command->model, QString()) << "an empty text stays an empty text";
    EXPECT_FALSE(command->effort);
    EXPECT_EQ(command->executionMode, "browse_folders");
    ASSERT_TRUE(command->createdAt);
    EXPECT_EQ(command->createdAt->toString(Qt::ISODateWithMs), "2026-12-14T10:00:00.123Z");

    // A blank mode is treated like none and becomes "inject", and a missing prompt reads as an
    // empty text instead of rejecting the row.
    const auto bare = RemotePromptCommand::fromRow(pendingRow({{"execution_mode", " "}}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->executionMode, "inject");
    EXPECT_EQ(bare->prompt, "");

    // A row that is already running must not be read as a command again, or it could be carried
    // out twice.
    EXPECT_FALSE(RemotePromptCommand::fromRow(pendingRow({{"status", "running"}})));
    EXPECT_FALSE(RemotePromptCommand::fromRow(pendingRow({{"id", ""}}))) << "a polled row needs an id";
    EXPECT_TRUE(RemotePromptCommand::fromRecord(pendingRow({{"id", ""}}))) << "a realtime record may have an empty one";
    // An empty id is tolerated in a record, but a session id that is not text is still refused.
    EXPECT_FALSE(RemotePromptCommand::fromRecord(pendingRow({{"session_id", 4}})));
}

TEST(RemoteCommandTest, DatesParseWithOrWithoutFractionsAndAnythingElseLeavesNone)
{
    using RemoteCommands::parseRemoteCommandDate;
    EXPECT_EQ(parseRemoteCommandDate(QString("2026-12-14T10:00:00Z")), QDateTime::fromString("2026-12-14T10:00:00Z", Qt::ISODate));
    // Six digits of fraction and an offset: 12:00 at +02:00 is 10:00 UTC. QDateTime compares the
    // moments, so the different offsets don't matter.
    EXPECT_EQ(parseRemoteCommandDate(QString("2026-12-14T12:00:00.500000+02:00")),
              QDateTime::fromString("2026-12-14T10:00:00.500Z", Qt::ISODateWithMs));
    // The last three are near misses: a date without a time, a time without a zone, and a decimal
    // point with no digits after it.
    for (const char* bad : {"", "yesterday", "2026-12-14", "2026-12-14T10:00:00", "2026-12-14T10:00:00.Z"})
        EXPECT_FALSE(parseRemoteCommandDate(QString(bad))) << bad;
    EXPECT_FALSE(parseRemoteCommandDate(std::nullopt));
}

TEST(RemoteCommandTest, OnlyPromptLikeCommandsExpireAndOnlyAfterMoreThanTwoMinutes)
{
    const QDateTime now = QDateTime::fromString("2026-12-14T10:00:00Z", Qt::ISODate);
    // Makes a command that is `seconds` old at the fixed `now`, so the limit can be tested to the
    // second without depending on the clock.
    const auto aged = [&](const char* mode, int seconds, bool dated = true) {
        RemotePromptCommand command{.executionMode = mode};
        if (dated)
            command.createdAt = now.addSecs(-seconds);
        return command.expiryError(now);
    };
    // 121 seconds is past the limit of 120. Together with the case of exactly 120 below, this pins
    // the comparison to "more than".
    EXPECT_EQ(aged("inject", 121), RemoteCommands::expiredMessage);
    EXPECT_EQ(aged("terminal_input", 500), RemoteCommands::expiredMessage);
    EXPECT_FALSE(aged("inject", 120)) << "exactly two minutes is still in time";
    // A whole day old and still valid: browsing and interrupting don't type a prompt that could
    // arrive too late to make sense.
    EXPECT_FALSE(aged("browse_folders", 86400));
    EXPECT_FALSE(aged("interrupt", 86400));
    EXPECT_FALSE(aged("inject", 86400, false)) << "no date, no expiry";
}

TEST(RemoteCommandTest, TheInputLineHoldsThePromptWhenItLeadsWithAMarkerOrEndsWithIt)
{
    using RemoteCommands::promptLineShowsPendingInput;
    // The first two lines start with a marker, the third starts with the prompt itself, and the
    // fourth has a marker right before the prompt in mid-line. The fifth contains the prompt too,
    // but after other words and without a marker, so it counts as output and not as pending input.
    EXPECT_TRUE(promptLineShowsPendingInput("\u203A fix the build", "fix the build"));
    EXPECT_TRUE(promptLineShowsPendingInput("│ fix the build", "fix the build"));
    EXPECT_TRUE(promptLineShowsPendingInput("fix the build · waiting", "fix the build"));
    EXPECT_TRUE(promptLineShowsPendingInput("a > fix the build b", "fix the build"));
    EXPECT_FALSE(promptLineShowsPendingInput("done: fix the build now", "fix the build"));
    EXPECT_FALSE(promptLineShowsPendingInput("> something else", "fix the build"));
}

TEST(RemoteCommandTest, DisplayTextsAndModelCommands)
{
    using RemoteCommands::promptDisplayText;
    // Runs of whitespace shrink to one space and the bold marks are removed. The image count is
    // used when no text is left, and with neither text nor images there is nothing to display.
    EXPECT_EQ(promptDisplayText("  fix   **it**\n", {}), QString("fix it"));
    EXPECT_EQ(promptDisplayText(" ", {"u"}), QString("[1 image]"));
    EXPECT_EQ(promptDisplayText("", {"u", "v", "w"}), QString("[3 images]"));
    EXPECT_FALSE(promptDisplayText(" \n", {}));
    // Surrounding space, letter case and arguments are ignored, but the command word has to match
    // whole, so "/models" is not taken for "/model".
    EXPECT_TRUE(RemoteCommands::isModelOrEffortCommand(" /Model opus "));
    EXPECT_TRUE(RemoteCommands::isModelOrEffortCommand("/effort"));
    EXPECT_FALSE(RemoteCommands::isModelOrEffortCommand("/models"));
}

TEST(RemoteCommandTest, AttachmentsAreFetchedOnlyOverHttpsFromTheBackendsStorage)
{
    const QString base = "https://proj.example.co";
    const QString good = "https://proj.example.co/storage/v1/object/sign/attachments/a.png?token=x";
    EXPECT_TRUE(RemoteCommands::isBackendStorageUrl(good, base));
    // Each address breaks one condition: scheme, host, path, port, user part, a local file, and
    // dot segments. The last one begins with the storage path as text, but resolves to
    // /storage/rest/v1/x, outside /storage/v1/object/.
    for (const char* bad : {"http://proj.example.co/storage/v1/object/a.png", "https://evil.example/storage/v1/object/a.png",
                            "https://proj.example.co/rest/v1/sessions", "https://proj.example.co:8443/storage/v1/object/a",
                            "https://user@proj.example.co/storage/v1/object/a", "file:///etc/passwd",
                            "https://proj.example.co/storage/v1/object/../../rest/v1/x"})
        EXPECT_FALSE(RemoteCommands::isBackendStorageUrl(bad, base)) << bad;
}

TEST(RemoteCommandTest, TheTerminalResultIsSortedJsonWithTheScreenStateWhenThereIsOne)
{
    // Compared as exact text, so both the compact form and the order of keys are fixed. Without a
    // screen state `tui_state` is left out, not written as null.
    EXPECT_EQ(RemoteCommands::terminalUIStateMessage("Prompt injected to terminal", std::nullopt),
              R"({"kind":"terminal_ui","message":"Prompt injected to terminal"})");
    EXPECT_EQ(RemoteCommands::terminalUIStateMessage("ok", QJsonObject{{"title", "Model"}}),
              R"({"kind":"terminal_ui","message":"ok","tui_state":{"title":"Model"}})");
}

// `limit` and `offset` are the values after clamping, not those in the JSON. `loaded` without a
// value means that no list was given, which is different from an empty list.
struct LoadOptionsCase {
    const char* name;
    const char* json;
    int limit;
    int offset;
    std::optional<QStringList> loaded;
};

class ProjectSessionLoadOptionsTest : public ::testing::TestWithParam<LoadOptionsCase> {};

TEST_P(ProjectSessionLoadOptionsTest, PagingFallsBackToFiveFromTheStart)
{
    const LoadOptionsCase& c = GetParam();
    const ProjectSessionLoadOptions options = ProjectSessionLoadOptions::parse(QString::fromUtf8(c.json));
    EXPECT_EQ(options.effectiveLimit(), c.limit);
    EXPECT_EQ(options.effectiveOffset(), c.offset);
    EXPECT_EQ(options.loadedSessionIds, c.loaded);
}

// Numbers out of range are clamped: limit 0 becomes 1, 50 becomes 20, and offset -3 becomes 0.
// Options that don't fit are dropped as a whole: in `limitAsText` the valid offset 4 is lost along
// with the limit "3", giving 5 and 0. The same happens when the action names another command,
// while a missing action is accepted.
INSTANTIATE_TEST_SUITE_P(
    Options, ProjectSessionLoadOptionsTest,
    ::testing::Values(LoadOptionsCase{"notJson", "load more", 5, 0, std::nullopt},
                      LoadOptionsCase{"limitZero", R"({"limit":0,"offset":-3})", 1, 0, std::nullopt},
                      LoadOptionsCase{"limitLarge", R"({"limit":50,"offset":10})", 20, 10, std::nullopt},
                      LoadOptionsCase{"ownAction", R"({"action":"load_project_sessions","limit":2,"loaded_session_ids":["a"]})",
                                      2, 0, QStringList{"a"}},
                      LoadOptionsCase{"otherAction", R"({"action":"browse_folders","limit":2})", 5, 0, std::nullopt},
                      LoadOptionsCase{"limitAsText", R"({"limit":"3","offset":4})", 5, 0, std::nullopt},
                      LoadOptionsCase{"fraction", R"({"limit":2.5})", 5, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ── Folder listing ───────────────────────────────────────────────────────────────────────────

class FolderListingTest : public TempHomeTest {
protected:
    // Can be initialised here because the base class, which owns `tempHome`, is constructed before
    // this member.
    QString home = tempHome.home();

    // Unwraps a successful listing. On a failure it marks the test as failed with the message and
    // returns an empty object, because `std::get` on the wrong alternative would throw.
    static QJsonObject listed(const std::variant<QJsonObject, FolderListing::Failure>& result)
    {
        EXPECT_TRUE(std::holds_alternative<QJsonObject>(result))
            << (std::holds_alternative<FolderListing::Failure>(result)
                    ? std::get<FolderListing::Failure>(result).message.toStdString() : "");
        return std::holds_alternative<QJsonObject>(result) ? std::get<QJsonObject>(result) : QJsonObject();
    }
    // Gives an empty text for a successful listing, so a comparison with an expected message fails
    // when the folder was listed after all.
    static QString failure(const std::variant<QJsonObject, FolderListing::Failure>& result)
    {
        return std::holds_alternative<FolderListing::Failure>(result) ? std::get<FolderListing::Failure>(result).message
                                                                       : QString();
    }
};

TEST_F(FolderListingTest, SubfoldersAreListedVisibleFirstIgnoringCaseAndFilesAreLeftOut)
{
    // Created in an order that is not the expected one. Sorting by plain characters would put
    // ".git" first, so its last place shows that hidden folders are grouped after the visible
    // ones.
    for (const char* folder : {"work/beta", "work/.git", "work/Alpha"})
        ASSERT_TRUE(QDir().mkpath(home + "/" + folder));
    tempHome.write("work/notes.txt", "x");
    // One request covers three steps: the spaces are trimmed, "~" is replaced by the home folder,
    // and the slash at the end is removed.
    const QJsonObject listing = listed(FolderListing::list(QString(" ~/work/ "), home));
    EXPECT_EQ(listing["path"], QString(home + "/work"));
    EXPECT_EQ(listing["home"], home);
    EXPECT_EQ(listing["parent"], home);
    QStringList names;
    for (const QJsonValue& entry : listing["directories"].toArray())
        names << entry["name"].toString();
    EXPECT_EQ(names, QStringList({"Alpha", "beta", ".git"}));
    EXPECT_EQ(listing["directories"][0]["path"], QString(home + "/work/Alpha"));
}

TEST_F(FolderListingTest, HomeIsTheDefaultAndTheTopNothingAboveItIsOffered)
{
    // No path and a blank path must both lead to the home folder.
    for (const std::optional<QString>& requested : {std::optional<QString>(), std::optional<QString>("  ")}) {
        const QJsonObject listing = listed(FolderListing::list(requested, home));
        EXPECT_EQ(listing["path"], home);
        EXPECT_TRUE(listing["parent"].isNull()) << "no way up past home";
    }
    ASSERT_TRUE(QDir().mkpath(home + "/a/b"));
    EXPECT_EQ(listed(FolderListing::list(home + "/a/b/../b/", home))["path"], QString(home + "/a/b")) << "reported standardised";
}

TEST_F(FolderListingTest, PathsOutsideHomeAndLinksLeadingOutAreRefused)
{
    EXPECT_EQ(failure(FolderListing::list(QString("/"), home)), "Folder is outside the home folder: /");
    // The path is resolved before it is checked, so "~/../" is seen as the folder above home, and
    // the message names that resolved path.
    EXPECT_EQ(failure(FolderListing::list(QString("~/../"), home)),
              "Folder is outside the home folder: " + QDir::cleanPath(home + "/.."));
    // The link itself lies inside home and only its target is outside, so a check on the path text
    // alone would let it through.
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(home + "/etc-link").constData()), 0);
    EXPECT_TRUE(failure(FolderListing::list(QString("~/etc-link"), home)).startsWith("Folder is outside the home folder"));
    tempHome.write("file.txt", "x");
    // A file gets the same message as a missing path, since only a folder can be listed.
    EXPECT_EQ(failure(FolderListing::list(QString("~/file.txt"), home)), "Folder does not exist: " + home + "/file.txt");
    EXPECT_EQ(failure(FolderListing::list(QString("~/missing"), home)), "Folder does not exist: " + home + "/missing");
}

TEST_F(FolderListingTest, AnUnreadableFolderFailsAndAnEmptyOneListsNothing)
{
    ASSERT_TRUE(QDir().mkpath(home + "/empty"));
    EXPECT_TRUE(listed(FolderListing::list(QString("~/empty"), home))["directories"].toArray().isEmpty());
    // Permission bits don't stop root, so the locked folder below would be listed. As root the
    // test is handed to `currentTestPassesAsNobody()` and returns before the part that would fail.
    if (::geteuid() == 0) {
        EXPECT_TRUE(currentTestPassesAsNobody()) << "root reads every folder";
        return;
    }
    // Mode 0 takes the access from the owner too. The check that follows is an EXPECT and not an
    // ASSERT, so the mode is restored even when it fails.
    ASSERT_TRUE(QDir().mkpath(home + "/locked"));
    ::chmod(QFile::encodeName(home + "/locked").constData(), 0);
    EXPECT_EQ(failure(FolderListing::list(QString("~/locked"), home)), "Cannot read folder: " + home + "/locked");
    ::chmod(QFile::encodeName(home + "/locked").constData(), 0700);
}
