/*
 * Checks that an install writes runnable hook scripts, registers them in the configuration of the
 * agents it finds, and leaves the user's own entries there alone. A test plants files in a
 * temporary home, runs installAll() or a single step of it, and compares what is then on disk: as
 * parsed JSON where only the content counts, as bytes where the file must not be rewritten.
 * Expected texts hold placeholders that withPaths() turns into the script paths of the current
 * home. Tests of single behaviours come first; the EveryAgent suite then runs the same checks over
 * a table of agents.
 */
#include "agents/HookInstaller.h"

#include "HookTestSupport.h"
#include "platform/Paths.h"
#include "support/EventLoop.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <utility>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Text that does not parse, or whose top level is an array, gives an empty object, so a damaged
// file shows up as a failed comparison or a missing key.
QJsonObject json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// A JSON text with the script paths put in for @HOOK@, @PRE@, @PERM@, @STATUS@ and @GEMINI@.
QJsonObject withPaths(QByteArray text)
{
    // The paths go in as plain text without JSON escaping, so a home path with a quote or a
    // backslash would spoil the document; the check below reports that.
    text.replace("@HOOK@", HookInstaller::hookScriptPath().toUtf8());
    text.replace("@PRE@", HookInstaller::preToolUseHookScriptPath().toUtf8());
    text.replace("@PERM@", HookInstaller::permissionRequestHookScriptPath().toUtf8());
    text.replace("@STATUS@", HookInstaller::statusLineHookScriptPath().toUtf8());
    text.replace("@GEMINI@", HookInstaller::geminiPermissionHookScriptPath().toUtf8());
    const QJsonDocument document = QJsonDocument::fromJson(text);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(document.isObject()) << text.constData();
    return document.object();
}

// Wraps the placeholder in a one-member object and reads it back, so "@HOOK@" becomes {"v":"<path
// of hook.sh>"} and then the path. This keeps withPaths() the one place that knows which
// placeholder means which script.
QString scriptFor(const QString& placeholder)
{
    return withPaths("{\"v\":\"" + placeholder.toUtf8() + "\"}").value(QLatin1String("v")).toString();
}

// Walks arrays and objects to any depth, so it counts alike in grouped entries, where commands sit
// in an inner "hooks" array, and in flat ones. For {"hooks":[{"command":A},{"command":B}]} and A
// the outer object adds 0, the first inner one 1 and the second 0, giving 1.
int countCommands(const QJsonValue& value, const QString& command)
{
    int count = 0;
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            count += countCommands(element, command);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // The whole command has to be equal: a script path inside a longer command line, as in a
        // wrapped status line, is not counted.
        if (object.value(QLatin1String("command")).toString() == command)
            ++count;
        for (const QJsonValue& member : object)
            count += countCommands(member, command);
    }
    return count;
}

// Adds nothing to the temporary home; it gives these tests a suite name of their own.
class HookInstallerTest : public TempHomeTest {};

// ---- Scripts ---------------------------------------------------------------------------

TEST_F(HookInstallerTest, ScriptsAreWrittenRunnableWithTheRuntimeFolderAndRestoredAtEveryStart)
{
    HookInstaller::installAll();
    // The quotes are part of the search text, so the folder has to match in full and not just as
    // the start of a longer path.
    const QString runtimeLiteral = QLatin1Char('"') + *Paths::runtimeDir() + QLatin1Char('"');
    // The scripts an agent runs on every event start the light POSIX shell, which hands over
    // to the helper at once.
    const QString posix = QStringLiteral("/bin/sh");
    // Each script is paired with the shell its first line has to name; the Codex permission script
    // is the one that needs bash.
    const QList<std::pair<QString, QString>> scripts{{HookInstaller::hookScriptPath(), posix},
                                                     {HookInstaller::preToolUseHookScriptPath(), posix},
                                                     {HookInstaller::permissionRequestHookScriptPath(), posix},
                                                     {HookInstaller::statusLineHookScriptPath(), posix},
                                                     {HookInstaller::codexPermissionHookScriptPath(), QStringLiteral("/bin/bash")},
                                                     {HookInstaller::geminiPermissionHookScriptPath(), posix},
                                                     {HookInstaller::copilotHookScriptPath(), posix}};
    for (const auto& [script, shell] : scripts) {
        // The installer gives absolute paths while the temporary home reads relative ones, hence
        // the conversion.
        const QString text = QString::fromUtf8(tempHome.read(QDir(tempHome.home()).relativeFilePath(script)));
        EXPECT_EQ(modeOf(script), 0755u) << script.toStdString();
        EXPECT_TRUE(text.startsWith(QStringLiteral("#!") + shell + QLatin1Char('\n'))) << script.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("RUNTIME_DIR = ") + runtimeLiteral)) << script.toStdString();
        // Neither of these marks may be left over in an installed script.
        EXPECT_FALSE(text.contains(QStringLiteral("VESTIBROOK_HOOKLIB")) || text.contains(QStringLiteral("__VESTIBROOK")));
        QProcess syntax;
        // With -n the shell parses the script without running it. Using the shell from the
        // script's own first line also catches bash syntax in a script meant for sh.
        syntax.start(shell, {QStringLiteral("-n"), script});
        ASSERT_TRUE(syntax.waitForFinished());
        EXPECT_EQ(syntax.exitCode(), 0) << script.toStdString() << syntax.readAllStandardError().constData();
    }

    // Three kinds of damage are repaired by one install: hook.sh gets other text and loses its
    // execute bits, and the permission script is deleted.
    tempHome.write(QStringLiteral(".vestibrook/hook.sh"), "echo edited\n");
    ::chmod(QFile::encodeName(HookInstaller::hookScriptPath()).constData(), 0644);
    QFile::remove(HookInstaller::permissionRequestHookScriptPath());
    HookInstaller::installAll();
    EXPECT_EQ(tempHome.read(QStringLiteral(".vestibrook/hook.sh")), HookInstaller::scriptText(QStringLiteral("hook.sh")));
    EXPECT_EQ(modeOf(HookInstaller::hookScriptPath()), 0755u);
    EXPECT_TRUE(QFileInfo::exists(HookInstaller::permissionRequestHookScriptPath()));
}

// A replaced file is a new inode, and a freed inode number may come back: its change time tells.
std::pair<ino_t, qint64> inodeOf(const QString& path)
{
    struct stat st {};
    // A path that cannot be examined gives a pair of zeros.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2000000005, and
    // two changes within the same second still differ.
    return {st.st_ino, qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Every start installs again: a file that already holds what it would get is not replaced, and
// one whose text or mode differs is.
TEST_F(HookInstallerTest, AnUnchangedInstallReplacesNoFileAndAChangedOneIsRewritten)
{
    HookInstaller::installAll();
    // The order matters: the plug-in has index 7, which the last check of this test uses to find
    // its earlier inode.
    const QStringList files{HookInstaller::hookScriptPath(),
                            HookInstaller::preToolUseHookScriptPath(),
                            HookInstaller::permissionRequestHookScriptPath(),
                            HookInstaller::statusLineHookScriptPath(),
                            HookInstaller::codexPermissionHookScriptPath(),
                            HookInstaller::geminiPermissionHookScriptPath(),
                            HookInstaller::copilotHookScriptPath(),
                            HookInstaller::openCodePluginPath(),
                            tempHome.path(QStringLiteral(".claude/settings.json"))};
    QList<std::pair<ino_t, qint64>> inodes;
    for (const QString& file : files)
        inodes << inodeOf(file);
    // Nothing was touched since the first install, so any file with a new inode or change time was
    // written without need.
    HookInstaller::installAll();
    for (qsizetype i = 0; i < files.size(); ++i)
        EXPECT_EQ(inodeOf(files.at(i)), inodes.at(i)) << files.at(i).toStdString();

    // Same length, other text; same text, other mode.
    QByteArray edited = HookInstaller::scriptText(QStringLiteral("hook.sh"));
    // Only the last byte changes, so comparing file sizes would not notice the edit; the installer
    // has to compare the text.
    edited.back() = '#';
    tempHome.write(QStringLiteral(".vestibrook/hook.sh"), edited);
    ::chmod(QFile::encodeName(HookInstaller::openCodePluginPath()).constData(), 0644);
    HookInstaller::installAll();
    EXPECT_EQ(tempHome.read(QStringLiteral(".vestibrook/hook.sh")), HookInstaller::scriptText(QStringLiteral("hook.sh")));
    EXPECT_EQ(modeOf(HookInstaller::hookScriptPath()), 0755u);
    EXPECT_EQ(modeOf(HookInstaller::openCodePluginPath()), 0755u);
    EXPECT_NE(inodeOf(HookInstaller::openCodePluginPath()), inodes.at(7));
}

TEST_F(HookInstallerTest, TheHelperIsCopiedBesideTheScriptsOnlyWhileTheAppHasOne)
{
    // The content only has to be recognisable in the copy; the helper is not run here.
    const QString source = tempHome.write(QStringLiteral("app/vestibrook-hook"), "#!/bin/sh\n");
    useProgramsFolder(tempHome.path(QStringLiteral("app")));
    HookInstaller::installAll();
    EXPECT_EQ(tempHome.read(QStringLiteral(".vestibrook/vestibrook-hook")), QByteArray("#!/bin/sh\n"));
    EXPECT_EQ(modeOf(HookInstaller::hookHelperPath()), 0755u);
    // The script names the helper's full path in single quotes, so the shell takes the path
    // literally, spaces included.
    const QString helperLine = QStringLiteral("VESTIBROOK_HELPER='") + HookInstaller::hookHelperPath() + QLatin1Char('\'');
    EXPECT_TRUE(QString::fromUtf8(HookInstaller::scriptText(QStringLiteral("hook.sh"))).contains(helperLine));

    // Without one beside the app an older copy goes, and the scripts run their Python code.
    QFile::remove(source);
    HookInstaller::installAll();
    EXPECT_FALSE(QFileInfo::exists(HookInstaller::hookHelperPath()));
}

// ---- Reading and editing configuration -------------------------------------------------

TEST_F(HookInstallerTest, FilesThatAreNotAJsonObjectAreReportedAndGiveNothing)
{
    // `logged` is the start of the expected message; the path is added when it is checked.
    struct Case {
        const char* content;
        const char* logged;
    };
    // An array is valid JSON of the wrong kind and gets its own message. A trailing comma, a
    // comment and an empty file are all parse errors, since the reader takes strict JSON only.
    const Case cases[] = {
        {"[1, 2]", "[HookInstaller] Ignoring non-object JSON at "},
        {"{\"a\": 1,}", "[HookInstaller] Failed to parse "},
        {"// comment\n{}", "[HookInstaller] Failed to parse "},
        {"", "[HookInstaller] Failed to parse "},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so a message from an earlier one cannot satisfy the
        // check.
        LogCapture log;
        const QString path = tempHome.write(QStringLiteral("c.json"), c.content);
        EXPECT_FALSE(HookInstaller::readJSONObject(path, true)) << c.content;
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged) + path)) << c.content;
    }
    LogCapture log;
    // A folder exists under the name but cannot be read as a file, which reaches the read error
    // rather than the parse error.
    QDir().mkpath(tempHome.path(QStringLiteral("folder.json")));
    EXPECT_FALSE(HookInstaller::readJSONObject(tempHome.path(QStringLiteral("folder.json")), true));
    EXPECT_TRUE(log.contains(QStringLiteral("[HookInstaller] Failed to read ")));

    // The second argument decides what a missing file means: with false there is no result, with
    // true an empty object that a caller can fill and write. The parent folder exists afterwards,
    // ready for that write.
    EXPECT_FALSE(HookInstaller::readJSONObject(tempHome.path(QStringLiteral("a/missing.json")), false));
    EXPECT_EQ(HookInstaller::readJSONObject(tempHome.path(QStringLiteral("a/missing.json")), true), QJsonObject());
    EXPECT_TRUE(QFileInfo(tempHome.path(QStringLiteral("a"))).isDir());
}

TEST_F(HookInstallerTest, HasVestibrookHookLooksForTheGivenScriptOnly)
{
    // One group in the layout with an inner "hooks" array, running the PreToolUse script. Asked
    // for hook.sh it gives no match, and asked without a script any of the app's scripts will do.
    const QJsonArray groups{QJsonObject{{"hooks", QJsonArray{QJsonObject{{"command", HookInstaller::preToolUseHookScriptPath()}}}}}};
    EXPECT_FALSE(HookInstaller::hasVestibrookHook(groups, HookInstaller::hookScriptPath()));
    EXPECT_TRUE(HookInstaller::hasVestibrookHook(groups, HookInstaller::preToolUseHookScriptPath()));
    EXPECT_TRUE(HookInstaller::hasVestibrookHook(groups));
    EXPECT_FALSE(HookInstaller::hasVestibrookHook(QJsonArray{QJsonObject{{"command", "/x/vestibrook/hook.sh"}}}))
        << "flat entries are not groups";
}

TEST_F(HookInstallerTest, RemovingTheAppsHooksKeepsEveryEntryOfTheUser)
{
    // The commands lie under /home/u, not under the test's home, so the app's entries have to be
    // known by their .vestibrook folder rather than by the exact installed path. The groups cover
    // one that is purely the app's, one purely the user's, a mixed one, a flat entry, and an event
    // whose value is not an array.
    const QString path = tempHome.write(QStringLiteral(".codex/hooks.json"), R"({
        "model": "x",
        "hooks": {
            "Stop": [{"hooks": [{"type": "command", "command": "/home/u/.vestibrook/hook.sh"}]}],
            "PreToolUse": [
                {"hooks": [{"type": "command", "command": "/home/u/lint.sh"}]},
                {"hooks": [{"type": "command", "command": "/home/u/.vestibrook/codex-perm-hook.sh"},
                           {"type": "command", "command": "/home/u/audit.sh"}], "matcher": ".*"},
                {"command": "/home/u/.vestibrook/old-flat.sh"}
            ],
            "Odd": "left alone"
        }
    })");
    HookInstaller::removeVestibrookHooks(path);
    // Stop disappears because nothing is left in it. The mixed group loses the app's command but
    // keeps its matcher and the user's audit.sh.
    EXPECT_EQ(json(tempHome.read(QStringLiteral(".codex/hooks.json"))), json(R"({
        "model": "x",
        "hooks": {
            "PreToolUse": [
                {"hooks": [{"type": "command", "command": "/home/u/lint.sh"}]},
                {"hooks": [{"type": "command", "command": "/home/u/audit.sh"}], "matcher": ".*"}
            ],
            "Odd": "left alone"
        }
    })"));

    const QByteArray onlyApp = R"({"hooks":{"Stop":[{"hooks":[{"command":"/h/.vestibrook/hook.sh"}]}]}})";
    tempHome.write(QStringLiteral(".codex/hooks.json"), onlyApp);
    HookInstaller::removeVestibrookHooks(path);
    // Only emptied events are removed; the "hooks" object itself stays even when it has no members
    // left.
    EXPECT_EQ(json(tempHome.read(QStringLiteral(".codex/hooks.json"))), json(R"({"hooks":{}})"));

    // Nothing of the app in it: the user's file is not even rewritten.
    const QByteArray untouched = "{\"hooks\": {\"Stop\": []},   \"x\": 1}";
    // The uneven spacing would not survive being parsed and written again, so equal bytes prove
    // there was no rewrite. The empty Stop list also shows that empty events of the user are not
    // tidied away.
    for (const QByteArray& content : {untouched, QByteArray("{\"nohooks\": true}")}) {
        tempHome.write(QStringLiteral(".codex/hooks.json"), content);
        HookInstaller::removeVestibrookHooks(path);
        EXPECT_EQ(tempHome.read(QStringLiteral(".codex/hooks.json")), content);
    }
}

// ---- Claude Code -----------------------------------------------------------------------

const char* const kClaudeFresh = R"({
  "hooks": {
    "UserPromptSubmit": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
    "Stop": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
    "Notification": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
    "PermissionRequest": [{"hooks": [{"command": "@PERM@", "timeout": 86400, "type": "command"}], "matcher": "*"}],
    "SessionStart": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
    "SessionEnd": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
    "PreToolUse": [{"hooks": [{"command": "@PRE@", "timeout": 3600, "type": "command"}], "matcher": "*"}],
    "PostToolUse": [{"hooks": [{"command": "@HOOK@", "type": "command"}], "matcher": "*"}],
    "PreCompact": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
    "SubagentStart": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
    "SubagentStop": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}]
  },
  "statusLine": {"command": "@STATUS@", "padding": 0, "type": "command"}
})";

TEST_F(HookInstallerTest, ClaudeKeepsTheUsersHooksAndStatusLineAndRepairsOnlyTheAppsOwn)
{
    // PreToolUse holds a user group, a group with only the app's old hook.sh entry, and a group
    // shared by both, so that removing the old entries is tested against each. PermissionRequest
    // already has the right script but a time-out that is too short.
    tempHome.write(QStringLiteral(".claude/settings.json"), QJsonDocument(withPaths(R"({
        "model": "opus", "permissions": {"allow": ["Read"]},
        "statusLine": {"type": "command", "command": "echo \"it's\" | cat", "padding": 2},
        "hooks": {
            "PreToolUse": [
                {"hooks": [{"type": "command", "command": "/home/u/lint-hook.sh"}], "matcher": "Bash"},
                {"hooks": [{"type": "command", "command": "@HOOK@"}], "matcher": "*"},
                {"hooks": [{"type": "command", "command": "@HOOK@"}, {"type": "command", "command": "/home/u/log.sh"}]}
            ],
            "PermissionRequest": [
                {"hooks": [{"type": "command", "command": "/home/u/notify.sh"}]},
                {"hooks": [{"type": "command", "command": "@PERM@", "timeout": 600}], "matcher": "*"}
            ],
            "PostToolUse": [{"hooks": [{"type": "command", "command": "/home/u/fmt.sh"}], "matcher": "Edit"}],
            "StatusLine": [{"hooks": [{"type": "command", "command": "@STATUS@"}]}],
            "Custom": [{"hooks": [{"type": "command", "command": "/home/u/custom.sh"}]}]
        }
    })")).toJson());
    HookInstaller::installClaudeCodeHooks();
    const QByteArray first = tempHome.read(QStringLiteral(".claude/settings.json"));
    const QJsonObject settings = json(first);
    const QJsonObject hooks = settings.value(QLatin1String("hooks")).toObject();

    EXPECT_EQ(settings.value(QLatin1String("model")).toString(), QStringLiteral("opus"));
    // json() gives objects only, so a bare value to compare with is wrapped in a member and taken
    // out again; "v" serves the same purpose below.
    EXPECT_EQ(settings.value(QLatin1String("permissions")), json(R"({"p":{"allow":["Read"]}})").value("p"));
    // The user's command is handed to the app's script in a variable and keeps its padding of 2.
    // It is quoted for the shell in single quotes, where an inner quote has to be closed, escaped
    // and reopened: it's becomes it'\''s.
    EXPECT_EQ(settings.value(QLatin1String("statusLine")).toObject(),
              json(QStringLiteral(R"({"type":"command","padding":2,"command":"VESTIBROOK_STATUSLINE_ORIG='echo \"it'\\''s\" | cat' %1"})")
                       .arg(HookInstaller::statusLineHookScriptPath()).toUtf8()));
    // The shared group keeps log.sh, the group that held only the old entry is gone, and the new
    // group goes to the end, behind the user's.
    EXPECT_EQ(hooks.value(QLatin1String("PreToolUse")), withPaths(R"({"v":[
        {"hooks": [{"type": "command", "command": "/home/u/lint-hook.sh"}], "matcher": "Bash"},
        {"hooks": [{"type": "command", "command": "/home/u/log.sh"}]},
        {"hooks": [{"command": "@PRE@", "timeout": 3600, "type": "command"}], "matcher": "*"}]})").value("v"))
        << "the user's groups stay; the app's stale hook.sh entries go";
    // The app's existing entry is corrected where it stands, from 600 to 86400, instead of being
    // joined by a second one.
    EXPECT_EQ(hooks.value(QLatin1String("PermissionRequest")), withPaths(R"({"v":[
        {"hooks": [{"type": "command", "command": "/home/u/notify.sh"}]},
        {"hooks": [{"type": "command", "command": "@PERM@", "timeout": 86400}], "matcher": "*"}]})").value("v"));
    EXPECT_EQ(hooks.value(QLatin1String("PostToolUse")), withPaths(R"({"v":[
        {"hooks": [{"type": "command", "command": "/home/u/fmt.sh"}], "matcher": "Edit"},
        {"hooks": [{"command": "@HOOK@", "type": "command"}], "matcher": "*"}]})").value("v"));
    EXPECT_FALSE(hooks.contains(QLatin1String("StatusLine"))) << "the app's old status-line event goes";
    EXPECT_TRUE(hooks.contains(QLatin1String("Custom")));
    // Eleven events are registered; PreToolUse and PermissionRequest run their own scripts, which
    // leaves nine. An old hook.sh entry still left in PreToolUse would raise the count.
    EXPECT_EQ(countCommands(hooks, HookInstaller::hookScriptPath()), 9) << "nine events run hook.sh";

    // The status line is where a repeat could do harm: an installer that did not know its own
    // wrapper would wrap it once more at each start.
    HookInstaller::installClaudeCodeHooks();
    HookInstaller::installClaudeCodeHooks();
    EXPECT_EQ(tempHome.read(QStringLiteral(".claude/settings.json")), first) << "later starts change nothing";
}

TEST_F(HookInstallerTest, ClaudeTakesOnlyTheAppsEntriesOutOfTheOldStatusLineEvent)
{
    // The fixture has entries of the app and of the user under the old StatusLine event, some of
    // them in the same group.
    QFile fixture(fixturePath(QStringLiteral("reproducers/claude-statusline-shared-group.json")));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    tempHome.write(QStringLiteral(".claude/settings.json"), fixture.readAll());
    HookInstaller::installClaudeCodeHooks();
    const QJsonObject hooks = json(tempHome.read(QStringLiteral(".claude/settings.json"))).value(QLatin1String("hooks")).toObject();
    // The event stays because the user still has an entry in it. In the test above it held only
    // the app's entry and was removed altogether.
    EXPECT_EQ(hooks.value(QLatin1String("StatusLine")),
              json(R"({"v":[{"hooks":[{"type":"command","command":"/home/dev/bin/my-status.sh"}]}]})").value("v"))
        << "the user's entry keeps its group; the app's entries and the group left empty go";
}

TEST_F(HookInstallerTest, ClaudeLeavesPartsItCannotReadAsTheyAre)
{
    LogCapture log;
    // There is no place to add entries without overwriting the user's value, so the whole file has
    // to stay byte for byte, with the reason in the log.
    const QByteArray hooksNotObject = R"({"hooks": "mine", "model": "x"})";
    tempHome.write(QStringLiteral(".claude/settings.json"), hooksNotObject);
    HookInstaller::installClaudeCodeHooks();
    EXPECT_EQ(tempHome.read(QStringLiteral(".claude/settings.json")), hooksNotObject);
    EXPECT_TRUE(log.contains(QStringLiteral("\"hooks\" is not an object")));

    // Here "hooks" itself is usable and only single parts are not. Those are skipped one by one:
    // Stop and the status line keep their text while SessionStart still gets its entry.
    tempHome.write(QStringLiteral(".claude/settings.json"), R"({"hooks": {"Stop": "mine", "UserUnknown": 3}, "statusLine": "text"})");
    HookInstaller::installClaudeCodeHooks();
    const QJsonObject settings = json(tempHome.read(QStringLiteral(".claude/settings.json")));
    const QJsonObject hooks = settings.value(QLatin1String("hooks")).toObject();
    EXPECT_EQ(hooks.value(QLatin1String("Stop")).toString(), QStringLiteral("mine"));
    EXPECT_EQ(hooks.value(QLatin1String("UserUnknown")).toInt(), 3);
    EXPECT_EQ(countCommands(hooks.value(QLatin1String("SessionStart")), HookInstaller::hookScriptPath()), 1);
    EXPECT_EQ(settings.value(QLatin1String("statusLine")).toString(), QStringLiteral("text"));
    EXPECT_TRUE(log.contains(QStringLiteral("Leaving Stop of ")));
}

TEST_F(HookInstallerTest, ASettingsFileThatIsALinkKeepsPointingAtItsTarget)
{
    const QString target = tempHome.write(QStringLiteral("dotfiles/claude.json"), R"({"model":"x"})");
    ::chmod(QFile::encodeName(target).constData(), 0600);
    // The folder has to exist before a link can be made in it, as no install has run yet.
    QDir().mkpath(tempHome.path(QStringLiteral(".claude")));
    ASSERT_TRUE(QFile::link(target, tempHome.path(QStringLiteral(".claude/settings.json"))));
    HookInstaller::installClaudeCodeHooks();
    // Renaming a new file over the link's own path would turn the link into a plain file and leave
    // the user's dotfiles behind, so the write has to go to the target.
    EXPECT_TRUE(QFileInfo(tempHome.path(QStringLiteral(".claude/settings.json"))).isSymLink());
    const QJsonObject settings = json(tempHome.read(QStringLiteral("dotfiles/claude.json")));
    EXPECT_EQ(settings.value(QLatin1String("model")).toString(), QStringLiteral("x"));
    EXPECT_TRUE(settings.contains(QLatin1String("hooks")));
    // 0600 is what the user chose for the file; a replacement made with default permissions could
    // open it to others.
    EXPECT_EQ(modeOf(target), 0600u) << "the target keeps its mode";
}

TEST_F(HookInstallerTest, AKillMidWriteNeverLeavesHalfASettingsFile)
{
    // A large user file makes every write take a while; the writer is killed at random moments.
    QJsonObject big{{"model", "x"}};
    // 4000 values of 200 characters make about 800,000 characters, so a write lasts long enough
    // for a kill to land inside it.
    for (int i = 0; i < 4000; ++i)
        big.insert(QStringLiteral("key%1").arg(i), QString(200, QLatin1Char('v')));
    const QString path = tempHome.path(QStringLiteral(".claude/settings.json"));
    // One complete file has to exist before the first kill, since the check after each round
    // expects a readable one.
    ASSERT_TRUE(HookInstaller::writeJSONObject(path, big));
    // The pause before the kill grows by 3 ms a round, from 2 ms in round 0 to 44 ms in round 14,
    // so the kills fall at different points of a write.
    for (int round = 0; round < 15; ++round) {
        const pid_t child = ::fork();
        // The child must not get back into the test framework, where it would run the remaining
        // tests a second time; its loop has no exit and ends only with the kill.
        if (child == 0) {
            QJsonObject changing = big;
            for (int i = 0;; ++i) {
                // The changing number makes every document differ from the one before, so each
                // call has something new to write.
                changing.insert(QStringLiteral("round"), i);
                HookInstaller::writeJSONObject(path, changing);
            }
        }
        ASSERT_GT(child, 0);
        ::usleep(useconds_t(2000 + round * 3000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been waited for by now, so nothing writes while the file is read.
        const QJsonObject read = json(tempHome.read(QStringLiteral(".claude/settings.json")));
        // A cut-off file would not parse and json() would give an empty object, with no "model" in
        // it.
        ASSERT_EQ(read.value(QLatin1String("model")).toString(), QStringLiteral("x")) << "round " << round;
        // The full file has 4001 members: "model" and 4000 keys. Once a child has finished a write
        // there is also "round", making 4002; a file left by an earlier round is just as valid.
        ASSERT_EQ(read.size(), big.size() + (read.contains(QLatin1String("round")) ? 1 : 0));
    }
}

// The user's editor saving settings.json again and again, each save made from what the file
// held just before, as an editor that reloads a changed file does once its watcher's events
// have settled (a save that slipped in under the installer's swap is back within that time).
class EditorSaving {
public:
    // ByRename writes a side file and moves it over the settings, so the name suddenly means
    // another file. InPlace truncates and refills the same file, so for a moment a reader can find
    // it empty or half written.
    enum class Style { ByRename, InPlace };

    EditorSaving(QString path, Style style, int saves)
        : m_path(std::move(path)), m_style(style), m_thread([this, saves] { run(saves); })
    {
    }
    // The thread works on this object's members, so the object may not go before the thread has
    // ended; leaving the scope therefore waits for the remaining saves.
    ~EditorSaving() { m_thread.join(); }

    [[nodiscard]] bool isDone() const { return m_done; }

private:
    // Each save adds a key of its own, edit0, edit1 and so on, to what the file holds at that
    // time. An edit that is overwritten is not written again later, so it is still absent at the
    // end.
    void run(int saves)
    {
        for (int i = 0; i < saves; ++i) {
            QJsonObject settings = QJsonDocument::fromJson(reloadSettled()).object();
            settings.insert(QStringLiteral("edit%1").arg(i), i);
            save(QJsonDocument(settings).toJson());
        }
        // Set after the last save has been written, so a test that sees it knows that the editor
        // is finished with the file.
        m_done = true;
    }

    // Reads until two reads 2 ms apart agree. If the file gives A, then B, then B again, the
    // second B is returned. Without this wait a save could be built on a half-written text.
    [[nodiscard]] QByteArray reloadSettled() const
    {
        QByteArray seen = read();
        for (QByteArray again;; seen = again) {
            std::this_thread::sleep_for(2ms);
            again = read();
            if (again == seen)
                return seen;
        }
    }

    // The path is opened anew for each read, since after a rename an older handle would still show
    // the replaced file.
    [[nodiscard]] QByteArray read() const
    {
        QFile current(m_path);
        EXPECT_TRUE(current.open(QIODevice::ReadOnly));
        return current.readAll();
    }

    void save(const QByteArray& text) const
    {
        // In place, the target is the settings file itself; by rename, it is a side file in the
        // same folder, so that the later move stays within one file system.
        const QString target = m_style == Style::ByRename ? m_path + QStringLiteral(".swp") : m_path;
        QFile file(target);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing writes out what QFile still buffers. A rename before that could put an
        // incomplete file in place.
        file.close();
        if (m_style == Style::ByRename) {
            // The system's rename() replaces an existing target in one step, whereas
            // QFile::rename() refuses when the target exists.
            EXPECT_EQ(::rename(QFile::encodeName(target).constData(), QFile::encodeName(m_path).constData()), 0);
        }
    }

    QString m_path;
    Style m_style;
    // Atomic because the editor's thread sets it while the test's thread polls it.
    std::atomic<bool> m_done{false};
    // Declared last: the thread starts as soon as this member is built and uses the members above,
    // which must exist by then.
    std::thread m_thread;
};

TEST_F(HookInstallerTest, StartsWhileTheUsersEditorSavesTheSettingsLoseNoEditOfTheUser)
{
    constexpr int kSaves = 300;
    const QString path = tempHome.write(QStringLiteral(".claude/settings.json"), R"({"model": "x"})");
    for (const auto style : {EditorSaving::Style::ByRename, EditorSaving::Style::InPlace}) {
        SCOPED_TRACE(style == EditorSaving::Style::ByRename ? "saved by rename" : "saved in place");
        int starts = 0;
        {
            // The inner block limits the editor's life: its destructor joins the thread at the
            // closing brace, so the checks below run on a file nobody is saving.
            const EditorSaving editor(path, style, kSaves);
            // Installs back to back for as long as the editor saves, to make the two meet often.
            // How often varies from run to run, so the count is only reported with a failure.
            while (!editor.isDone()) {
                HookInstaller::installClaudeCodeHooks();
                ++starts;
            }
        }
        // Installs that ran during the saves are not required to succeed, so their result is not
        // looked at. With the file at rest, one more has to succeed and leave the hooks complete.
        ASSERT_TRUE(HookInstaller::installClaudeCodeHooks());
        const QJsonObject settings = json(tempHome.read(QStringLiteral(".claude/settings.json")));
        // Collects all the lost edits instead of stopping at the first, so a failure shows whether
        // single saves or whole stretches went.
        QStringList lost;
        for (int i = 0; i < kSaves; ++i) {
            if (!settings.contains(QStringLiteral("edit%1").arg(i)))
                lost << QString::number(i);
        }
        EXPECT_TRUE(lost.isEmpty()) << "edits " << lost.join(QStringLiteral(", ")).toStdString() << " lost over "
                                    << starts << " starts";
        // Nine again, as after one quiet install: the many starts neither doubled an entry nor
        // left one out.
        EXPECT_EQ(countCommands(settings.value(QLatin1String("hooks")), HookInstaller::hookScriptPath()), 9);
        EXPECT_EQ(settings.value(QLatin1String("model")).toString(), QStringLiteral("x"));
        // Both styles use the same edit names, so keys left from the first round would hide losses
        // in the second.
        tempHome.write(QStringLiteral(".claude/settings.json"), R"({"model": "x"})");
    }
}

// ---- Codex, plug-in and script files --------------------------------------------------

TEST_F(HookInstallerTest, CodexKeepsOnlyTheUsersHooksAndIsNeverCreated)
{
    LogCapture log;
    HookInstaller::installAll();
    EXPECT_FALSE(QFileInfo::exists(tempHome.path(QStringLiteral(".codex/hooks.json"))));
    EXPECT_TRUE(log.contains(QStringLiteral("[HookInstaller] Codex hooks disabled; using JSONL watcher")));

    // The user's command has "hook" in its name and its arguments but does not belong to the app,
    // so a loose text match would remove it wrongly.
    const QByteArray users = R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command",
        "command": "python3 /home/dev/.local/bin/hook-logger /home/dev/hooks.jsonl PreToolUse"}], "matcher": ".*"}]}})";
    // The file to clean is built from the user's own by adding the app's entries, so the expected
    // result is simply the user's file.
    QJsonObject withApp = json(users);
    QJsonObject hooks = withApp.value(QLatin1String("hooks")).toObject();
    QJsonArray preToolUse = hooks.value(QLatin1String("PreToolUse")).toArray();
    // Added as a second group behind the user's, so the event has to survive while one of its
    // groups goes.
    preToolUse.append(QJsonObject{{"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", HookInstaller::codexPermissionHookScriptPath()}}}}});
    hooks.insert(QStringLiteral("PreToolUse"), preToolUse);
    // This event exists only through the app, so it has to vanish as a whole.
    hooks.insert(QStringLiteral("Stop"), QJsonArray{QJsonObject{{"hooks", QJsonArray{QJsonObject{{"command", HookInstaller::hookScriptPath()}}}}}});
    withApp.insert(QStringLiteral("hooks"), hooks);
    tempHome.write(QStringLiteral(".codex/hooks.json"), QJsonDocument(withApp).toJson());
    HookInstaller::installAll();
    EXPECT_EQ(json(tempHome.read(QStringLiteral(".codex/hooks.json"))), json(users));
}

TEST_F(HookInstallerTest, PlugInAndScriptFilesOfTheOtherAgents)
{
    LogCapture log;
    HookInstaller::installAll();
    const QString plugin = HookInstaller::openCodePluginPath();
    EXPECT_EQ(plugin, tempHome.path(QStringLiteral(".config/opencode/plugins/vestibrook.js")));
    EXPECT_EQ(modeOf(plugin), 0755u);
    EXPECT_TRUE(tempHome.read(QStringLiteral(".config/opencode/plugins/vestibrook.js"))
                    .contains(QByteArray(QByteArray("const RUNTIME_DIR = \"") + Paths::runtimeDir()->toUtf8() + "\";")));
    EXPECT_EQ(modeOf(HookInstaller::copilotHookScriptPath()), 0755u);
    // The script carries the registration text as a comment in itself.
    EXPECT_TRUE(tempHome.read(QStringLiteral(".vestibrook/copilot-hook.sh"))
                    .contains(R"(# {"version":1,"hooks":{"sessionStart":[{"type":"command","bash":"~/.vestibrook/copilot-hook.sh"}]}})"));
    EXPECT_TRUE(QFileInfo(tempHome.path(QStringLiteral(".copilot/session-state"))).isDir());
    // Unlike the Copilot folder above, Kiro's is not created; it is set up below, once the folder
    // exists.
    EXPECT_FALSE(QFileInfo::exists(tempHome.path(QStringLiteral(".kiro"))));

    const QStringList order{QStringLiteral("[HookInstaller] Claude Code hooks registered"),
                            QStringLiteral("[HookInstaller] Codex hooks disabled; using JSONL watcher"),
                            QStringLiteral("[HookInstaller] OpenCode plugin registered at ") + plugin,
                            QStringLiteral("[HookInstaller] Copilot CLI hook shim registered"),
                            QStringLiteral("[HookInstaller] Hook registration complete")};
    // indexOf() gives -1 for a line that is not there, and -1 is not greater than the start value,
    // so an absent message fails as surely as one out of order.
    qsizetype at = -1;
    for (const QString& expected : order) {
        const qsizetype found = log.lines().indexOf(expected);
        EXPECT_GT(found, at) << expected.toStdString();
        at = found;
    }

    // The folder is what tells the installer that Kiro is in use, so the same call as before now
    // writes the hook file.
    QDir().mkpath(tempHome.path(QStringLiteral(".kiro")));
    HookInstaller::installAll();
    EXPECT_EQ(modeOf(HookInstaller::kiroHookFilePath()), 0755u);
    EXPECT_EQ(tempHome.read(QStringLiteral(".kiro/hooks/vestibrook.kiro.hook")),
              HookInstaller::scriptText(QStringLiteral("vestibrook.kiro.hook")));
    EXPECT_TRUE(log.contains(QStringLiteral("[HookInstaller] Kiro hook registered")));
}

TEST_F(HookInstallerTest, EachAgentRepairsOnlyTheAppsOwnEarlierEntries)
{
    // `before` and `after` are the entries of one event, wrapped in "v" because withPaths() takes
    // an object.
    struct Case {
        const char* folder;
        const char* file;
        const char* event;
        const char* before;  // the event's entries
        const char* after;
    };
    // Rows 1 and 2 differ in the script the app's entry runs: an outdated hook.sh is replaced by a
    // new group at the end, while the right script stays where it is. In row 3 the time-out rises
    // from 60 to 3600 and the user's changed matcher "Bash" is kept.
    const Case cases[] = {
        // An older app group running hook.sh for BeforeTool gives way to the permission script.
        {".gemini", ".gemini/settings.json", "BeforeTool",
         R"({"v":[{"hooks":[{"command":"@HOOK@","type":"command"}]},{"hooks":[{"command":"/u/lint-hook.sh"}]}]})",
         R"({"v":[{"hooks":[{"command":"/u/lint-hook.sh"}]},{"hooks":[{"command":"@GEMINI@","timeout":5000,"type":"command"}]}]})"},
        {".gemini", ".gemini/settings.json", "BeforeTool",
         R"({"v":[{"hooks":[{"command":"@GEMINI@"}]},{"hooks":[{"command":"/u/lint-hook.sh"}]}]})",
         R"({"v":[{"hooks":[{"command":"@GEMINI@"}]},{"hooks":[{"command":"/u/lint-hook.sh"}]}]})"},
        // The app's own entry gets the time-out it needs, and no second group.
        {".factory", ".factory/settings.json", "PreToolUse",
         R"({"v":[{"hooks":[{"command":"@PRE@","timeout":60,"type":"command"}],"matcher":"Bash"}]})",
         R"({"v":[{"hooks":[{"command":"@PRE@","timeout":3600,"type":"command"}],"matcher":"Bash"}]})"},
        // Any entry of the app counts for the flat files, whichever script it runs.
        {".codeium", ".codeium/hooks.json", "pre_run_command",
         R"({"v":[{"command":"/u/guard.sh"},{"command":"/h/.vestibrook/old.sh"}]})",
         R"({"v":[{"command":"/u/guard.sh"},{"command":"/h/.vestibrook/old.sh"}]})"},
    };
    // The rows share one home, and installAll() also visits the agents of earlier rows; each row
    // overwrites its own file first, so it starts from known entries.
    for (const Case& c : cases) {
        QDir().mkpath(tempHome.path(QString::fromUtf8(c.folder)));
        const QJsonObject settings{{"hooks", QJsonObject{{QString::fromUtf8(c.event), withPaths(c.before).value("v")}}}};
        tempHome.write(QString::fromUtf8(c.file), QJsonDocument(settings).toJson());
        HookInstaller::installAll();
        const QJsonObject hooks = json(tempHome.read(QString::fromUtf8(c.file))).value(QLatin1String("hooks")).toObject();
        EXPECT_EQ(hooks.value(QString::fromUtf8(c.event)), withPaths(c.after).value("v")) << c.file << " " << c.before;
    }
}

// ---- Every agent -----------------------------------------------------------------------

struct AgentCase {
    // Also becomes the end of the test's name, so it may hold letters and digits but no spaces.
    const char* name;
    const char* label;   // as the installer's log names it
    const char* folder;  // must exist for the agent to be set up; empty: always
    const char* file;
    const char* fresh;   // the file in a fresh home
    const char* users;   // a file with the user's own entries
    // Has to name each placeholder used in `fresh`: a script left out here is not counted, and a
    // doubled entry of it would go unnoticed.
    QStringList appScripts;  // scripts the app registers there, each once per event that runs it
};

// Lets GoogleTest print the agent's name with a failure instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const AgentCase& c) { return out << c.name; }

// Runs each TEST_P below once per table row, every time in a fresh temporary home.
class EveryAgent : public TempHomeTest, public ::testing::WithParamInterface<AgentCase> {
protected:
    QString file() const { return QString::fromUtf8(GetParam().file); }
    void makeFolder() const
    {
        // Looks at the first character: an empty folder name starts with the terminating zero, so
        // nothing is created for an agent that is set up regardless.
        if (*GetParam().folder)
            QDir().mkpath(tempHome.path(QString::fromUtf8(GetParam().folder)));
    }
};

TEST_P(EveryAgent, AFreshHomeGetsExactlyTheAppsEntries)
{
    makeFolder();
    HookInstaller::installAll();
    const QByteArray written = tempHome.read(file());
    // The whole document is compared, so an extra event or key fails just as a missing one does.
    EXPECT_EQ(json(written), withPaths(GetParam().fresh));
    // Qt's indented output puts four spaces before the first level, while compact output has no
    // line breaks at all.
    EXPECT_TRUE(written.contains("\n    ")) << "pretty-printed";
}

TEST_P(EveryAgent, OnlyAnInstalledAgentIsSetUp)
{
    // makeFolder() is left out on purpose, so the home shows no sign of the agent.
    HookInstaller::installAll();
    if (*GetParam().folder)
        EXPECT_FALSE(QFileInfo::exists(tempHome.path(QString::fromUtf8(GetParam().folder))));
    else
        EXPECT_TRUE(QFileInfo::exists(tempHome.path(file()))) << "set up even before its first run";
}

TEST_P(EveryAgent, TheUsersEntriesStayAndTheAppsComeOnceAfterManyStarts)
{
    makeFolder();
    // The same text serves several agents, so some of its events are unknown to the agent under
    // test; those have to survive as well.
    const QJsonObject users = withPaths(GetParam().users);
    tempHome.write(file(), QJsonDocument(users).toJson());
    HookInstaller::installAll();
    const QByteArray first = tempHome.read(file());
    HookInstaller::installAll();
    HookInstaller::installAll();
    // Compared as bytes, so a later start may not even change the order or the layout.
    EXPECT_EQ(tempHome.read(file()), first);

    const QJsonObject result = json(first);
    // Top-level keys other than "hooks" keep the user's value: a "version" of 2 stays 2, although
    // Cursor's fresh file would have 1.
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (it.key() != QLatin1String("hooks")) {
            EXPECT_EQ(result.value(it.key()), it.value()) << it.key().toStdString();
        }
    }
    const QJsonObject userHooks = users.value(QLatin1String("hooks")).toObject();
    const QJsonObject hooks = result.value(QLatin1String("hooks")).toObject();
    for (auto it = userHooks.begin(); it != userHooks.end(); ++it) {
        const QJsonArray before = it.value().toArray();
        const QJsonArray after = hooks.value(it.key()).toArray();
        // The installer may add entries to an event but not take any of the user's away, hence at
        // least as many as before.
        ASSERT_GE(after.size(), before.size()) << it.key().toStdString();
        for (qsizetype i = 0; i < before.size(); ++i)
            EXPECT_EQ(after.at(i), before.at(i)) << it.key().toStdString() << " keeps its entries first, unchanged";
    }
    // The numbers come from the fresh file. Claude's PostToolUse, for example, expects one @HOOK@
    // and no @PRE@ or @PERM@, so a script under the wrong event is caught too.
    const QJsonObject fresh = withPaths(GetParam().fresh).value(QLatin1String("hooks")).toObject();
    for (auto it = fresh.begin(); it != fresh.end(); ++it) {
        for (const QString& placeholder : GetParam().appScripts) {
            const QString script = scriptFor(placeholder);
            const int expected = countCommands(it.value(), script);
            EXPECT_EQ(countCommands(hooks.value(it.key()), script), expected) << it.key().toStdString();
        }
    }
}

TEST_P(EveryAgent, AMalformedFileIsLeftAsItWasAndTheOthersStillInstall)
{
    makeFolder();
    // Makes sure that there is another installed agent next to the one under test, to show that
    // its failure does not stop the rest.
    QDir().mkpath(tempHome.path(QStringLiteral(".cursor")));
    QDir().mkpath(tempHome.path(QStringLiteral(".gemini")));
    // The first text breaks off the JSON syntax, the second is valid JSON with an array at the
    // top; they are refused for different reasons.
    for (const QByteArray& bad : {QByteArray("{\"hooks\": {\"Stop\": [}"), QByteArray("[\"hooks\"]")}) {
        LogCapture log;
        const QString path = tempHome.write(file(), bad);
        HookInstaller::installAll();
        EXPECT_EQ(tempHome.read(file()), bad);
        EXPECT_TRUE(log.contains(path)) << "reported";
        // The filter keeps both kinds of closing message. Exactly one line may be left, so the
        // "complete" message did not appear and no other agent is named as failed.
        EXPECT_EQ(log.lines().filter(QStringLiteral("Hook registration")),
                  QStringList(QStringLiteral("[HookInstaller] Hook registration incomplete; not set up: %1 (reasons above)")
                                  .arg(QLatin1String(GetParam().label))));
        // The agent to look at must not be the one whose file is broken: Gemini when Cursor is
        // under test, otherwise Cursor.
        const QString other = file().startsWith(QLatin1String(".cursor")) ? QStringLiteral(".gemini/settings.json")
                                                                           : QStringLiteral(".cursor/hooks.json");
        EXPECT_TRUE(json(tempHome.read(other)).contains(QLatin1String("hooks"))) << "other agents are set up";
    }
}

// The installer runs as the user; as root, a file another user owns stands in for a root-owned
// file that an unprivileged user finds in their home.
TEST_P(EveryAgent, AFileTheUserCannotWriteIsLeftAsItWasAndTheAgentIsNamed)
{
    struct Case {
        const char* name;
        mode_t mode;
        // Without a value the file stays with the user running the test.
        std::optional<uid_t> owner;
    };
    std::vector<Case> cases{{"read-only", 0444, std::nullopt}};
    // Only root may give a file to another user, so this case is left out for an ordinary one.
    if (::geteuid() == 0)
        cases.push_back({"another user's", 0644, uid_t(65534)});
    makeFolder();
    // Each round ends by returning the file to the running user with mode 0644, so the next round
    // can write it again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray users = QJsonDocument(withPaths(GetParam().users)).toJson();
        const QString path = tempHome.write(file(), users);
        const QByteArray encoded = QFile::encodeName(path);
        // Applied after the content is written, since the file may refuse writes from here on.
        ASSERT_EQ(::chmod(encoded.constData(), c.mode), 0);
        if (c.owner) {
            ASSERT_EQ(::chown(encoded.constData(), *c.owner, *c.owner), 0);
        }
        LogCapture log;
        HookInstaller::installAll();
        EXPECT_EQ(tempHome.read(file()), users);
        struct stat st {};
        ASSERT_EQ(::stat(encoded.constData(), &st), 0);
        // The mask drops the file type and keeps the permission bits. Together with the owner
        // check it shows that the file was not replaced by a new one with other rights.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.owner.value_or(::getuid()));
        // The refusal has to come from looking at the file itself: renaming a new file over it
        // needs write access to the folder only, and root may normally write whatever the mode
        // says.
        EXPECT_TRUE(log.contains(QStringLiteral("Failed to write %1: Permission denied").arg(path)));
        EXPECT_EQ(log.lines().filter(QStringLiteral("Hook registration")),
                  QStringList(QStringLiteral("[HookInstaller] Hook registration incomplete; not set up: %1 (reasons above)")
                                  .arg(QLatin1String(GetParam().label))));
        ::chmod(encoded.constData(), 0644);
        (void)!::chown(encoded.constData(), ::getuid(), ::getgid());
    }
}

const char* const kGroupedUsers = R"({
    "theme": "dark",
    "hooks": {
        "SessionStart": [{"hooks": [{"type": "command", "command": "/home/u/start.sh"}]}],
        "PermissionRequest": [{"hooks": [{"type": "command", "command": "/home/u/notify.sh"}]}],
        "BeforeTool": [{"hooks": [{"type": "command", "command": "/home/u/lint-hook.sh"}]}],
        "PostToolUse": [{"hooks": [{"type": "command", "command": "/home/u/fmt.sh"}], "matcher": "Edit"}]
    }
})";

// Used for the agents whose events list commands directly. The events are a mix: stop and
// afterFileEdit are Cursor's, pre_run_command is Windsurf's, so each agent finds events it shares
// with the user and others it does not know.
const char* const kFlatUsers = R"({
    "version": 2,
    "hooks": {
        "stop": [{"command": "/home/u/stop.sh"}],
        "pre_run_command": [{"command": "/home/u/guard.sh"}],
        "afterFileEdit": [{"command": "/home/u/fmt.sh"}, {"command": "/home/u/lint.sh"}]
    }
})";

// Five tests over five agents make 25 runs. A new agent needs one more row: its folder decides
// whether it is expected to be set up, and its fresh text gives both the exact first install and
// the counts after repeated ones.
INSTANTIATE_TEST_SUITE_P(
    Agents, EveryAgent,
    ::testing::Values(
        AgentCase{"ClaudeCode", "Claude Code", "", ".claude/settings.json", kClaudeFresh, kGroupedUsers,
                  {"@HOOK@", "@PRE@", "@PERM@"}},
        AgentCase{"GeminiCli", "Gemini CLI", ".gemini", ".gemini/settings.json", R"({"hooks": {
            "SessionStart": [{"hooks": [{"command": "@HOOK@", "timeout": 5000, "type": "command"}]}],
            "SessionEnd": [{"hooks": [{"command": "@HOOK@", "timeout": 5000, "type": "command"}]}],
            "BeforeAgent": [{"hooks": [{"command": "@HOOK@", "timeout": 5000, "type": "command"}]}],
            "AfterAgent": [{"hooks": [{"command": "@HOOK@", "timeout": 5000, "type": "command"}]}],
            "BeforeTool": [{"hooks": [{"command": "@GEMINI@", "timeout": 5000, "type": "command"}]}],
            "AfterTool": [{"hooks": [{"command": "@HOOK@", "timeout": 5000, "type": "command"}]}],
            "PreCompress": [{"hooks": [{"command": "@HOOK@", "timeout": 5000, "type": "command"}]}]}})",
                  kGroupedUsers, {"@HOOK@", "@GEMINI@"}},
        AgentCase{"Cursor", "Cursor", ".cursor", ".cursor/hooks.json", R"({"version": 1, "hooks": {
            "beforeSubmitPrompt": [{"command": "@HOOK@"}], "beforeShellExecution": [{"command": "@HOOK@"}],
            "afterShellExecution": [{"command": "@HOOK@"}], "beforeMCPExecution": [{"command": "@HOOK@"}],
            "afterMCPExecution": [{"command": "@HOOK@"}], "afterFileEdit": [{"command": "@HOOK@"}],
            "afterAgentResponse": [{"command": "@HOOK@"}], "afterAgentThought": [{"command": "@HOOK@"}],
            "stop": [{"command": "@HOOK@"}]}})",
                  kFlatUsers, {"@HOOK@"}},
        AgentCase{"Windsurf", "Windsurf", ".codeium", ".codeium/hooks.json", R"({"hooks": {
            "pre_user_prompt": [{"command": "@HOOK@"}], "pre_run_command": [{"command": "@HOOK@"}],
            "post_run_command": [{"command": "@HOOK@"}], "pre_write_code": [{"command": "@HOOK@"}],
            "post_write_code": [{"command": "@HOOK@"}], "pre_mcp_tool_use": [{"command": "@HOOK@"}],
            "post_mcp_tool_use": [{"command": "@HOOK@"}]}})",
                  kFlatUsers, {"@HOOK@"}},
        AgentCase{"FactoryDroid", "Factory Droid", ".factory", ".factory/settings.json", R"({"hooks": {
            "UserPromptSubmit": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
            "Stop": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
            "Notification": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
            "PermissionRequest": [{"hooks": [{"command": "@PERM@", "timeout": 86400, "type": "command"}], "matcher": "*"}],
            "SessionStart": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
            "SessionEnd": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
            "PreToolUse": [{"hooks": [{"command": "@PRE@", "timeout": 3600, "type": "command"}], "matcher": "*"}],
            "PostToolUse": [{"hooks": [{"command": "@HOOK@", "type": "command"}], "matcher": "*"}],
            "SubagentStart": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}],
            "SubagentStop": [{"hooks": [{"command": "@HOOK@", "type": "command"}]}]}})",
                  kGroupedUsers, {"@HOOK@", "@PRE@", "@PERM@"}}),
    [](const ::testing::TestParamInfo<AgentCase>& info) { return std::string(info.param.name); });

}  // namespace
