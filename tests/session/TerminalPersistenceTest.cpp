// Bindings kept across restarts: their stored form, the probe that tells whether a terminal
// still runs its agent, and the sessions that have no terminal worth keeping.

#include "LifecycleFixture.h"

#include "platform/Defaults.h"
#include "session/StoredTerminalBindings.h"
#include "session/TerminalBindings.h"
#include "session/TerminalLiveness.h"
#include "session/TranscriptNames.h"
#include "support/FakeClock.h"
#include "support/FakeProcTree.h"

#include <QThreadPool>

namespace {

// The tests read the saved list back from the defaults under this key, so it has to equal the key
// the store writes to. With a different key the reads would find no data.
const QString kTerminalStoreKey = QStringLiteral("Vestibrook.TerminalSessions.v1");

QJsonObject ttyAndCwdPayload(const QString& tty)
{
    return {{QStringLiteral("terminal_tty"), tty}, {QStringLiteral("cwd"), QStringLiteral("/work/proj")}};
}

TEST(TerminalBindingsStore, KeepsTheStoredFormAcrossVersions)
{
    // Stored times count seconds from 978307200000 ms after the Unix epoch, which is the start of
    // 2001 in UTC. The extra 1500 ms therefore has to appear as 1.5 in the encoded list.
    const QDateTime seen = QDateTime::fromMSecsSinceEpoch(978307200000 + 1500, Qt::UTC);
    const QByteArray data = StoredTerminalBindings::encode(
        {{.sessionId = "s", .tty = "/dev/pts/3", .processGroup = 77, .agentType = AgentType::codex, .lastSeen = seen}});
    // The comparison is byte for byte: compact JSON, keys in alphabetical order, the agent written
    // as "Codex", and no key at all for the unset cwd. A change to any of these would alter what
    // already saved lists look like.
    EXPECT_EQ(data, R"([{"agentType":"Codex","lastSeen":1.5,"processGroup":77,"sessionId":"s","tty":"/dev/pts/3"}])");
    const auto back = StoredTerminalBindings::decode(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value(0).lastSeen, seen);
    EXPECT_EQ(back->value(0).processGroup, 77);
    EXPECT_FALSE(back->value(0).cwd);
}

TEST(TerminalBindingsStore, ADamagedListIsDroppedWhole)
{
    struct Case {
        const char* json;
        int entries;  // -1: refused
    };
    // One bad entry refuses the whole list: the second case has a good first entry, but the
    // missing lastSeen of the other costs both. Wrong types are refused too, such as a lastSeen of
    // "1" in quotes or a processGroup of 1.5. A null in an optional field counts as absent, so
    // that entry is kept.
    const Case cases[] = {
        {R"([])", 0},
        {R"([{"sessionId":"a","tty":"t","lastSeen":1},{"sessionId":"b","tty":"t"}])", -1},
        {R"([{"sessionId":"a","tty":"t","lastSeen":"1"}])", -1},
        {R"([{"sessionId":"a","tty":"t","lastSeen":1,"cwd":4}])", -1},
        {R"([{"sessionId":"a","tty":"t","lastSeen":1,"processGroup":1.5}])", -1},
        {R"([{"sessionId":"a","tty":"t","lastSeen":1,"cwd":null,"agentType":null}])", 1},
        {R"({"sessionId":"a"})", -1},
        {"not json", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = StoredTerminalBindings::decode(c.json);
        // A refused list becomes -1, which keeps it apart from a valid empty list, whose size is
        // 0.
        EXPECT_EQ(decoded ? int(decoded->size()) : -1, c.entries);
    }
    // Agent names are matched with their case. "codex" is not the stored "Codex", so the entry
    // survives but comes back without an agent type, unlike a field of the wrong type, which
    // refuses the list.
    const auto lowerCase = StoredTerminalBindings::decode(R"([{"sessionId":"a","tty":"t","lastSeen":1,"agentType":"codex"}])");
    ASSERT_TRUE(lowerCase);
    EXPECT_FALSE(lowerCase->value(0).agentType);
}

TEST(TerminalBindingsStore, OnlyCurrentUsableBindingsComeBackAndTheLaterOneWins)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Bindings expire at 43200 s, twelve hours: "old" is exactly that age and is already dropped.
    // " NONE " counts as no terminal despite its spaces and capitals, while a lastSeen 60 s ahead
    // of now is accepted. Both "a" entries are young enough, so the second one replaces the first.
    const auto current = StoredTerminalBindings::currentById(
        {{.sessionId = "a", .tty = "/dev/pts/1", .lastSeen = now.addSecs(-43199)},
         {.sessionId = "a", .tty = "/dev/pts/2", .lastSeen = now},
         {.sessionId = "old", .tty = "/dev/pts/3", .lastSeen = now.addSecs(-43200)},
         {.sessionId = "none", .tty = " NONE ", .lastSeen = now},
         {.sessionId = "future", .tty = "/dev/pts/4", .lastSeen = now.addSecs(60)}},
        now);
    EXPECT_EQ(current.value("a").tty, "/dev/pts/2");
    EXPECT_EQ(QSet<QString>(current.keyBegin(), current.keyEnd()), (QSet<QString>{"a", "future"}));
}

class StoredTerminalBindingsTest : public TempHomeTest {
protected:
    // Missing or refused data gives an empty list here, so an empty result can mean either that
    // nothing was written yet or that an empty list was stored.
    [[nodiscard]] static QStringList storedIds()
    {
        QStringList ids;
        for (const TerminalSessionInfo& info :
             StoredTerminalBindings::decode(Defaults::standard()->data(kTerminalStoreKey)).value_or(QList<TerminalSessionInfo>{}))
            ids << info.sessionId;
        return ids;
    }
};

// Hook events come in bursts: the list is written once, a second after the burst's first
// change, with the bindings as they stand then.
TEST_F(StoredTerminalBindingsTest, ABurstOfChangesIsWrittenOnceAsItStandsASecondLater)
{
    using namespace std::chrono_literals;
    const auto clock = std::make_shared<FakeClock>();
    QList<TerminalSessionInfo> bindings{{.sessionId = "a", .tty = "/dev/pts/1", .lastSeen = clock->now()}};
    int reads = 0;
    // The callback captures the list by reference and is asked for it at write time. That is how
    // binding "b", added after the first request, still gets into the single write.
    StoredTerminalBindings stored(clock, [&](const QDateTime& now) {
        ++reads;
        EXPECT_EQ(now, clock->now());
        return bindings;
    });
    stored.scheduleWrite();
    clock->advance(600ms);
    bindings.append({.sessionId = "b", .tty = "/dev/pts/2", .lastSeen = clock->now()});
    // A second request during the wait must not restart the second: it was started at 0 ms, and
    // this call comes at 600 ms.
    stored.scheduleWrite();
    EXPECT_TRUE(storedIds().isEmpty());

    // 600 ms and 400 ms make one second since the first change but only 400 ms since the latest. A
    // wait that restarted with each change would still be pending here.
    clock->advance(400ms);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(storedIds(), (QStringList{"a", "b"}));
    clock->advance(5s);
    EXPECT_EQ(reads, 1) << "no change, no write";
}

class TerminalLivenessTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // The processes are chosen to differ in one respect each: Claude works below the project
        // folder, the node process on the same terminal is a Codex MCP server, the real Codex has
        // group 600, and /work/project2 merely begins with the same letters as /work/proj.
        tree.add(FakeProcess(100, "claude").tty(3).group(100).cwd("/work/proj/src").args({"claude", "--resume"}));
        tree.add(FakeProcess(101, "node").tty(3).group(101).cwd("/work/proj").args({"node", "/opt/codex", "mcp", "serve"}));
        tree.add(FakeProcess(200, "node").tty(4).group(600).cwd("/work/proj").args({"node", "/usr/lib/@openai/codex/bin"}));
        tree.add(FakeProcess(300, "opencode").tty(5).group(300).cwd("/work/project2").args({"/usr/bin/opencode"}));
        tree.add(FakeProcess(400, "bash").tty(6).group(400).cwd("/work/proj").args({"bash"}));
    }
    FakeProcTree tree;
};

TEST_F(TerminalLivenessTest, AgentOnTheTerminalInTheSessionsFolderAndGroup)
{
    struct Case {
        const char* name;
        TerminalSessionInfo info;
        bool alive;
    };
    const std::optional<QString> proj = QStringLiteral("/work/proj");
    // Terminal, folder, group and agent markers must all agree, and a field left unset puts no
    // condition on the process. A stored group of 500 against the running 600 means dead, unless
    // the binding names a pane, where the group is disregarded. Gemini has no markers of its own,
    // so it accepts the opencode process on pts/5.
    const Case cases[] = {
        {"claude below the folder", {.tty = "/dev/pts/3", .cwd = proj, .agentType = AgentType::claude}, true},
        {"same without /dev/", {.tty = "pts/3", .cwd = proj, .agentType = AgentType::claude}, true},
        {"tty of /dev/ alone", {.tty = "/dev/", .agentType = AgentType::claude}, false},
        {"its group", {.tty = "pts/3", .processGroup = 100, .cwd = proj, .agentType = AgentType::claude}, true},
        {"an mcp server is no session", {.tty = "pts/3", .cwd = proj, .agentType = AgentType::codex}, false},
        {"another group", {.tty = "pts/4", .processGroup = 500, .cwd = proj, .agentType = AgentType::codex}, false},
        {"another group in a pane",
         {.tty = "pts/4", .processGroup = 500, .cwd = proj, .agentType = AgentType::codex, .supersetPaneId = "p"}, true},
        {"sibling folder is not below", {.tty = "pts/5", .cwd = proj, .agentType = AgentType::opencode}, false},
        {"no folder accepts any", {.tty = "pts/5", .agentType = AgentType::opencode}, true},
        {"gemini takes every marker", {.tty = "pts/5", .agentType = AgentType::gemini}, true},
        {"claude markers only", {.tty = "pts/5", .agentType = AgentType::claude}, false},
        {"a shell is no agent", {.tty = "pts/6", .cwd = proj}, false},
        {"an empty terminal", {.tty = "pts/9"}, false},
    };
    const auto table = tree.table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TerminalLiveness::isTerminalProcessAlive(c.info, *table), c.alive);
    }
    // A process that is not in the table matches no folder, not even a parent of the others'
    // folders.
    EXPECT_FALSE(TerminalLiveness::processWorkingDirectoryMatches(*table, 999, QStringLiteral("/work")));
    // The folder is normalised before the comparison: "/work/./proj/" becomes /work/proj, and
    // process 100 works in its src subfolder.
    EXPECT_TRUE(TerminalLiveness::processWorkingDirectoryMatches(*table, 100, QStringLiteral("/work/./proj/")));
}

// Whether a session's agent has left its terminal: any live process of the agent there counts,
// wherever it works and whatever its group.
TEST_F(TerminalLivenessTest, AgentAnywhereOnItsTerminal)
{
    struct Case {
        const char* name;
        TerminalSessionInfo info;
        bool present;
    };
    const std::optional<QString> elsewhere = QStringLiteral("/work/elsewhere");
    // 100 clock ticks a second after boot.
    const QDateTime lastHook = QDateTime::fromSecsSinceEpoch(FakeProcTree::bootTime + 60, Qt::UTC);
    // The last hook came 60 s after boot. Process 700 started at 50 s and can be the agent that
    // sent it. Process 800 started at 90 s, so it is a newcomer on a terminal number used again.
    tree.add(FakeProcess(700, "claude").tty(7).args({"claude"}).started(50 * 100));
    tree.add(FakeProcess(800, "claude").tty(8).args({"claude"}).started(90 * 100));
    const Case cases[] = {
        {"claude in another folder and group",
         {.tty = "/dev/pts/3", .processGroup = 999, .cwd = elsewhere, .agentType = AgentType::claude}, true},
        {"codex in another group", {.tty = "pts/4", .processGroup = 500, .agentType = AgentType::codex}, true},
        {"an mcp server is no agent", {.tty = "pts/3", .agentType = AgentType::codex}, false},
        {"another agent", {.tty = "pts/5", .agentType = AgentType::claude}, false},
        {"a shell", {.tty = "pts/6", .agentType = AgentType::claude}, false},
        {"an empty terminal", {.tty = "pts/9", .agentType = AgentType::claude}, false},
        {"tty of /dev/ alone", {.tty = "/dev/", .agentType = AgentType::claude}, false},
        {"started before the last hook", {.tty = "pts/7", .agentType = AgentType::claude, .lastSeen = lastHook}, true},
        {"started after it, on the terminal number reused",
         {.tty = "pts/8", .agentType = AgentType::claude, .lastSeen = lastHook}, false},
    };
    const auto listing = tree.table()->snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TerminalLiveness::hasAgentOnTerminal(c.info, *listing), c.present);
    }
    EXPECT_TRUE(TerminalLiveness::isRecognisableAgent(AgentType::opencode));
    // A session of such an agent cannot be judged by looking for its process, which is why callers
    // can ask first. The liveness check instead lets Gemini match any agent's markers.
    EXPECT_FALSE(TerminalLiveness::isRecognisableAgent(AgentType::gemini)) << "it has no markers of its own";
    EXPECT_FALSE(TerminalLiveness::isRecognisableAgent(std::nullopt));
}

class TerminalHostTest : public LifecycleTest {
protected:
    QString transcript(const QString& name, const QByteArray& head)
    {
        return tempHome.write(name, head + "\n{\"type\":\"user\"}\n");
    }
    // Records one binding and tells whether it outlasts the check of where the session is hosted.
    // Keys in `extra` replace those of the base payload, and the binding is forgotten afterwards
    // so that the next call with the same id starts from nothing.
    bool keepsBinding(const QJsonObject& extra, std::optional<AgentType> agent, const QString& sid = "s")
    {
        QJsonObject payload = ttyAndCwdPayload("/dev/pts/2");
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), *it);
        model->terminalBindings().record(sid, payload, agent);
        // The transcript's word on the host is read off the main thread.
        QThreadPool::globalInstance()->waitForDone(5000);
        // Draining has to come after the wait for the thread pool. In the other order a slow read
        // could deliver its verdict after the snapshot and the binding would look kept.
        drain();
        const bool kept = model->terminalBindings().snapshot().contains(sid);
        model->terminalBindings().forget(sid);
        return kept;
    }
};

TEST_F(TerminalHostTest, EditorAndDesktopSessionsKeepNoTerminal)
{
    // The spaces and capitals are deliberate: the entrypoint must be recognised after trimming and
    // without regard to case. The file is named s.jsonl to match the default id of keepsBinding,
    // which lets the call with an empty payload find it.
    const QString vscode = transcript(".claude/projects/p/s.jsonl", R"({"entrypoint":"  Claude-VSCode "})");
    const QString cli = transcript(".claude/projects/p/t.jsonl", R"({"entrypoint":"cli"})");
    const QString desktopRollout = transcript(
        ".codex/sessions/rollout-x.jsonl", R"({"type":"session_meta","payload":{"id":"x","originator":"Codex_Desktop"}})");
    const auto path = [](const QString& p) { return QJsonObject{{"transcript_path", p}}; };
    EXPECT_FALSE(keepsBinding({}, AgentType::claude));  // found by its session id
    EXPECT_FALSE(keepsBinding(path(vscode), AgentType::claude));
    EXPECT_TRUE(keepsBinding(path(cli), AgentType::claude));
    // The same editor transcript does not count against a Gemini session, because its entrypoint
    // is only read for the agent it belongs to.
    EXPECT_TRUE(keepsBinding(path(vscode), AgentType::gemini));
    EXPECT_FALSE(keepsBinding(path(desktopRollout), std::nullopt));  // a Codex path decides without an agent
    // The leading space and the space between the words show that the originator is compared
    // loosely; the listed session below spells it with an underscore.
    EXPECT_FALSE(keepsBinding({{"originator", " codex vscode"}}, AgentType::codex));
    EXPECT_TRUE(keepsBinding({{"originator", "Vestibrook"}}, AgentType::codex));

    // Without a payload's word, the first listed session that matches the id decides.
    auto listed = sessionRecord("session-0123456789abcdef", clock->now());
    listed.agentType = AgentType::codex;
    listed.originator = "codex_vscode";
    auto other = sessionRecord("89abcdef", clock->now());
    other.agentType = AgentType::claude;
    model->sessionStore().setPublished({listed, other});
    EXPECT_FALSE(keepsBinding({}, AgentType::codex, "89abcdef"));
    model->sessionStore().setPublished({other, listed});
    EXPECT_TRUE(keepsBinding({}, AgentType::codex, "89abcdef"));
}

TEST_F(TerminalHostTest, SessionEndDropsTheStoredBindingToo)
{
    model->terminalBindings().record("gone", ttyAndCwdPayload("/dev/pts/8"), AgentType::claude);
    // One second lets the delayed write happen, so that there is a stored entry for the session's
    // end to remove.
    advance(1);
    ASSERT_EQ(StoredTerminalBindings::decode(Defaults::standard()->data(kTerminalStoreKey))->size(), 1);
    model->handleEvent("SessionEnd", {{"session_id", "gone"}, {"hook_event_name", "SessionEnd"}});
    advance(1);
    // Ending the session schedules a write of its own. The stored data must then be a valid empty
    // list, not the old entry left behind for the next start.
    EXPECT_TRUE(StoredTerminalBindings::decode(Defaults::standard()->data(kTerminalStoreKey))->isEmpty());
}

}  // namespace
