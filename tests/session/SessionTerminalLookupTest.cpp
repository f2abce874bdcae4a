/*
 * Checks how SessionTerminalLookup picks the tty of a session for a pending question, a remote
 * prompt or a plain session lookup. The fixture holds a model view plus canned answers for direct
 * lookups, the terminal list, captured screens and the main-thread check, and lookup() wires these
 * into callbacks that read the fixture when they are called. A test therefore fills the members
 * first, then calls lookup() and compares the returned tty and, for pending questions, the logged
 * lines.
 */
#include "session/SessionTerminalLookup.h"

#include <gmock/gmock.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const QString fullId = QStringLiteral("5f0c1a2b-1111-2222-3333-444455556666");
// Ages are counted back from this fixed instant, so results near the twelve-hour limit do not
// depend on the machine's clock.
const QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);

// The default age of 60 s makes a fresh record; 43200 would put lastSeen at 21:00 UTC on the day
// before, exactly twelve hours back.
TerminalSessionInfo binding(const QString& tty, const QString& cwd, qint64 ageSeconds = 60)
{
    TerminalSessionInfo info;
    info.tty = tty;
    info.cwd = cwd;
    info.agentType = ConversationReader::AgentType::claude;
    info.lastSeen = now.addSecs(-ageSeconds);
    return info;
}

PermissionInfo question(const QString& sessionId)
{
    PermissionInfo info;
    info.sessionId = sessionId;
    info.question = QStringLiteral("Which database should the service use?");
    info.options = {{QStringLiteral("1"), QStringLiteral("Postgres")}, {QStringLiteral("2"), QStringLiteral("SQLite")}};
    return info;
}

class SessionTerminalLookupTest : public ::testing::Test {
protected:
    // The lambdas capture `this`, so the returned lookup must not outlive the fixture; the tests
    // use it as a temporary. `mainThread` is captured by value because the parameter is gone once
    // this returns.
    SessionTerminalLookup lookup(bool mainThread = false)
    {
        view.now = now;
        return SessionTerminalLookup(view, {[this](const AgentTerminals::SessionLookup& l) {
                                                 directCalls << l.sessionId;
                                                 return direct.value(l.sessionId);
                                             },
                                             [this] { return terminals; },
                                             [this](const QString& tty) { return screens.value(tty); },
                                             [mainThread] { return mainThread; },
                                             [this](const QString& line) { lines << line; }});
    }

    SessionTerminalLookup::ModelView view;
    // An id without an entry gives std::nullopt through QHash::value, so a test that leaves this
    // empty has direct lookups that find nothing. `screens` works the same way for a tty.
    QHash<QString, std::optional<QString>> direct;
    QList<SweptTerminal> terminals;
    QHash<QString, std::optional<QString>> screens;
    QStringList directCalls;
    QStringList lines;
};

TEST_F(SessionTerminalLookupTest, NoPendingQuestionAnswersAtOnce)
{
    EXPECT_EQ(lookup().findTTYForPendingQuestion(fullId, std::nullopt, QStringLiteral("claude")), std::nullopt);
    EXPECT_THAT(directCalls, IsEmpty());
    EXPECT_THAT(lines, IsEmpty());
}

// Both records sit under 5f0c1a2b, the first eight characters of the full id that is asked for.
// The log names the session by that short form too.
TEST_F(SessionTerminalLookupTest, QuestionAndBindingUnderTheShortIdAreFoundFromTheFullId)
{
    view.pendingQuestions << question(QStringLiteral("5f0c1a2b"));
    view.terminals.insert(QStringLiteral("5f0c1a2b"), binding(QStringLiteral("/dev/pts/4"), QStringLiteral("/a")));
    EXPECT_EQ(lookup().findTTYForPendingQuestion(fullId, std::nullopt, std::nullopt), QStringLiteral("/dev/pts/4"));
    EXPECT_THAT(lines, ElementsAre(QStringLiteral("[Vestibrook] pending question tty fast-path sid=5f0c1a2b tty=/dev/pts/4")));
}

TEST_F(SessionTerminalLookupTest, ScreensDecideOnlyAUniqueTopScore)
{
    view.pendingQuestions << question(fullId);
    const QString shown = QStringLiteral("Which database should the service use?\n1. Postgres\n2. SQLite");
    // Asked for /a/b, the lookup keeps the terminal in the parent folder /a and the one whose
    // folder is unknown, but not the one in /elsewhere, although all three show the same text. The
    // two kept ones tie at 5, so neither is returned.
    terminals = {{QStringLiteral("/dev/pts/2"), QStringLiteral("claude"), QStringLiteral("/a")},
                 {QStringLiteral("/dev/pts/3"), QStringLiteral("claude"), std::nullopt},
                 {QStringLiteral("/dev/pts/5"), QStringLiteral("claude"), QStringLiteral("/elsewhere")}};
    screens = {{QStringLiteral("/dev/pts/2"), shown}, {QStringLiteral("/dev/pts/3"), shown}, {QStringLiteral("/dev/pts/5"), shown}};

    EXPECT_EQ(lookup().findTTYForPendingQuestion(fullId, QStringLiteral("/a/b"), QStringLiteral("claude")), std::nullopt);
    EXPECT_THAT(lines, Contains(QStringLiteral("[Vestibrook] pending question tty match ambiguous sid=5f0c1a2b matches=/dev/pts/2:5,/dev/pts/3:5")));

    // With the tie broken, /dev/pts/2 is the single best match and is returned.
    screens[QStringLiteral("/dev/pts/3")] = QStringLiteral("idle prompt");
    EXPECT_EQ(lookup().findTTYForPendingQuestion(fullId, QStringLiteral("/a/b"), QStringLiteral("claude")), QStringLiteral("/dev/pts/2"));
    EXPECT_EQ(lookup(true).findTTYForPendingQuestion(fullId, QStringLiteral("/a/b"), QStringLiteral("claude")), std::nullopt)
        << "no screen is captured on the main thread";
}

// `age` is in seconds before `now`; a `folder` of std::nullopt means that the caller names no
// folder.
struct RecordCase {
    const char* name;
    QString cwd;
    qint64 age;
    std::optional<QString> folder;
    bool used;
};

class RemotePromptRecord : public SessionTerminalLookupTest, public ::testing::WithParamInterface<RecordCase> {};

// A record made in the parent folder is refused here, unlike a terminal in the screen match above.
// "/a/b-v2" shows that sharing the leading text "/a/b" is not enough to be inside it. The
// twelve-hour row names no folder, so its age alone decides.
INSTANTIATE_TEST_SUITE_P(Table, RemotePromptRecord,
                         ::testing::Values(RecordCase{"sameFolder", QStringLiteral("/a/b"), 60, QStringLiteral("/a/b/"), true},
                                           RecordCase{"insideFolder", QStringLiteral("/a/b/c"), 60, QStringLiteral("/a/b"), true},
                                           RecordCase{"parentFolder", QStringLiteral("/a"), 60, QStringLiteral("/a/b"), false},
                                           RecordCase{"siblingPrefix", QStringLiteral("/a/b-v2"), 60, QStringLiteral("/a/b"), false},
                                           RecordCase{"twelveHoursOld", QStringLiteral("/a/b"), 43200, std::nullopt, false},
                                           RecordCase{"noFolderAsked", QStringLiteral("/x"), 60, std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RemotePromptRecord, IsUsedOnlyWhenFreshAndInTheFolder)
{
    view.terminals.insert(fullId, binding(QStringLiteral("/dev/pts/9"), GetParam().cwd, GetParam().age));
    const auto tty = lookup().findTTYForRemotePrompt(fullId, GetParam().folder, QStringLiteral("claude"));
    EXPECT_EQ(tty == QStringLiteral("/dev/pts/9"), GetParam().used);
}

// No binding is added to the view, so the tty can come only from the direct lookup. On the main
// thread the result is std::nullopt, though the same answer is still there to be had.
TEST_F(SessionTerminalLookupTest, SessionFallsBackToTheProcessTableOffTheMainThread)
{
    ConversationReader::ConversationInfo conversation;
    conversation.sessionId = fullId;
    conversation.projectPath = QStringLiteral("/a");
    conversation.sessionFile = QStringLiteral("/t.jsonl");
    view.conversations << conversation;
    direct.insert(fullId, QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(lookup().findTTYForSession(fullId), QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(lookup(true).findTTYForSession(fullId), std::nullopt);
}

}  // namespace
