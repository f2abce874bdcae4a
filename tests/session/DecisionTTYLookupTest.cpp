// Which terminal a decision is typed into when no hook named one: found from the machine's
// processes alone, so a wrong pick types keys into another program.
#include "session/DecisionTTYLookup.h"

#include "support/FakeProcTree.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

// The session id "codex-1" does not occur in this path, so a process can be tied to the session
// only through the file, by holding it open or by naming its stem in the arguments.
const QString kCodexRollout =
    QStringLiteral("/home/dev/.codex/sessions/2026/12/20/rollout-2026-12-20T10-00-00-0197a1b2.jsonl");
const QString kClaudeTranscript = QStringLiteral("/home/dev/.claude/projects/-home-dev-project/5f1c2d3e-aaaa.jsonl");

// The Codex session and the first Claude session share a project, so a working directory alone
// does not tell them apart; the agent type has to match too. The third session gives a second
// project for agents that must not be picked.
QList<ConversationInfo> listedSessions()
{
    return {
        {.projectPath = "/home/dev/project", .sessionFile = kCodexRollout, .sessionId = "codex-1",
         .agentType = AgentType::codex},
        {.projectPath = "/home/dev/project", .sessionFile = kClaudeTranscript, .sessionId = "claude-1",
         .agentType = AgentType::claude},
        {.projectPath = "/home/dev/other", .sessionFile = "/home/dev/.claude/projects/-home-dev-other/9e9e.jsonl",
         .sessionId = "claude-2", .agentType = AgentType::claude},
    };
}

// The machine's processes as one case sees them, and the terminal expected from them. An empty tty
// means that no terminal may be offered, which is a required answer and not a skipped check.
struct LookupCase {
    const char* name;
    const char* sessionId;
    QList<FakeProcess> processes;
    std::optional<QString> tty;
};

class DecisionTTYLookupTest : public ::testing::TestWithParam<LookupCase> {};

}  // namespace

// The lookup sees just the fake processes and the fixed session list, so the result does not
// depend on what runs on the test machine.
TEST_P(DecisionTTYLookupTest, TheSessionsOwnAgentProcessGivesTheTerminal)
{
    const LookupCase& c = GetParam();
    FakeProcTree tree;
    for (const FakeProcess& process : c.processes)
        tree.add(process);
    const std::shared_ptr<ProcessTable> table = tree.table();
    EXPECT_EQ(findSessionTTYForDecision(QString::fromLatin1(c.sessionId), listedSessions(), *table), c.tty);
}

// The evidence is ranked, not taken in process order: 401 holds the rollout open and beats 400,
// which is added first and only names it. Likewise 410 names the transcript and beats 411,
// although 411 is the one working in the project. The directory counts only when neither applies,
// as for 421. Process 450 has a terminal, the right directory and the transcript's path, but vim
// is not an agent; 452 is one, but has no terminal to give.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTTYLookupTest,
    ::testing::Values(
        LookupCase{"the codex process holding the rollout open, before one that names the session",
                   "codex-1",
                   {FakeProcess(400, "node").args({"/usr/bin/codex", "resume", "rollout-2026-12-20T10-00-00-0197a1b2"})
                        .tty(4),
                    FakeProcess(401, "codex").exe("/usr/bin/codex").tty(5).open(kCodexRollout)},
                   "/dev/pts/5"},
        LookupCase{"an agent whose arguments name the transcript",
                   "claude-1",
                   {FakeProcess(410, "claude").args({"claude", "--resume", "5f1c2d3e-aaaa"}).tty(6)
                        .cwd("/home/dev/other"),
                    FakeProcess(411, "claude").args({"claude"}).tty(7).cwd("/home/dev/project")},
                   "/dev/pts/6"},
        LookupCase{"else an agent working in the session's project",
                   "claude-1",
                   {FakeProcess(420, "claude").args({"claude"}).tty(8).cwd("/home/dev/other"),
                    FakeProcess(421, "claude").args({"/opt/claude/bin/claude"}).tty(9).cwd("/home/dev/project")},
                   "/dev/pts/9"},
        LookupCase{"a session not listed is found by its id in the arguments",
                   "unlisted-7",
                   {FakeProcess(430, "gemini").args({"gemini", "--session", "unlisted-7"}).tty(10)},
                   "/dev/pts/10"},
        LookupCase{"a session not listed has no project to fall back on",
                   "unlisted-7",
                   {FakeProcess(440, "claude").args({"claude"}).tty(11).cwd("/home/dev/project")},
                   std::nullopt},
        LookupCase{"other programs naming the transcript, and an agent without a terminal, are passed over",
                   "claude-1",
                   {FakeProcess(450, "vim").args({"vim", kClaudeTranscript}).tty(12).cwd("/home/dev/project"),
                    FakeProcess(451, "grep").args({"grep", "/claude", "5f1c2d3e-aaaa"}).tty(13),
                    FakeProcess(452, "claude").args({"claude", "--resume", "5f1c2d3e-aaaa"})},
                   std::nullopt},
        LookupCase{"a rollout held open by a program that is not codex gives no terminal by itself",
                   "codex-1",
                   {FakeProcess(460, "tail").args({"tail", "-f", kCodexRollout}).tty(14).open(kCodexRollout)},
                   std::nullopt}),
    [](const auto& info) {
        // Characters that GoogleTest does not accept are dropped here, not replaced, so case names
        // must still differ once spaces and punctuation are gone.
        std::string name;
        for (const char c : std::string(info.param.name))
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
        return name;
    });
