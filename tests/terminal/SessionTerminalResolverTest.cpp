/*
 * Tests how a terminal is matched to an agent session, and how Claude and Codex session files on
 * disk resolve to ids and folders. ResolverTest holds the state a case sets up: a fake process
 * tree, rows of known sessions, a recorded terminal and a hook log in a temporary home. Its
 * resolver() wires that state into a new SessionTerminalResolver through callbacks, and the answer
 * is checked together with the log lines that explain it. Two tables drive the broad cases, one
 * for whole resolutions and one for the working-directory fallback. SessionFilesTest needs no
 * resolver: it writes rollouts and transcripts and calls the SessionFiles functions directly.
 */
#include "terminal/SessionTerminalResolver.h"

#include "terminal/SessionFiles.h"
#include "terminal/SessionTTYDiscovery.h"

#include "support/FakeClock.h"
#include "support/FakeCommandRunner.h"
#include "support/FakeProcTree.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>

#include <utime.h>

using Known = SessionTerminalResolver::KnownSession;
using ::testing::Contains;

namespace {

// Looks for a fragment and not a whole line, so a case can name the reason it expects without
// spelling out the ids and ages around it. An empty list gives false.
bool anyLineContains(const QStringList& lines, const QString& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(text); });
}

// The groups of these ids matter to the file tests: 7d8e, the second group of codexId, serves as
// its short form, and 5f0c1a2b, the first group of claudeId, is shared with a second transcript.
const QString claudeId = QStringLiteral("5f0c1a2b-1111-2222-3333-444455556666");
const QString codexId = QStringLiteral("019a1b2c-7d8e-7f00-8a9b-0c1d2e3f4a5b");

// The members are public because the arrange functions of TreeCase are plain lambdas outside the
// class, and they fill the fixture through a reference.
class ResolverTest : public TempHomeTest {
public:
    ResolverTest() { QDir().mkpath(project()); }

    // The suffix is appended as it is, with no separator, so the caller picks the relation: "/sub"
    // gives a child folder, "-v2" gives the sibling src/app-v2, and "/../other" leads out to
    // src/other.
    QString project(const QString& sub = {}) const { return tempHome.path(QStringLiteral("src/app") + sub); }
    void claude(pid_t pid, int pts, const QString& cwd, QStringList args = {QStringLiteral("claude")})
    {
        tree.add(FakeProcess(pid, QStringLiteral("claude")).tty(pts).cwd(cwd).args(std::move(args)));
    }
    void codex(pid_t pid, int pts, const QString& cwd)
    {
        tree.add(FakeProcess(pid, QStringLiteral("codex")).tty(pts).cwd(cwd).args({QStringLiteral("codex")}));
    }
    // Adds a row and starts no process, so a case can have either one without the other. With no
    // valid time the row carries no update time at all; the state may also be one of rest, such as
    // "idle" or "completed".
    void live(const QString& id, const QString& agent, const QString& path, const QString& state = QStringLiteral("active"),
              const QDateTime& updated = {})
    {
        rows << Known{id, agent, path, state, std::nullopt,
                      updated.isValid() ? std::optional(updated.toString(Qt::ISODateWithMs)) : std::nullopt, std::nullopt};
    }
    void hookLog(const QByteArray& content) { writeHome(QStringLiteral("permhook.log"), content); }
    QString writeHome(const QString& relative, const QByteArray& content) { return tempHome.write(relative, content); }

    // Builds a new resolver on each call, so nothing kept inside one resolver carries over to the
    // next call of a test. The callbacks capture the fixture and read its members when they are
    // called, which means the resolver must not outlive the test.
    SessionTerminalResolver resolver()
    {
        SessionTerminalResolver::Dependencies deps;
        deps.processes = tree.table();
        // Discovery gets the same process table and clock as the resolver itself, so both judge
        // one set of processes at one time.
        deps.discovery = std::make_shared<SessionTTYDiscovery>(SessionTTYDiscovery::Dependencies{deps.processes, commands, clock});
        deps.clock = clock;
        deps.knownSessions = [this] { return rows; };
        // Only claudeId can have a terminal opened by the app; any other id gets none, even while
        // opened is set.
        deps.openedClaudeTerminal = [this](const QString& id) {
            return id == claudeId ? opened : std::nullopt;
        };
        deps.claudeTerminalUsed = [this](const QString& id) { usedTerminals << id; };
        // The arguments are ignored: whatever session is asked about, the recorded terminal is the
        // same. It is then up to the resolver to check that this terminal fits the session.
        deps.recordedTTY = [this](const QString&, const std::optional<QString>&, const std::optional<QString>&) { return recorded; };
        deps.log = [this](const QString& line) { lines << line; };
        deps.hookLogPath = tempHome.path(QStringLiteral("permhook.log"));
        return SessionTerminalResolver(std::move(deps));
    }

    FakeProcTree tree;
    std::shared_ptr<FakeCommandRunner> commands = std::make_shared<FakeCommandRunner>();
    // Starts at the real current time but is read through now(), so row ages are computed from the
    // same clock the resolver uses, and exact limits such as 7200 seconds can be tested without
    // drift.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    QList<Known> rows;
    std::optional<SessionTerminalResolver::OpenedClaudeTerminal> opened;
    QStringList usedTerminals;
    std::optional<QString> recorded;
    QStringList lines;
};

// ── The whole resolution over process trees ───────────────────────────────────────────────────

struct TreeCase {
    const char* name;
    std::function<void(ResolverTest&)> arrange;
    QString sessionId;
    QString agent;
    std::optional<QString> tty;
    QString logged;
};

class SessionTTYResolution : public ResolverTest, public ::testing::WithParamInterface<TreeCase> {};

INSTANTIATE_TEST_SUITE_P(
    FakeTrees, SessionTTYResolution,
    ::testing::Values(
        TreeCase{"tmuxPaneNamingTheSession",
                 [](ResolverTest& t) {
                     // Two claude processes share the folder, so the folder alone cannot decide.
                     // Process 300 has the session id among its arguments, and that direct match
                     // gives /dev/pts/3.
                     t.live(claudeId, QStringLiteral("claude"), t.project());
                     t.claude(300, 3, t.project(), {QStringLiteral("claude"), QStringLiteral("--resume"), claudeId});
                     t.claude(301, 4, t.project());
                 },
                 claudeId, QStringLiteral("claude"), QStringLiteral("/dev/pts/3"), QStringLiteral("resolved tty direct")},
        TreeCase{"bareTTYFromTheHookLog",
                 [](ResolverTest& t) {
                     // No row exists for the session, so the log entry has to supply the terminal.
                     // Its bare pts/5 comes back as /dev/pts/5, and the agent "Codex" matches the
                     // process codex despite the capital.
                     t.codex(310, 5, t.project());
                     t.hookLog("[codex] sid=" + codexId.toUtf8() + " tty=pts/5 pane=none\n");
                 },
                 codexId, QStringLiteral("Codex"), QStringLiteral("/dev/pts/5"), QStringLiteral("resolved tty from hook log")},
        TreeCase{"recordedIdeTerminalConfirmedByItsFolder",
                 [](ResolverTest& t) {
                     // The codex on terminal 7 works in the session's own folder, which confirms
                     // the recorded value. The value is returned in the form it was recorded in,
                     // without /dev/ in front.
                     t.codex(320, 7, t.project());
                     t.recorded = QStringLiteral("pts/7");
                 },
                 codexId, QStringLiteral("codex"), QStringLiteral("pts/7"), QStringLiteral("resolved tty from validated remote cache")},
        TreeCase{"recordedTerminalOfAnotherAgentRejected",
                 [](ResolverTest& t) {
                     // The folder src/app/../other is really src/other. The terminal does run
                     // codex, but in another folder, so the recorded value is rejected, although
                     // its text starts with the project path.
                     t.codex(330, 7, t.project(QStringLiteral("/../other")));
                     t.recorded = QStringLiteral("/dev/pts/7");
                 },
                 codexId, QStringLiteral("codex"), std::nullopt, QStringLiteral("validated remote cache rejected")},
        TreeCase{"twoAgentsInOneFolder",
                 [](ResolverTest& t) {
                     // Neither process names the session in its arguments, so pts/3 and pts/4 are
                     // equally likely. The resolver must give nothing here, not the first match.
                     t.live(claudeId, QStringLiteral("claude"), t.project());
                     t.claude(340, 3, t.project());
                     t.claude(341, 4, t.project());
                 },
                 claudeId, QStringLiteral("claude"), std::nullopt, QStringLiteral("tty project resolution sid=")},
        TreeCase{"anotherLiveSessionInTheFolder",
                 [](ResolverTest& t) {
                     // Here there is one process but two active rows in the folder. The process
                     // could belong to either session, so the fallback is refused and the log
                     // names the rival.
                     t.live(claudeId, QStringLiteral("claude"), t.project());
                     t.live(QStringLiteral("other-session"), QStringLiteral("claude"), t.project());
                     t.claude(350, 3, t.project());
                 },
                 claudeId, QStringLiteral("claude"), std::nullopt, QStringLiteral("otherLiveSessions=other-session")},
        TreeCase{"aSessionThatFinishedATurnThereSharesTheFolder",
                 [](ResolverTest& t) {
                     // The second session completed its turn only 60 seconds ago. A session that
                     // has just come to rest can still own the terminal, so it counts as a rival
                     // much like an active one.
                     t.live(claudeId, QStringLiteral("claude"), t.project());
                     t.live(QStringLiteral("resting-session"), QStringLiteral("claude"), t.project(), QStringLiteral("completed"),
                            t.clock->now().addSecs(-60));
                     t.claude(355, 3, t.project());
                 },
                 claudeId, QStringLiteral("claude"), std::nullopt, QStringLiteral("otherLiveSessions=resting-session")},
        TreeCase{"theOneClaudeOfTheFolderIsNoProofWithoutARow",
                 [](ResolverTest& t) {
                     // The session has no row here. A claude does run in the folder, but the
                     // agents listing ties pid 356 to the session "another", so being the only one
                     // there proves nothing.
                     const QString tool = t.writeHome(QStringLiteral(".local/bin/claude"), "#!/bin/sh\n");
                     QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                     t.claude(356, 9, t.project());
                     t.commands->answer(FakeCommandRunner::program(QStringLiteral("claude"), QStringLiteral("agents")),
                                        FakeCommandRunner::exited(0, R"([{"kind":"interactive","pid":356,"sessionId":"another","cwd":")"
                                                                         + t.project().toUtf8() + "\"}]"));
                 },
                 claudeId, QStringLiteral("claude"), std::nullopt, QStringLiteral("reason=noCachedTarget")},
        TreeCase{"folderNamesMatchOnWholeComponents",
                 [](ResolverTest& t) {
                     // The path src/app is a text prefix of src/app-v2, but they are different
                     // folders. Comparing plain prefixes would wrongly answer with /dev/pts/3.
                     t.live(claudeId, QStringLiteral("claude"), t.project());
                     QDir().mkpath(t.project(QStringLiteral("-v2")));
                     t.claude(360, 3, t.project(QStringLiteral("-v2")));
                 },
                 claudeId, QStringLiteral("claude"), std::nullopt, QStringLiteral("tty project resolution sid=")},
        TreeCase{"desktopHostedClaudeSessionSkipped",
                 [](ResolverTest& t) {
                     // The entrypoint is written with spaces and capitals, and must be recognised
                     // all the same. The row and the process in the folder would otherwise suit
                     // the fallback, so the transcript alone makes the difference.
                     t.writeHome(QStringLiteral(".claude/projects/-p/") + claudeId + QStringLiteral(".jsonl"),
                                      "{\"entrypoint\":\" Claude-Desktop \",\"cwd\":\"/p\"}\n");
                     t.live(claudeId, QStringLiteral("claude"), t.project());
                     t.claude(370, 3, t.project());
                 },
                 claudeId, QString(), std::nullopt, QStringLiteral("reason=claudeNativeAppOrIDE")}),
    [](const auto& info) { return std::string(info.param.name); });

// The arrangement has to run before the resolver is built, as the process table and the hook log
// come from it. An empty agent in the table stands for an unknown one and is passed as no value.
TEST_P(SessionTTYResolution, FindsOnlyTheSessionsOwnTerminal)
{
    GetParam().arrange(*this);
    const std::optional<QString> agent = GetParam().agent.isEmpty() ? std::nullopt : std::optional(GetParam().agent);
    EXPECT_EQ(resolver().resolveSessionTTY(GetParam().sessionId, project(), agent), GetParam().tty);
    // On failure all collected lines are printed, which shows the reason the resolver gave
    // instead.
    EXPECT_TRUE(anyLineContains(lines, GetParam().logged)) << lines.join(u'\n').toStdString();
}

// Covers when a terminal opened by the app may answer for a session: the agent must be claude, the
// folder asked about must be the terminal's own or lie inside it, and claude must still run there
// interactively. Each answer also reports the terminal as used.
TEST_F(ResolverTest, AppOpenedClaudeTerminalAnswersFirstWhileItRunsClaudeNearby)
{
    claude(400, 8, project());
    opened = SessionTerminalResolver::OpenedClaudeTerminal{QStringLiteral("/dev/pts/8"), project(), clock->now()};
    // The terminal was opened in src/app and the question is about src/app/sub, a folder below it,
    // which is near enough. The sibling src/app-v2 further down is not.
    EXPECT_EQ(resolver().claudeInteractiveTerminalTTY(claudeId, project(QStringLiteral("/sub")), QStringLiteral("claude")),
              QStringLiteral("/dev/pts/8"));
    EXPECT_EQ(usedTerminals, QStringList{claudeId}) << "an answer keeps the terminal remembered longer";
    EXPECT_EQ(resolver().claudeInteractiveTerminalTTY(claudeId, project(QStringLiteral("-v2")), QStringLiteral("claude")), std::nullopt);
    EXPECT_EQ(resolver().claudeInteractiveTerminalTTY(claudeId, project(), QStringLiteral("codex")), std::nullopt);

    tree.remove(400);
    // Terminal 8 is still occupied and claude is still in the arguments, but as the server command
    // "claude mcp serve" run by node. That is no interactive session, so the terminal must not be
    // offered.
    tree.add(FakeProcess(401, QStringLiteral("node")).tty(8).args({QStringLiteral("claude"), QStringLiteral("mcp"), QStringLiteral("serve")}));
    EXPECT_EQ(resolver().claudeInteractiveTerminalTTY(claudeId, project(), QStringLiteral("claude")), std::nullopt);
    // The list still has its single entry from the first call, so the three refused calls in
    // between have not renewed the terminal.
    EXPECT_EQ(usedTerminals, QStringList{claudeId}) << "no answer, no renewal";
}

// ── The permission hooks' log ─────────────────────────────────────────────────────────────────

TEST_F(ResolverTest, HookLogGivesTheNewestTerminalThatStillRunsTheAgentThere)
{
    codex(500, 5, project());
    codex(501, 6, tempHome.path(QStringLiteral("elsewhere")));
    hookLog("sid=" + codexId.toUtf8() + " tty=/dev/pts/5\n"
            "sid=" + codexId.toUtf8() + " tty=/dev/pts/6 pane=p1\n"
            "sid=" + codexId.toUtf8() + " tty=none pane=none\n"
            "sid=other tty=/dev/pts/6\n");
    EXPECT_EQ(resolver().ttyFromPermissionHookLog(codexId, project(), QStringLiteral("codex")), QStringLiteral("/dev/pts/5"));
    // An empty session id must end the search at once, or it could match entries of any session.
    EXPECT_EQ(resolver().ttyFromPermissionHookLog(QString(), project(), QStringLiteral("codex")), std::nullopt);
}

TEST_F(ResolverTest, HookLogIsReadOnlyFromItsTail)
{
    codex(510, 5, project());
    // The filler is 10 bytes longer than the tail that is read, and its newline adds one more, so
    // the only useful entry lies just before the tail. Its terminal would be valid, which shows
    // that the entry was never seen.
    QByteArray content = "sid=" + codexId.toUtf8() + " tty=/dev/pts/5\n";
    content += QByteArray(SessionTerminalResolver::hookLogTailBytes + 10, 'x') + '\n';
    hookLog(content);
    EXPECT_EQ(resolver().ttyFromPermissionHookLog(codexId, project(), QStringLiteral("codex")), std::nullopt);
    // A value ends at a tab as well as at a space, and hookLogValue returns it as written, with no
    // /dev/ added.
    EXPECT_EQ(SessionTerminalResolver::hookLogValue(QStringLiteral("a tty=ttys005\tb"), QStringLiteral("tty=")), QStringLiteral("ttys005"));
}

// ── Working-directory fallback policy ─────────────────────────────────────────────────────────

struct PolicyCase {
    const char* name;
    QString state;
    qint64 ageSeconds;
    std::optional<QString> agent;
    bool allowed;
    QString logged;
};

class CwdFallbackPolicy : public ResolverTest, public ::testing::WithParamInterface<PolicyCase> {};

// Without a row, codex may fall back on the folder and claude may not. For a claude at rest the
// limit is inclusive: an age of 7200 seconds passes and 7201 does not. An active session is never
// too old, as the age of 99999 shows, and its state is compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Table, CwdFallbackPolicy,
    ::testing::Values(PolicyCase{"noRowCodex", {}, 0, QStringLiteral("codex"), true, QStringLiteral("reason=codexNoCachedTarget")},
                      PolicyCase{"noRowClaude", {}, 0, QStringLiteral("claude"), false, QStringLiteral("reason=noCachedTarget")},
                      PolicyCase{"idleClaudeAtTheLimit", QStringLiteral("idle"), 7200, QStringLiteral("claude"), true,
                                 QStringLiteral("reason=recentClaudeIdle state=idle age=7200")},
                      PolicyCase{"idleClaudePastIt", QStringLiteral("idle"), 7201, QStringLiteral("claude"), false,
                                 QStringLiteral("reason=staleClaudeIdle")},
                      PolicyCase{"idleCodexRecent", QStringLiteral("completed"), 10, QStringLiteral("Codex"), true,
                                 QStringLiteral("reason=recentCodexIdle")},
                      PolicyCase{"idleOtherAgent", QStringLiteral("idle"), 10, QStringLiteral("gemini"), false,
                                 QStringLiteral("reason=targetNotLive state=idle")},
                      PolicyCase{"liveClaude", QStringLiteral("Active"), 99999, QStringLiteral("claude"), true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(CwdFallbackPolicy, DecidesAndSaysWhy)
{
    if (!GetParam().state.isEmpty())
        live(claudeId, GetParam().agent.value_or(QString()), project(), GetParam().state, clock->now().addSecs(-GetParam().ageSeconds));
    // The folder is asked about with a slash at its end while the row has none, so the two must be
    // normalised before they are compared.
    EXPECT_EQ(resolver().isCwdFallbackAllowed(claudeId, project(QStringLiteral("/")), GetParam().agent), GetParam().allowed);
    // An empty fragment demands complete silence: the plain case of a live session must log
    // nothing.
    if (GetParam().logged.isEmpty()) {
        EXPECT_TRUE(lines.isEmpty());
    } else {
        EXPECT_TRUE(anyLineContains(lines, GetParam().logged)) << lines.join(u'\n').toStdString();
    }
}

// Tests the same limit from the rival's side. One second past idleFallbackSeconds the resting
// session no longer blocks; a second one exactly at the limit does. Rows add up, so the last call
// sees all three.
TEST_F(ResolverTest, ASessionLongAtRestNoLongerSharesTheFolder)
{
    live(claudeId, QStringLiteral("claude"), project());
    live(QStringLiteral("old"), QStringLiteral("claude"), project(), QStringLiteral("idle"),
         clock->now().addSecs(-SessionTerminalResolver::idleFallbackSeconds - 1));
    EXPECT_TRUE(resolver().isCwdFallbackAllowed(claudeId, project(), QStringLiteral("claude")));
    live(QStringLiteral("recent"), QStringLiteral("claude"), project(), QStringLiteral("idle"),
         clock->now().addSecs(-SessionTerminalResolver::idleFallbackSeconds));
    EXPECT_FALSE(resolver().isCwdFallbackAllowed(claudeId, project(), QStringLiteral("claude")));
}

// With no agent given, sessions of any agent count as rivals, but only in the very same folder.
// The one in /sub does not block; the one whose path merely ends in a slash does. A blank folder
// is always refused.
TEST_F(ResolverTest, AnyLiveSessionInTheSameFolderBlocksWhenTheAgentIsUnknown)
{
    live(claudeId, QStringLiteral("claude"), project());
    live(QStringLiteral("g1"), QStringLiteral("gemini"), project(QStringLiteral("/sub")));
    EXPECT_TRUE(resolver().isCwdFallbackAllowed(claudeId, project(), std::nullopt));
    live(QStringLiteral("g2"), QStringLiteral("gemini"), project() + u'/');
    EXPECT_FALSE(resolver().isCwdFallbackAllowed(claudeId, project(), std::nullopt));
    EXPECT_FALSE(resolver().isCwdFallbackAllowed(claudeId, QStringLiteral(" "), std::nullopt));
}

// ── Session files ─────────────────────────────────────────────────────────────────────────────

class SessionFilesTest : public TempHomeTest {
protected:
    // Writes a rollout whose first line holds the id, the folder and the originator, then sets its
    // modification time back by ageSeconds. The day goes into both the folder and the file name,
    // as %1 occurs twice in the pattern.
    QString rollout(const QString& day, const QString& id, const QString& cwd, qint64 ageSeconds)
    {
        const QString path = tempHome.write(QStringLiteral(".codex/sessions/2026/03/%1/rollout-2026-03-%1T03-04-05-%2.jsonl").arg(day, id),
                                            "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id.toUtf8() + "\",\"cwd\":\""
                                                + cwd.toUtf8() + "\",\"originator\":\"codex_vscode\"}}\n");
        // Uses the real clock and not the fake one, because the age is stored on a real file.
        const time_t when = ::time(nullptr) - ageSeconds;
        const utimbuf times{when, when};
        ::utime(QFile::encodeName(path).constData(), &times);
        return path;
    }
    QStringList lines;
    SessionFiles::LogLine log = [this](const QString& line) { lines << line; };
};

// A short form may match several files as long as they all belong to one session; the newest then
// supplies the path and the folder. If it matches two sessions, or is too short, nothing is
// resolved.
TEST_F(SessionFilesTest, CodexIdsResolveByFullOrShortFormToTheNewestRolloutOfOneSession)
{
    rollout(QStringLiteral("01"), codexId, QStringLiteral("/old"), 500);
    const QString newest = rollout(QStringLiteral("02"), codexId, QStringLiteral("/new"), 10);
    // Both rollouts carry codexId, so 7d8e is not ambiguous. The second is 10 seconds old against
    // 500 and wins, which brings the folder /new.
    EXPECT_EQ(SessionFiles::resolveCodexSession(QStringLiteral("7d8e"), log),
              (SessionFiles::CodexSessionResolution{codexId, newest, QStringLiteral("/new")}));
    EXPECT_TRUE(SessionFiles::isCodexVSCodeNativeSession(codexId, QStringLiteral("Codex"), log));
    EXPECT_FALSE(SessionFiles::isCodexVSCodeNativeSession(codexId, QStringLiteral("claude"), log));

    // This other session has 7d8e in the same group. From here on the short form points to two
    // sessions, so it must not resolve, even though one rollout is clearly the newest.
    rollout(QStringLiteral("03"), QStringLiteral("019a0000-7d8e-7000-8000-000000000000"), QStringLiteral("/x"), 5);
    EXPECT_EQ(SessionFiles::resolveCodexSession(QStringLiteral("7d8e"), log).rolloutPath, std::nullopt);
    EXPECT_EQ(SessionFiles::resolveCodexSession(QStringLiteral("7d8"), log).rolloutPath, std::nullopt);
    EXPECT_THAT(lines, Contains(QStringLiteral("could not resolve codex session 7d8e, using as-is")));
}

// When a prefix cannot be resolved it is handed back unchanged, so callers get an id string in
// every case here. 5f0c1a2b fits two transcripts in different folders, while 7777 fits only one
// but is too short to be accepted.
TEST_F(SessionFilesTest, ClaudePrefixesMustBeLongAndUnique)
{
    tempHome.write(QStringLiteral(".claude/projects/-a/") + claudeId + QStringLiteral(".jsonl"), "{}\n");
    tempHome.write(QStringLiteral(".claude/projects/-b/5f0c1a2b-9999-0000-0000-000000000000.jsonl"), "{}\n");
    tempHome.write(QStringLiteral(".claude/projects/-b/77777777-0000-0000-0000-000000000000.jsonl"), "{}\n");
    EXPECT_EQ(SessionFiles::resolveClaudeSessionId(QStringLiteral("5f0c1a2b-1111"), log), claudeId);
    EXPECT_EQ(SessionFiles::resolveClaudeSessionId(QStringLiteral("5f0c1a2b"), log), QStringLiteral("5f0c1a2b"));
    EXPECT_EQ(SessionFiles::resolveClaudeSessionId(QStringLiteral("7777"), log), QStringLiteral("7777"));
    EXPECT_EQ(SessionFiles::resolveClaudeSessionId(QString(), log), QString());
}

// The newest folder, /gone/away, does not exist, so the search must go back to the one before it.
TEST_F(SessionFilesTest, TranscriptCwdIsTheLastThatStillExistsEvenInACutTail)
{
    QDir().mkpath(tempHome.path(QStringLiteral("kept")));
    QByteArray content = "{\"cwd\":\"" + tempHome.path(QStringLiteral("kept")).toUtf8() + "\"}\n";
    content += "{\"cwd\":\"/gone/away\"}\n";
    // Puts over 300,000 bytes that are no JSON in front of the entries, ending in a two-byte UTF-8
    // character. A reader that takes only the tail may start in the middle of this line, and must
    // skip it and not give up.
    content.prepend(QByteArray(300000, 'a') + "\xc3\xa9" + '\n');
    const QString path = tempHome.write(QStringLiteral("t.jsonl"), content);
    EXPECT_EQ(SessionFiles::lastExistingCwdInTranscript(path), tempHome.path(QStringLiteral("kept")));
}

// The last argument asks for the folder to exist: the missing folder is refused with true. A path
// inside .claude/projects holds transcripts and is no project folder for Claude, whatever the
// capitals in the agent's name, while codex may keep it.
TEST(SessionFilesPaths, ProjectPathsAreCleanedAndTranscriptFoldersRefusedForClaude)
{
    EXPECT_EQ(SessionFiles::sanitizedSessionProjectPath(QStringLiteral(" /p/app/ "), QStringLiteral("codex"), false), QStringLiteral("/p/app"));
    EXPECT_EQ(SessionFiles::sanitizedSessionProjectPath(QStringLiteral("/h/.claude/projects/x"), QStringLiteral("Claude"), false), std::nullopt);
    EXPECT_EQ(SessionFiles::sanitizedSessionProjectPath(QStringLiteral("/h/.claude/projects/x"), QStringLiteral("codex"), false),
              QStringLiteral("/h/.claude/projects/x"));
    EXPECT_EQ(SessionFiles::sanitizedSessionProjectPath(QStringLiteral("/surely/missing"), std::nullopt, true), std::nullopt);
    // Lowers the case and drops spaces, hyphens and underscores, so that different spellings of
    // one originator compare equal.
    EXPECT_EQ(SessionFiles::normalizedOriginator(QStringLiteral(" Codex VS-Code_ ")), QStringLiteral("codexvscode"));
}

}  // namespace
