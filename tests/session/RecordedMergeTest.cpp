#include "agents/JsonlWatcher.h"
#include "platform/TtyDevice.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDismissals.h"
#include "session/RefreshCoordinator.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeProcTree.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"
#include "support/FileOpenRecorder.h"
#include "support/IslandModelServices.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FolderChangeJournal.h"
#include "transcripts/RecentConversations.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

// Real agent runs through the whole refresh: the readers, the gathering and the merge, against
// what the run left on disk, at its end or at the moment an approval prompt was on screen.

namespace {

QDateTime at(int hour, int minute, int second, int day = 13)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second), Qt::UTC);
}

QByteArray firstLines(const QByteArray& content, int count)
{
    qsizetype end = 0;
    for (int line = 0; line < count; ++line)
        end = content.indexOf('\n', end) + 1;
    return content.left(end);
}

std::string text(const std::optional<QString>& value)
{
    return value ? value->toStdString() : std::string("<none>");
}

/// The published fields a user sees of one session.
struct Shown {
    SessionState state;
    const char* lastMsgType;
    const char* prompt;
    const char* reply;
    const char* tool;  ///< `lastToolUse`, "<none>" when absent
    const char* permissionTool;
    const char* permissionDescription;
    const char* permissionRequestId;
};

/// Builds a model over a fake clock, installs a recorded run under the fake home and runs the
/// refresh on it: the readers, the gathering and the merge, as one pass of the app does.
class RecordedMergeFixture : public TempHomeTest {
protected:
    void start(const QDateTime& now)
    {
        ConversationReader::resetCachesForTesting();
        clock = std::make_shared<FakeClock>(now);
        trust->trusted = true;
        model = std::make_unique<IslandViewModel>(trust, TtyDevice::system(), std::make_shared<FakeWorkspace>(), clock,
                                                  SessionSources::standard(clock), services.provider, services.player);
        model->codexChecks().set(&codexChecks);
    }
    void TearDown() override
    {
        model.reset();
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(std::chrono::milliseconds(5));
        ConversationReader::resetCachesForTesting();
    }

    /// Puts the run's transcripts where the agent writes them, as last written `quietSecs` before
    /// the clock; the session's own transcript keeps only its first `linesKept` lines when given.
    /// Returns the path of that transcript.
    QString install(const QString& folder, const QString& sessionId, std::optional<int> linesKept = std::nullopt,
                    int quietSecs = 40)
    {
        const QString root = agentRecording(folder);
        const QString day = clock->now().toLocalTime().date().toString(QStringLiteral("yyyy/MM/dd/"));
        QString sessionFile;
        QDirIterator files(root, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString source = files.next();
            const QString target = installedPath(source.mid(root.size() + 1), day);
            if (target.isEmpty())
                continue;
            QFile file(source);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << source.toStdString();
            QByteArray content = file.readAll();
            const bool own = QFileInfo(source).fileName().endsWith(sessionId + QStringLiteral(".jsonl"));
            if (own && linesKept)
                content = firstLines(content, *linesKept);
            const QString path = tempHome.write(target, content);
            QFile written(path);
            EXPECT_TRUE(written.open(QIODevice::ReadWrite) &&
                        written.setFileTime(clock->now().addSecs(-quietSecs), QFileDevice::FileModificationTime));
            if (own)
                sessionFile = path;
        }
        return sessionFile;
    }

    void refresh()
    {
        model->refreshCoordinator().applyResults(gatherRefreshSnapshot(
            ConversationReader::readRecentConversations(120, std::nullopt, 5, clock), model->sessionStore().published(),
            RefreshProbes::standard(), clock->now()));
    }

    [[nodiscard]] std::optional<ConversationInfo> published(const QString& sessionId) const
    {
        for (const ConversationInfo& conversation : model->sessionStore().published())
            if (conversation.sessionId == sessionId)
                return conversation;
        return std::nullopt;
    }

    void expectShown(const QString& sessionId, const Shown& shown)
    {
        const auto record = published(sessionId);
        ASSERT_TRUE(record) << "not published";
        EXPECT_EQ(record->state, shown.state);
        EXPECT_EQ(record->lastMsgType.toStdString(), shown.lastMsgType);
        EXPECT_EQ(text(record->lastUserMessage), shown.prompt);
        EXPECT_EQ(text(record->lastAssistantMessage), shown.reply);
        EXPECT_EQ(text(record->lastToolUse), shown.tool);
        EXPECT_EQ(text(record->permissionTool), shown.permissionTool);
        EXPECT_EQ(text(record->permissionDescription), shown.permissionDescription);
        EXPECT_EQ(text(record->permissionRequestId), shown.permissionRequestId);
    }

    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock;
    IslandModelServices services;
    std::unique_ptr<IslandViewModel> model;
    FakeCodexPermissionChecks codexChecks;

    /// The agent runs with its transcript open on a terminal.
    void agentStarts(const QString& name, const QString& transcript)
    {
        m_processes.add(FakeProcess(kAgentPid, name).open(transcript).tty(3));
        m_system.emplace(m_processes);  // a fresh table: listings are not reused across the change
    }
    void agentExits()
    {
        m_processes.remove(kAgentPid);
        m_system.emplace(m_processes);
    }
    /// The stat files of the fake processes that were opened since the last call; from the first
    /// call on, a fresh table's listings age with the test's clock.
    qsizetype processStatReads()
    {
        if (!m_processOpens) {
            m_system.emplace(m_processes, [this, start = clock->now()] {
                return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(start.msecsTo(clock->now()));
            });
            m_processOpens.emplace(m_processes.root());
        }
        return m_processOpens->take().files.filter(QRegularExpression(QStringLiteral("/\\d+/stat$"))).size();
    }

private:
    static constexpr pid_t kAgentPid = 4242;

    /// Where the agent keeps a file of the recording under a home; empty for the run's other files.
    static QString installedPath(const QString& relative, const QString& day)
    {
        if (relative.startsWith(QLatin1String("transcripts/")))
            return QStringLiteral(".claude/projects/") + relative.mid(qsizetype(sizeof("transcripts/")) - 1);
        // Rollouts are filed by day: a fresh run's lands in the folder of the clock's day.
        if (relative.startsWith(QLatin1String("sessions/")))
            return QStringLiteral(".codex/sessions/") + day + QFileInfo(relative).fileName();
        return {};
    }

    FakeProcTree m_processes;
    std::optional<ScopedSystemProcessTable> m_system{std::in_place, m_processes};
    std::optional<FileOpenRecorder> m_processOpens;
};

// ---- Every run, refreshed 40 s after its last line ------------------------------------------

struct FinishedRun {
    const char* name;
    const char* folder;
    const char* sessionId;
    QDateTime refreshedAt;
    std::optional<Shown> shown;  ///< absent: the session is not listed at all
};

void PrintTo(const FinishedRun& run, std::ostream* out)
{
    *out << run.name;
}

class RecordedRunEndTest : public RecordedMergeFixture, public ::testing::WithParamInterface<FinishedRun> {
protected:
    void SetUp() override { start(GetParam().refreshedAt); }
};

TEST_P(RecordedRunEndTest, PublishesWhatTheRunEndedWith)
{
    const FinishedRun& run = GetParam();
    install(QLatin1String(run.folder), QLatin1String(run.sessionId));
    refresh();
    if (!run.shown) {
        EXPECT_FALSE(published(QLatin1String(run.sessionId)));
        return;
    }
    expectShown(QLatin1String(run.sessionId), *run.shown);
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
}

constexpr const char* kNone = "<none>";
constexpr const char* kAskedBoth = "Create hello.txt and notes.md, then check does-not-exist.txt";
constexpr const char* kAskedCodex = "Create hello.txt, then check does-not-exist.txt";
constexpr const char* kCreateHello = "echo hello > hello.txt && cat hello.txt";

const FinishedRun kFinishedRuns[] = {
    {"ClaudePrint", "claude-print", "fc179327-4626-4200-9cca-6f8cb8524db0", at(18, 27, 48),
     Shown{SessionState::completed, "done", kAskedBoth, "Done: hello.txt and notes.md are in place.",
           "Bash cat does-not-exist.txt", kNone, kNone, kNone}},
    {"ClaudeTui", "claude-tui", "22924636-fa97-44e6-a966-4436db9fafe9", at(18, 28, 14),
     Shown{SessionState::completed, "done", "Create hello.txt and notes.md", "Created hello.txt and notes.md.",
           "Write notes.md", kNone, kNone, kNone}},
    {"ClaudeSubAgent", "claude-subagent", "8afa5a2a-a067-42f6-86d9-b08a30ee876e", at(18, 27, 53),
     Shown{SessionState::completed, "done", "Count the files using a subagent",
           "The subagent reports 0 files in the project.", "Agent", kNone, kNone, kNone}},
    {"ClaudeInterrupt", "claude-interrupt", "98051275-cd1d-4e04-b92e-ea4b20dc516b", at(22, 47, 12),
     Shown{SessionState::completed, "done", kAskedBoth, "Running a long command.", "Bash sleep 20", kNone, kNone,
           kNone}},
    {"ClaudeRefused", "claude-tui-deny", "59e57e9a-de6a-4dad-85db-78adb8b75082", at(22, 47, 40),
     Shown{SessionState::completed, "done", kAskedBoth, "I'll create hello.txt.", "Bash echo hello > hello.txt && cat hello.txt",
           kNone, kNone, kNone}},
    // Runs started by a program rather than a person are listed only under a parent session.
    {"CodexExec", "codex-exec", "01a270a9-2a26-79d0-becd-d3f2c16e51b8", at(18, 28, 25), std::nullopt},
    {"CodexAppServer", "codex-app-server", "01a270a9-8552-78d3-b256-7ef9192900f8", at(18, 28, 48), std::nullopt},
    {"CodexTui", "codex-tui", "01a270a9-35ce-76c0-ac91-358373279a67", at(18, 28, 37),
     Shown{SessionState::completed, "done", "Create hello.txt", "Created hello.txt containing hello.", kNone, kNone,
           kNone, kNone}},
    {"CodexInterrupt", "codex-interrupt", "01a27197-0328-7461-8e1c-af648120e3f9", at(22, 48, 19),
     Shown{SessionState::completed, "cancelled", kAskedCodex, "Running a long command.", kNone, kNone, kNone, kNone}},
    {"CodexRefused", "codex-tui-deny", "01a27197-55d2-7342-a96b-b85dac9edfbf", at(22, 48, 36),
     Shown{SessionState::completed, "cancelled", kAskedCodex, "I'll create hello.txt.", kNone, kNone, kNone, kNone}},
    {"ClaudeTui2_1_353", "claude-tui-2.1.353", "7cb93317-8351-4b39-a3a2-b19747d86cbc", at(3, 46, 45, 20),
     Shown{SessionState::completed, "done", "Create hello.txt and notes.md", "Created hello.txt and notes.md.",
           "Write notes.md", kNone, kNone, kNone}},
    {"CodexTui0_177_3", "codex-tui-0.177.3", "01a2918f-0834-74a2-8a85-f665299dab5e", at(3, 47, 23, 20),
     Shown{SessionState::completed, "done", "Create hello.txt", "Created hello.txt containing hello.", kNone, kNone,
           kNone, kNone}},
};

INSTANTIATE_TEST_SUITE_P(Runs, RecordedRunEndTest, ::testing::ValuesIn(kFinishedRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Runs whose approval prompt was refused: while it was on screen, then at the end ------------

struct RefusedRun {
    const char* name;
    const char* folder;
    const char* sessionId;
    QDateTime promptShownAt;
    int linesWhenAsked;  ///< the transcript's length while the prompt was on screen
    QDateTime refreshedAt;
    Shown whileAsked;
    Shown atEnd;
};

void PrintTo(const RefusedRun& run, std::ostream* out)
{
    *out << run.name;
}

class RecordedRefusalTest : public RecordedMergeFixture, public ::testing::WithParamInterface<RefusedRun> {
protected:
    void SetUp() override { start(GetParam().promptShownAt); }

    /// What the agent's hook tells the app when Claude asks: a card for the tool and its command.
    void receiveClaudePermissionRequest(const QString& sessionId, const QString& tool, const QString& command)
    {
        model->permissionBoard().cards().append({.tool = tool,
                                        .description = command,
                                        .sessionId = sessionId,
                                        .project = QStringLiteral("project"),
                                        .receivedAt = clock->now(),
                                        .dedupKey = tool + u'|' + command});
        model->sessionStore().set(sessionId, &PermissionCardNotes::shown, true);
        model->sessionStore().set(sessionId, &PermissionCardNotes::setAt, clock->now());
    }
};

TEST_P(RecordedRefusalTest, ShowsThePromptThenClearsItOnceRefused)
{
    const RefusedRun& run = GetParam();
    const QString sid = QLatin1String(run.sessionId);
    const bool claude = QLatin1String(run.folder).startsWith(QLatin1String("claude"));
    const QString transcript = install(QLatin1String(run.folder), sid, run.linesWhenAsked, 1);
    // The agent runs, holds its transcript open and shows the prompt on its terminal.
    agentStarts(claude ? QStringLiteral("claude") : QStringLiteral("codex"), transcript);
    codexChecks.screenState.insert(sid, true);
    refresh();
    if (claude)
        receiveClaudePermissionRequest(sid, QStringLiteral("Bash"), QLatin1String(kCreateHello));
    refresh();
    {
        SCOPED_TRACE("while asked");
        expectShown(sid, run.whileAsked);
        ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
        EXPECT_EQ(model->permissionBoard().cards().rows().first().tool, QStringLiteral("Bash"));
    }

    clock->advance(std::chrono::milliseconds(run.promptShownAt.msecsTo(run.refreshedAt)));
    agentExits();
    codexChecks.screenState.insert(sid, false);
    ConversationReader::resetCachesForTesting();
    install(QLatin1String(run.folder), sid);
    refresh();
    SCOPED_TRACE("at the end");
    expectShown(sid, run.atEnd);
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_FALSE(model->sessionStore().notes(sid).card.shown);
}

const RefusedRun kRefusedRuns[] = {
    {"Claude", "claude-tui-deny", "59e57e9a-de6a-4dad-85db-78adb8b75082", at(22, 46, 59), 29, at(22, 47, 40),
     Shown{SessionState::permission, "working", kAskedBoth, "I'll create hello.txt.",
           "Bash echo hello > hello.txt && cat hello.txt", "Bash", kCreateHello, kNone},
     Shown{SessionState::completed, "done", kAskedBoth, "I'll create hello.txt.",
           "Bash echo hello > hello.txt && cat hello.txt", kNone, kNone, kNone}},
    {"Codex", "codex-tui-deny", "01a27197-55d2-7342-a96b-b85dac9edfbf", at(22, 47, 56), 13, at(22, 48, 36),
     Shown{SessionState::permission, "working", kAskedCodex, "I'll create hello.txt.", kNone, "Bash",
           "Allow writing hello.txt outside the sandbox?\n$ echo hello > hello.txt && cat hello.txt",
           "call_bb371224f6b14440"},
     // The turn was working when the transcript said it was aborted: from the transcript alone it
     // stays active; the agent's interrupt hook is what completes it.
     Shown{SessionState::active, "cancelled", kAskedCodex, "I'll create hello.txt.", kNone, kNone, kNone, kNone}},
};

INSTANTIATE_TEST_SUITE_P(Runs, RecordedRefusalTest, ::testing::ValuesIn(kRefusedRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A run whose approval prompt was answered "Yes" on the island ----------------------------

/// A Claude TUI run: the Bash prompt on screen, answered, then the tool runs for minutes before
/// the agent writes again. No agent process is seen (one started under another name looks the
/// same): the hooks alone say that the approved tool still runs.
struct ApprovedRun {
    const char* name;
    const char* folder;
    const char* sessionId;
    QDateTime askedAt;
    int linesWhenAsked;
    /// Newer releases note the approved call's start in the transcript before it runs.
    std::optional<int> linesWhenTheToolStarts;
    int linesAfterTheTool;  ///< the tool's result written, the next tool asking
};

void PrintTo(const ApprovedRun& run, std::ostream* out)
{
    *out << run.name;
}

class RecordedApprovalTest : public RecordedMergeFixture, public ::testing::WithParamInterface<ApprovedRun> {
protected:
    void SetUp() override { start(GetParam().askedAt); }

    /// Refreshes every five seconds for `secs`, and fails at the first pass that does not show the
    /// session working.
    void expectWorkingFor(int secs)
    {
        for (int elapsed = 0; elapsed < secs; elapsed += 5) {
            clock->advance(std::chrono::seconds(5));
            refresh();
            const auto record = published(QLatin1String(GetParam().sessionId));
            ASSERT_TRUE(record) << "unlisted at +" << elapsed + 5 << " s";
            ASSERT_EQ(record->state, SessionState::active) << "at +" << elapsed + 5 << " s";
        }
    }
};

TEST_P(RecordedApprovalTest, AnsweredSessionWorksWhileItsToolRunsThenShowsDone)
{
    const ApprovedRun& run = GetParam();
    const QString sid = QLatin1String(run.sessionId);
    const QString folder = QLatin1String(run.folder);
    const QString transcript = install(folder, sid, run.linesWhenAsked, 2);
    refresh();
    const QList<RecordedHook> hooks = recordedHooks(folder);
    qsizetype next = 0;
    // Plays the run's hooks up to and including the first `event`.
    const auto playUntil = [&](const QString& event, const QString& tool = {}) {
        while (next < hooks.size()) {
            QJsonObject payload = hooks.at(next).payload;
            payload.insert(QStringLiteral("transcript_path"), transcript);
            const QString name = hooks.at(next++).event;
            model->handleEvent(name, payload);
            if (name == event && (tool.isEmpty() || payload.value(QStringLiteral("tool_name")).toString() == tool))
                return;
        }
        FAIL() << "no " << event.toStdString() << " left";
    };
    playUntil(QStringLiteral("PermissionRequest"));
    // The prompt's transcript is read off the main thread, and the session's later events wait for it.
    ASSERT_TRUE(waitUntil([&] { return model->permissionBoard().cards().rows().size() == 1; }));
    refresh();
    ASSERT_EQ(published(sid)->state, SessionState::permission);
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);

    clock->advance(std::chrono::seconds(4));
    model->permissionBoard().dismissals().dismiss(model->permissionBoard().cards().rows().first(),
                                                  QStringLiteral("allow"));
    if (run.linesWhenTheToolStarts)
        install(folder, sid, *run.linesWhenTheToolStarts, 0);
    {
        SCOPED_TRACE("the tool runs, the transcript stands still");
        EXPECT_EQ(published(sid)->state, SessionState::active);
        expectWorkingFor(240);
    }
    {
        SCOPED_TRACE("the tool's result is written, the next tool asks");
        ConversationReader::resetCachesForTesting();
        install(folder, sid, run.linesAfterTheTool, 0);
        playUntil(QStringLiteral("PreToolUse"), QStringLiteral("Write"));
        expectWorkingFor(30);
    }
    ConversationReader::resetCachesForTesting();
    install(folder, sid, std::nullopt, 1);
    playUntil(QStringLiteral("Stop"));
    ASSERT_TRUE(waitUntil([&] { return model->sessionStore().notes(sid).stop.at.has_value(); }));
    refresh();
    EXPECT_EQ(published(sid)->state, SessionState::completed);
}

const ApprovedRun kApprovedRuns[] = {
    {"Claude2_1_346", "claude-tui", "22924636-fa97-44e6-a966-4436db9fafe9", at(18, 27, 19), 30, std::nullopt, 41},
    {"Claude2_1_353", "claude-tui-2.1.353", "7cb93317-8351-4b39-a3a2-b19747d86cbc", at(3, 45, 51, 20), 23, 24, 35},
};

INSTANTIATE_TEST_SUITE_P(Releases, RecordedApprovalTest, ::testing::ValuesIn(kApprovedRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An idle refresh: sessions that stand still cost no reads -------------------------------

/// Dates every folder and file under `root` a minute back: sessions that have lain there a while.
void settleFolders(const QString& root)
{
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = QDateTime::currentSecsSinceEpoch() - 60, .tv_nsec = 0}};
    QDirIterator folders(root, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
    while (folders.hasNext())
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folders.next()).constData(), times, 0), 0);
}

const QString kTuiSession = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9");

class IdleRefreshTest : public RecordedMergeFixture {
protected:
    void SetUp() override
    {
        start(QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC));
        transcript = install(QStringLiteral("claude-tui"), kTuiSession);
        install(QStringLiteral("claude-interrupt"), QStringLiteral("98051275-cd1d-4e04-b92e-ea4b20dc516b"));
        install(QStringLiteral("codex-tui"), QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67"));
        settleFolders(tempHome.home());
        watcher.startWatching();
        ASSERT_TRUE(waitUntil([&] { return watcher.snapshot().passes >= 1; }));
    }

    /// Passes of the app's refresh period while nothing is written.
    void idlePasses(int count)
    {
        for (int pass = 0; pass < count; ++pass) {
            clock->advance(std::chrono::seconds(10));
            refresh();
        }
    }
    void TearDown() override
    {
        watcher.stopWatching();
        RecordedMergeFixture::TearDown();
    }

    /// Appends a line to the transcript and waits until the watcher has noted the write.
    void agentWrites(const QByteArray& line)
    {
        auto& journal = ConversationReader::FolderChangeJournal::shared();
        const auto before = journal.mark();
        QFile file(transcript);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(line);
        file.close();
        ASSERT_TRUE(waitUntil([&] { return !journal.fileUnchangedSince(transcript, before); }));
    }

    // The journal the model's readers ask.
    JsonlWatcher watcher{ConversationReader::FolderChangeJournal::shared(), JsonlWatcher::Settings{}, Clock::system()};
    QString transcript;
};

// Each start-up list is told once, when the model shows it, counted from the model's start.
TEST_F(IdleRefreshTest, TheStartUpListsAreLoggedOnceWhenShownWithTheirCountAndTime)
{
    LogCapture log;
    const auto refreshLines = [&] { return log.lines().filter(QStringLiteral("[Refresh]")); };
    clock->advance(std::chrono::milliseconds(250));
    model->refresh(true);
    ASSERT_TRUE(waitUntil([&] { return refreshLines().size() == 2; })) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(model->sessionStore().published().size(), 3);
    EXPECT_EQ(refreshLines(), (QStringList{QStringLiteral("[Refresh] newest sessions list ready: 3 sessions in 250 ms"),
                                           QStringLiteral("[Refresh] first complete list ready: 3 sessions in 250 ms")}));

    clock->advance(std::chrono::seconds(10));
    model->refresh(true);
    QThreadPool::globalInstance()->waitForDone();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(refreshLines().size(), 2);
}

// Its session record and its turns are read through one open.
TEST_F(IdleRefreshTest, TheFirstPassOpensARolloutOnce)
{
    FileOpenRecorder opens(tempHome.root());
    refresh();
    ASSERT_EQ(model->sessionStore().published().size(), 3);
    QThreadPool::globalInstance()->waitForDone();
    const QStringList rollouts = opens.take().files.filter(QStringLiteral("/.codex/sessions/"));
    EXPECT_EQ(rollouts.size(), 1) << rollouts.join(u' ').toStdString();
}

TEST_F(IdleRefreshTest, UnchangedSessionsAreNeitherReadNorListedAgain)
{
    refresh();
    ASSERT_EQ(model->sessionStore().published().size(), 3);
    // The first merge starts a one-time read of the day's history in the background; it is not
    // an idle pass's and must not land in one.
    QThreadPool::globalInstance()->waitForDone();
    processEventsFor(std::chrono::milliseconds(5));
    FileOpenRecorder opens(tempHome.root());
    const quint64 built = ConversationReader::detail::builtRecordCount();
    idlePasses(3);
    const FileOpenRecorder::Opens idle = opens.take();
    EXPECT_EQ(idle.files.size(), 0) << "files opened: " << idle.files.join(u' ').toStdString();
    EXPECT_EQ(idle.folders.size(), 0) << "folders listed: " << idle.folders.join(u' ').toStdString();
    EXPECT_EQ(ConversationReader::detail::builtRecordCount() - built, 0u) << "records built again";

    // A transcript that grows is opened for its new lines and, as it now ends with a prompt, for
    // the thinking probe of its last lines; no other file is opened and no folder listed.
    agentWrites(R"({"type":"user","message":{"role":"user","content":"And a third file"},"timestamp":")"
                + clock->now().toString(Qt::ISODateWithMs).toUtf8() + "\"}\n");
    clock->advance(std::chrono::seconds(10));
    (void)opens.take();
    refresh();
    const FileOpenRecorder::Opens changed = opens.take();
    EXPECT_EQ(changed.files, (QStringList{transcript, transcript})) << changed.files.join(u' ').toStdString();
    EXPECT_EQ(changed.folders.size(), 0) << changed.folders.join(u' ').toStdString();
    EXPECT_EQ(ConversationReader::detail::builtRecordCount() - built, 1u) << "only the grown transcript's record";
    EXPECT_EQ(published(kTuiSession)->lastUserMessage, QStringLiteral("And a third file"));
}

// The liveness probes of a pass (is an agent running, which rollouts does Codex hold open) share
// one read of the process table, and a process already named is not read again.
TEST_F(IdleRefreshTest, AnIdlePassReadsTheProcessTableOnceAndNoProcessItNamed)
{
    agentStarts(QStringLiteral("claude"), transcript);
    refresh();
    QThreadPool::globalInstance()->waitForDone();
    (void)processStatReads();
    idlePasses(2);
    EXPECT_EQ(processStatReads(), 2) << "once a pass, while the process is new";
    idlePasses(3);
    EXPECT_EQ(processStatReads(), 0);
}

TEST_F(IdleRefreshTest, IdlePassesLogNothingUntilASessionReadsDifferently)
{
    // The agent still runs and its turn has streamed nothing for days: kept working, and said so.
    install(QStringLiteral("claude-tui"), kTuiSession, 22);
    settleFolders(tempHome.home());
    agentStarts(QStringLiteral("claude"), transcript);
    LogCapture log;
    refresh();
    ASSERT_EQ(log.lines().filter(QStringLiteral("[StaleWorking]")).size(), 1) << log.lines().join(u'\n').toStdString();
    const qsizetype firstPass = log.lines().size();

    idlePasses(3);
    EXPECT_EQ(log.lines().mid(firstPass), QStringList());

    // Once the agent is gone the same turn reads differently, and that is told once.
    agentExits();
    const qsizetype idle = log.lines().size();
    idlePasses(2);
    const QStringList after = log.lines().mid(idle);
    ASSERT_EQ(after.filter(QStringLiteral("[StaleWorking]")).size(), 1) << after.join(u'\n').toStdString();
    EXPECT_TRUE(after.filter(QStringLiteral("[StaleWorking]")).first().contains(QStringLiteral("streaming stale")));
    EXPECT_EQ(after.filter(QStringLiteral("[State]")).size(), 1);
    EXPECT_EQ(after.size(), 2);
}

}  // namespace
