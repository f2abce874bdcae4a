/*
 * Checks how EventWatcher turns lines of JSON into events, a short log and, for hooks that ask, an
 * answer on the same connection. The first tests call the parser and the log formatter directly;
 * the later ones write to a real Unix socket in a temporary home and compare what the handlers
 * received with the events log and the captured console log. Handlers run on the main thread, so a
 * test must keep the event loop running while it waits, and clients that send slowly or send a lot
 * get their own thread. The rest covers limits on time, line size, connection count and buffered
 * bytes, then waiting requests and the check on the peer's user.
 */
#include "agents/EventWatcher.h"
#include "agents/HookInstaller.h"

#include "HookTestSupport.h"
#include "platform/HeapTrim.h"
#include "platform/Paths.h"
#include "support/EventLoop.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestJson.h"
#include "support/UnixSocketClient.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using UnixSocketClient::connectTo;
using UnixSocketClient::sendAll;
using UnixSocketClient::sendPieces;

// Reads the log afresh on each call, so it can be polled while a watcher is writing. A file that
// cannot be opened counts as no lines, and the line feed that ends the last entry adds no empty
// one.
QStringList eventsLog()
{
    QFile file(*Paths::runtimeFile(QStringLiteral("vestibrook-events.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// ---- Parsing and the events-log line ---------------------------------------------------

EventWatcher::Event eventOf(const char* line)
{
    // A dropped line becomes a default Event, so a parse that fails by surprise shows up as wrong
    // fields in the comparison and not as access to an empty optional.
    return EventWatcher::parseLine(line).event.value_or(EventWatcher::Event{});
}

TEST(EventWatcherParse, KeysAndFallbacksOfALine)
{
    const EventWatcher::Event full = eventOf(R"({"event":"Stop","session_id":"s1","cwd":"/p","extra":[1]})");
    EXPECT_EQ((std::tuple{full.event, full.sessionId, full.cwd}),
              (std::tuple{QStringLiteral("Stop"), QStringLiteral("s1"), QStringLiteral("/p")}));
    EXPECT_EQ(full.payload.value(QLatin1String("extra")).toArray().size(), 1);
    // Without "session_id" the id comes from "session"; an event without a name is called
    // "unknown", and a missing folder stays empty.
    const EventWatcher::Event unnamed = eventOf(R"({"session":"s2"})");
    EXPECT_EQ((std::tuple{unnamed.event, unnamed.sessionId, unnamed.cwd}),
              (std::tuple{QStringLiteral("unknown"), QStringLiteral("s2"), QString()}));
    // A key of the wrong type counts as absent: session_id is the number 7, so "session" supplies
    // "s3". "project" stands in for the missing "cwd", and the carriage return at the end does not
    // spoil the JSON.
    const EventWatcher::Event fallbacks = eventOf("{\"event\":\"A\",\"session_id\":7,\"session\":\"s3\",\"project\":\"/proj\"}\r");
    EXPECT_EQ((std::tuple{fallbacks.event, fallbacks.sessionId, fallbacks.cwd}),
              (std::tuple{QStringLiteral("A"), QStringLiteral("s3"), QStringLiteral("/proj")}));
    const EventWatcher::Event wrongTypes = eventOf(R"({"event":5,"cwd":null})");
    EXPECT_EQ((std::tuple{wrongTypes.event, wrongTypes.sessionId, wrongTypes.cwd}),
              (std::tuple{QStringLiteral("unknown"), QString(), QString()}));
    EXPECT_EQ(eventOf("{\"event\":\"caf\xc3\xa9\"}").event, QStringLiteral("café"));
}

TEST(EventWatcherParse, ALineThatCannotBeReadSaysWhy)
{
    struct Case {
        QByteArray line;
        const char* reason;
    };
    // Each reason is compared as a prefix. "not JSON (" stays open because further detail follows
    // the bracket, which the test does not pin down. The 100000 nested arrays are well formed but
    // far too deep for the JSON parser, so they have to come back as an ordinary dropped line.
    const Case cases[] = {
        {"[1,2]", "not a JSON object"},
        {"not json", "not JSON ("},
        {"{\"event\":\"x\xfe\"}", "not UTF-8"},
        {"{\"event\":\"\xed\xa0\x80\"}", "not UTF-8"},  // an encoded lone surrogate
        {QByteArray(100000, '[') + QByteArray(100000, ']'), "not JSON ("},
        {"{\"event\":\"Stop\"", "not JSON ("},
    };
    for (const Case& c : cases) {
        const EventWatcher::ParsedLine parsed = EventWatcher::parseLine(c.line);
        // Only the first 40 bytes go into the failure message; the nested case alone is 200000
        // bytes long.
        EXPECT_FALSE(parsed.event) << c.line.left(40).toStdString();
        EXPECT_TRUE(parsed.dropReason.startsWith(QLatin1String(c.reason))) << parsed.dropReason.toStdString();
    }
}

TEST(EventWatcherParse, WhatCannotBeHeldWholeIsKeptInPart)
{
    // A number past a double's range keeps its digits as text, and the rest of the event stays.
    const EventWatcher::Event huge = eventOf(R"({"event":"PermissionRequest","tool_input":{"n":1e400,"m":-2E+999},"session_id":"s"})");
    EXPECT_EQ(huge.sessionId, QStringLiteral("s"));
    // Both numbers come back as the exact text that was sent, sign and exponent included, even
    // inside a nested object. Comparing the whole object also shows that no key was lost.
    EXPECT_EQ(huge.payload.value(QLatin1String("tool_input")).toObject(),
              (QJsonObject{{"n", "1e400"}, {"m", "-2E+999"}}));

    // Ten characters over the limit is enough to force a cut. The marker names the full original
    // length, not the ten that were removed, and is added after the kept characters, so the result
    // may be longer than the limit itself. Strings in arrays and in nested objects are cut alike,
    // while "short" beside one is untouched.
    const QString longText(EventWatcher::maxTextLength + 10, QLatin1Char('x'));
    const QJsonObject payload{{"event", "Stop"}, {"list", QJsonArray{longText, "short"}}, {"nested", QJsonObject{{"t", longText}}}};
    const EventWatcher::Event cut = eventOf(QJsonDocument(payload).toJson(QJsonDocument::Compact).constData());
    const QString kept = QString(EventWatcher::maxTextLength, QLatin1Char('x')) +
                         QStringLiteral("…[cut from %1 characters]").arg(longText.size());
    EXPECT_EQ(cut.payload.value(QLatin1String("list")).toArray(), (QJsonArray{kept, "short"}));
    EXPECT_EQ(cut.payload.value(QLatin1String("nested")).toObject().value(QLatin1String("t")).toString(), kept);
}

TEST(EventWatcherParse, EventsLogLine)
{
    // The payload is the same for each name, so a difference in the logged lines comes from the
    // event name alone. QJsonObject keeps its keys sorted, which is why "b" is expected before
    // "path".
    auto event = [](const char* name, const char* sid) {
        EventWatcher::Event e;
        e.event = QString::fromUtf8(name);
        e.sessionId = QString::fromUtf8(sid);
        e.payload = QJsonObject{{QStringLiteral("path"), QStringLiteral("/a")}, {QStringLiteral("b"), 1}};
        return e;
    };
    // The log shows at most the first eight characters of a session id: "abcde" stays whole, while
    // "9e3e7e88-702e-…" becomes "9e3e7e88".
    EXPECT_EQ(EventWatcher::eventsLogLine(event("Stop", "abcde")), QStringLiteral("Stop sid=abcde"));
    EXPECT_EQ(EventWatcher::eventsLogLine(event("Stop", "9e3e7e88-702e-4f94-8673-93e284cbe454")),
              QStringLiteral("Stop sid=9e3e7e88"));
    EXPECT_EQ(EventWatcher::eventsLogLine(event("Stop", "")), QStringLiteral("Stop sid="));
    // The payload is logged for a permission request only, and the name must match in case:
    // "permissionrequest" below gets the plain form.
    EXPECT_EQ(EventWatcher::eventsLogLine(event("PermissionRequest", "abc")),
              QStringLiteral(R"(PermissionRequest sid=abc data={"b":1,"path":"\/a"})"));
    EXPECT_EQ(EventWatcher::eventsLogLine(event("permissionrequest", "abc")), QStringLiteral("permissionrequest sid=abc"));

    EventWatcher::Event large = event("PermissionRequest", "abc");
    large.payload.insert(QStringLiteral("content"), QString(100000, QLatin1Char('y')));
    const QString logged = EventWatcher::eventsLogLine(large);
    EXPECT_LT(logged.size(), 2200) << "a request is never written whole";
    EXPECT_TRUE(logged.contains(QStringLiteral("[cut from ")));
}

// ---- The live socket -------------------------------------------------------------------

class EventWatcherLive : public TempHomeTest {
protected:
    // As a member of the derived class it is built after the TempHomeTest part and destroyed
    // before it, so the watcher's whole life falls inside that of the temporary home.
    LiveWatcher live;
};

// Starts no watcher by itself, for tests that choose their own options or decide when a watcher
// begins and ends.
class EventWatcherHome : public TempHomeTest {};

TEST_F(EventWatcherLive, ListensOwnerOnlyInThePrivateRuntimeFolder)
{
    ASSERT_TRUE(live.watcher.isListening());
    EXPECT_EQ(live.watcher.socketPath(), *Paths::runtimeFile(QStringLiteral("vestibrook.sock")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(live.watcher.socketPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask removes the file type bits that S_ISSOCK has just looked at. What remains must be
    // the owner's rights alone, so no group or other bit may be set.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EventWatcherLive, LinesOfOneConnectionArriveInOrderWithTheirLogLines)
{
    LogCapture log;
    // Both lines go out as one piece, so the watcher has to split them at the line feed itself.
    sendPieces(live.watcher.socketPath(),
               {line({{"event", "UserPromptSubmit"}, {"session_id", "9e3e7e88-702e-4f94"}, {"cwd", "/p"}}) +
                line({{"event", "PermissionRequest"}, {"session_id", "9e3e7e88-702e-4f94"}, {"tool_name", "Bash"}})});
    ASSERT_TRUE(live.waitForEvents(2));
    EXPECT_EQ(live.events[0].event, QStringLiteral("UserPromptSubmit"));
    EXPECT_EQ(live.events[0].sessionId, QStringLiteral("9e3e7e88-702e-4f94"));
    EXPECT_EQ(live.events[0].cwd, QStringLiteral("/p"));
    EXPECT_EQ(live.events[1].event, QStringLiteral("PermissionRequest"));
    EXPECT_EQ(live.events[1].payload.value(QLatin1String("tool_name")).toString(), QStringLiteral("Bash"));
    // The session id is shortened only in the "sid=" part. The handlers get it whole, and the
    // logged data of the permission request also still contains the full id.
    EXPECT_EQ(eventsLog(), (QStringList{QStringLiteral("UserPromptSubmit sid=9e3e7e88"),
                                        QStringLiteral(R"(PermissionRequest sid=9e3e7e88 data={"event":"PermissionRequest","session_id":"9e3e7e88-702e-4f94","tool_name":"Bash"})")}));
    EXPECT_TRUE(log.contains(QStringLiteral("[EventWatcher] event=UserPromptSubmit session=9e3e7e88")));
}

TEST_F(EventWatcherHome, TheMemoryOfManyEventsIsGivenBackOnceNoneWait)
{
    int releases = 0;
    // Each event notes how many releases had happened when it was delivered, which shows
    // afterwards whether one came in the middle of a burst.
    QList<int> releasesSeenByEvents;
    LiveWatcher live({}, [&] { ++releases; });
    // LiveWatcher's own handler records the events that waitForEvents() counts. The replacement
    // must therefore call it, or the waits below would run out of time.
    const auto onRawEvent = live.watcher.onRawEvent;
    live.watcher.onRawEvent = [&](const QString& event, const QJsonObject& payload) {
        releasesSeenByEvents << releases;
        onRawEvent(event, payload);
    };
    const auto burst = [](int from, int count) {
        QByteArray lines;
        for (int i = from; i < from + count; ++i)
            lines += line({{"event", "PostToolUse"}, {"session_id", QStringLiteral("s%1").arg(i)}, {"cwd", "/home/dev/project"}});
        return lines;
    };
    constexpr int every = EventWatcher::eventsBetweenMemoryReleases;

    sendPieces(live.watcher.socketPath(), {burst(0, every)});
    ASSERT_TRUE(live.waitForEvents(every));
    EXPECT_TRUE(waitUntil([&] { return releases == 1; }));
    // All events of the first burst must have seen a count of zero; a single release between two
    // of them would make this number smaller than the burst.
    EXPECT_EQ(releasesSeenByEvents.count(0), every) << "never while events of the burst wait";
    EXPECT_EQ(live.watcher.queuedCapacityForTesting(), 0) << "the burst's queue storage goes with it";

    // One event short of the threshold. The count starts again at each release, so the total of 2
    // * every - 1 must not cause a second one; the single event sent afterwards completes the set.
    sendPieces(live.watcher.socketPath(), {burst(every, every - 1)});
    ASSERT_TRUE(live.waitForEvents(2 * every - 1));
    // Runs the loop a little longer so that a release that should not happen has the chance to
    // show itself before the count is checked.
    processEventsFor(50ms);
    EXPECT_EQ(releases, 1) << "fewer events since the last release";
    sendPieces(live.watcher.socketPath(), {burst(2 * every - 1, 1)});
    ASSERT_TRUE(live.waitForEvents(2 * every));
    EXPECT_TRUE(waitUntil([&] { return releases == 2; }));
}

TEST_F(EventWatcherHome, TheMemoryOfAFewEventsIsGivenBackOnceTheSocketIsQuiet)
{
    int releases = 0;
    // Three events stay below the number that triggers a release by count, so only the quiet time
    // of 200 ms can cause one here.
    LiveWatcher live({.quietReleaseDelay = 200ms}, [&] { ++releases; });
    const auto send = [&](int count) {
        QByteArray lines;
        for (int i = 0; i < count; ++i)
            lines += line({{"event", "Stop"}, {"session_id", QStringLiteral("s%1").arg(i)}, {"cwd", "/home/dev/project"}});
        sendPieces(live.watcher.socketPath(), {lines});
    };

    send(3);
    ASSERT_TRUE(live.waitForEvents(3));
    processEventsFor(50ms);
    EXPECT_EQ(releases, 0) << "not before the quiet time";
    EXPECT_TRUE(waitUntil([&] { return releases == 1; }));
    // Two more quiet times pass without an event. The count must stay at one, which shows that the
    // timer does not start itself again.
    processEventsFor(400ms);
    EXPECT_EQ(releases, 1) << "once per quiet time, and only after events";

    send(1);
    ASSERT_TRUE(live.waitForEvents(4));
    EXPECT_TRUE(waitUntil([&] { return releases == 2; }));
}

TEST_F(EventWatcherLive, ControlCharactersFromAHookCannotForgeEventsLogLines)
{
    QFile fixture(fixturePath(QStringLiteral("reproducers/hook-event-line-feed.jsonl")));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    sendPieces(live.watcher.socketPath(), {fixture.readAll()});
    ASSERT_TRUE(live.waitForEvents(1));
    // The handler gets the name with its real line feed. Only the log writes it as a backslash and
    // an "n", so the text after it cannot pass for an entry of its own; the escape character in
    // the session id is written as \x1b in the same way.
    EXPECT_EQ(live.events[0].event, QStringLiteral("Stop\nPermissionRequest sid=forged")) << "delivered as sent";
    EXPECT_EQ(eventsLog(), (QStringList{QStringLiteral(R"(Stop\nPermissionRequest sid=forged sid=abc\r\x1b[2J)")}));
}

TEST_F(EventWatcherLive, APayloadWrittenInSlowPiecesArrivesWhole)
{
    QJsonObject payload{{"event", "PermissionRequest"}, {"session_id", "big"}};
    payload.insert(QStringLiteral("content"), QString(100 * 1024, QLatin1Char('x')));
    const QByteArray bytes = line(payload);
    // Guards the test's own premise: the line must be larger than 64 KiB, so that it has to be put
    // together from several reads.
    ASSERT_GT(bytes.size(), 64 * 1024);
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < bytes.size(); at += 9000)
        pieces.append(bytes.mid(at, 9000));  // not a multiple of the server's read size

    // The client sleeps 20 ms between pieces, so it needs its own thread while the main thread
    // runs the loop that delivers the event.
    std::thread client([&] { sendPieces(live.watcher.socketPath(), pieces, 20ms); });
    // The result is kept and asserted only after join(). A failing ASSERT returns from the test at
    // once, and destroying a thread that can still be joined ends the whole process.
    const bool arrived = live.waitForEvents(1);
    client.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(live.events[0].payload, payload);
}

TEST_F(EventWatcherLive, BadConnectionsAndSilentClientsDoNotDisturbOthers)
{
    const int idle = connectTo(live.watcher.socketPath());
    ASSERT_GE(idle, 0);
    sendPieces(live.watcher.socketPath(), {"garbage\n[1]\n"});
    sendPieces(live.watcher.socketPath(), {"{\"event\":\"x\xfe\"}\n"});
    sendPieces(live.watcher.socketPath(), {line({{"event", "Stop"}, {"session_id", "s"}})});
    ASSERT_TRUE(live.waitForEvents(1));
    // Gives events wrongly made from the bad lines time to arrive before the list is required to
    // hold exactly one.
    processEventsFor(100ms);
    ASSERT_EQ(live.events.size(), 1);
    EXPECT_EQ(live.events[0].event, QStringLiteral("Stop"));
    char byte = 0;
    // On a socket that does not block, -1 means there is nothing to read yet, while a connection
    // closed by the watcher would give 0.
    EXPECT_EQ(::recv(idle, &byte, 1, MSG_DONTWAIT), -1) << "the silent client is still connected";
    ::close(idle);
}

TEST_F(EventWatcherLive, ALineThatCannotBeReadLosesOnlyItselfAndIsLoggedBySizeAndReason)
{
    LogCapture log;
    const QByteArray notUtf8 = "{\"event\":\"x\xfe\"}\n";
    // Five bytes past the limit, so the line is refused for its length before its content matters;
    // the same "z" bytes in a short line would be reported as not JSON.
    const QByteArray tooLong = QByteArray(EventWatcher::maxLineBytes + 5, 'z') + '\n';
    std::thread client([&] {
        // Pieces end inside a line: a connection that pauses after a whole line is handed over
        // as a hook's and closed.
        sendPieces(live.watcher.socketPath(),
                   {line({{"event", "First"}}) + notUtf8 + "garbage\n[1]\n" + tooLong.left(1 << 20),
                    tooLong.mid(1 << 20) + "{\"event\":\"Huge\",\"n\":1e400}\n" + line({{"event", "Last"}})});
    });
    // Over 16 MB pass through the socket: a loaded machine takes its time.
    const bool arrived = live.waitForEvents(3, 60s);
    client.join();
    ASSERT_TRUE(arrived);
    processEventsFor(100ms);
    QStringList names;
    for (const DeliveredEvent& event : live.events)
        names << event.event;
    // The line with 1e400 is not among the dropped ones: its number becomes text and the event is
    // delivered between its neighbours, in the order sent.
    EXPECT_EQ(names, (QStringList{"First", "Huge", "Last"}));
    EXPECT_EQ(live.events[1].payload.value(QLatin1String("n")), QJsonValue(QStringLiteral("1e400")));
    const QStringList dropped = log.lines().filter(QStringLiteral("[EventWatcher] dropped a line"));
    // Stops the test here if the count is wrong, since the checks below index into the list.
    ASSERT_EQ(dropped.size(), 4) << dropped.join(u'\n').toStdString();
    // Sizes are counted without the line feed, hence the "- 1"; likewise "garbage" counts as 7
    // bytes and "[1]" as 3.
    EXPECT_EQ(dropped[0], QStringLiteral("[EventWatcher] dropped a line of %1 bytes: not UTF-8").arg(notUtf8.size() - 1));
    EXPECT_TRUE(dropped[1].startsWith(QStringLiteral("[EventWatcher] dropped a line of 7 bytes: not JSON (")));
    EXPECT_EQ(dropped[2], QStringLiteral("[EventWatcher] dropped a line of 3 bytes: not a JSON object"));
    EXPECT_EQ(dropped[3], QStringLiteral("[EventWatcher] dropped a line of %1 bytes: longer than %2 bytes")
                              .arg(tooLong.size() - 1)
                              .arg(EventWatcher::maxLineBytes));
}

TEST_F(EventWatcherLive, AnOversizedTextIsCutAndNeverLoggedWhole)
{
    LogCapture log;
    // Ten million characters still fit in one line, so the event is delivered and only its long
    // text is shortened. A line over maxLineBytes would be dropped as a whole.
    const QString big(10 * 1000 * 1000, QLatin1Char('q'));
    std::thread client([&] {
        sendPieces(live.watcher.socketPath(),
                   {line({{"event", "PermissionRequest"}, {"session_id", "s"}, {"tool_input", QJsonObject{{"content", big}}}})});
    });
    const bool arrived = live.waitForEvents(1);
    client.join();
    ASSERT_TRUE(arrived);
    const QString kept = live.events[0].payload.value(QLatin1String("tool_input")).toObject().value(QLatin1String("content")).toString();
    EXPECT_TRUE(kept.startsWith(QString(EventWatcher::maxTextLength, QLatin1Char('q')) + QStringLiteral("…[cut from 10000000 characters]")));
    ASSERT_EQ(eventsLog().size(), 1);
    EXPECT_LT(eventsLog()[0].size(), 4096);
    // The console log gets the same limit as the events log, so the large text cannot slip out
    // through a diagnostic message either.
    for (const QString& consoleLine : log.lines())
        EXPECT_LT(consoleLine.size(), 4096);
}

TEST_F(EventWatcherHome, ASilentClientIsClosedAfterTheIdleTimeAndAPartLineIsStillRead)
{
    LiveWatcher live({.lineTimeout = 150ms});
    const int silent = connectTo(live.watcher.socketPath());
    const int partial = connectTo(live.watcher.socketPath());
    // The JSON is complete but no line feed follows. Once the time for a line is over, the watcher
    // has to treat what it holds as the line.
    sendAll(partial, R"({"event":"Stop","session_id":"no-newline"})");
    char byte = 0;
    // recv() gives 0 once the other side has closed, and -1 while the connection is open and
    // silent. The test never closes its end before this, so a 0 can come only from the watcher.
    EXPECT_TRUE(waitUntil([&] { return ::recv(silent, &byte, 1, MSG_DONTWAIT) == 0; }, 3s))
        << "closed by the server";
    ASSERT_TRUE(live.waitForEvents(1));
    EXPECT_EQ(live.events[0].sessionId, QStringLiteral("no-newline"));
    ::close(silent);
    ::close(partial);
}

TEST_F(EventWatcherHome, AConnectionIdlePastTheLimitIsClosedWhileOthersKeepConnecting)
{
    LiveWatcher live({.lineTimeout = 300ms});
    const int silent = connectTo(live.watcher.socketPath());
    ASSERT_GE(silent, 0);
    // A whole object without a line feed, so that closing the connection must still produce an
    // event. Its session id is what tells it apart from the "Stop" events sent in the loop.
    sendAll(silent, R"({"event":"Early","session_id":"partial"})");
    char byte = 0;
    bool closed = false;
    // A new client every 50 ms: each makes the watcher look at the waiting connections again.
    for (int i = 0; i < 100 && !closed; ++i) {
        // If a new client restarted the wait of the older ones, this connection would never reach
        // its 300 ms, because a client comes about every 50 ms. The loop gives up after 100
        // rounds, roughly five seconds.
        sendPieces(live.watcher.socketPath(), {line({{"event", "Stop"}, {"seq", i}})});
        processEventsFor(50ms);
        closed = ::recv(silent, &byte, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(closed) << "closed by the server once it was silent for the idle time";
    // Handled on the main thread, which may hear of it after the close.
    EXPECT_TRUE(waitUntil([&] {
        return std::any_of(live.events.begin(), live.events.end(),
                           [](const DeliveredEvent& event) { return event.sessionId == QLatin1String("partial"); });
    })) << "what it sent is still handled";
    ::close(silent);
}

TEST_F(EventWatcherHome, OpenConnectionsAreBoundedAndTheBoundIsLogged)
{
    LogCapture log;
    LiveWatcher live({.lineTimeout = 300ms, .maxConnections = 3});
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(connectTo(live.watcher.socketPath()));
    // Waits for the message before the next client connects, so that the "Stop" line really meets
    // a full watcher. It can be read only after one of the three silent connections has used up
    // its 300 ms.
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("3 connections open, the most allowed; new ones wait")); }));
    sendPieces(live.watcher.socketPath(), {line({{"event", "Stop"}})});
    EXPECT_TRUE(live.waitForEvents(1)) << "accepted once an idle one is closed";
    for (const int fd : silent)
        ::close(fd);
}

// ---- Budgets against clients that hold the socket ---------------------------------------

// Connections of this process that one thread keeps sending a byte each, never a line feed.
class TricklingClients {
public:
    // All connections are made before the thread starts, and the list does not change after that,
    // so the thread and closedByTheApp() can both read it without a lock.
    TricklingClients(const QString& socketPath, int count, std::chrono::milliseconds pause)
    {
        for (int i = 0; i < count; ++i)
            m_fds.push_back(connectTo(socketPath));
        m_thread = std::thread([this, pause] {
            while (!m_stop) {
                // The watcher may close a connection at any moment: MSG_NOSIGNAL turns the signal
                // that would end the test process into an error, and MSG_DONTWAIT keeps one full
                // socket from holding up the others. The result is ignored because a failed send
                // is expected here.
                for (const int fd : m_fds)
                    (void)!::send(fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(pause);
            }
        });
    }
    // The thread must have ended before the descriptors are closed, since their numbers could be
    // given out again while it is still sending. Joining may take up to one pause.
    ~TricklingClients()
    {
        m_stop = true;
        m_thread.join();
        for (const int fd : m_fds)
            ::close(fd);
    }
    // The thread holds a pointer to this object, which a copy or a move would leave pointing at
    // the wrong one.
    Q_DISABLE_COPY_MOVE(TricklingClients)

    [[nodiscard]] int closedByTheApp() const
    {
        // Looks without taking bytes out (MSG_PEEK) and without waiting, so it can be called again
        // and again. A result of 0 means the other side has closed; an open connection with
        // nothing to read gives -1 and is not counted.
        char byte = 0;
        return int(std::count_if(m_fds.begin(), m_fds.end(),
                                 [&](int fd) { return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0; }));
    }

private:
    std::vector<int> m_fds;
    // Written by the destructor while the thread reads it, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(EventWatcherHome, AConnectionThatTricklesIsClosedOnceItsLineOutlastsItsTime)
{
    // With a byte every 50 ms no connection is ever silent for 300 ms, so a limit on silence alone
    // would not close them. The time has to run for the line as a whole.
    LiveWatcher live({.lineTimeout = 300ms});
    const TricklingClients clients(live.watcher.socketPath(), 3, 50ms);
    EXPECT_TRUE(waitUntil([&] { return clients.closedByTheApp() == 3; }, 5s))
        << "a byte every 50 ms does not keep a line that never ends alive";
    sendPieces(live.watcher.socketPath(), {line({{"event", "Stop"}})});
    EXPECT_TRUE(live.waitForEvents(1));
}

TEST_F(EventWatcherHome, ARealPermissionHookIsTakenUpWhileOneProcessHoldsManyConnections)
{
    useBuiltHookHelper();
    HookInstaller::installAll();
    LogCapture log;
    // The time for a line is 30 s, so it plays no part here and the closing seen below comes from
    // the share per process. Of 40 connections 8 are kept and 32 closed, which leaves 12 of the 20
    // places for others.
    LiveWatcher live({.lineTimeout = 30s, .maxConnections = 20, .maxConnectionsPerPeer = 8});
    const TricklingClients flood(live.watcher.socketPath(), 40, 100ms);
    EXPECT_TRUE(waitUntil([&] { return flood.closedByTheApp() == 32; })) << "those past its share are closed at once";
    // One message has to stand for all 32 refusals, or a flood of connections would flood the log
    // as well.
    EXPECT_EQ(log.lines().filter(QStringLiteral("holds 8 connections, the most allowed")).size(), 1);

    const QJsonObject request = fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
    // The script runs as a process of its own, so its connection does not count against the share
    // this test process has used up.
    auto hook = startScript(HookInstaller::permissionRequestHookScriptPath(), QJsonDocument(request).toJson());
    ASSERT_TRUE(live.waitForEvents(1));
    const QString id = live.events[0].payload.value(QLatin1String("hook_request_id")).toString();
    // A decision is accepted only for an id that is waiting, so this has to hold before
    // deliverDecision() is called.
    ASSERT_TRUE(waitUntil([&] { return live.watcher.isWaiting(id); })) << "the hook heard that the app took it up";
    ASSERT_TRUE(live.watcher.deliverDecision(id, QStringLiteral("allow")));
    const ScriptRun run = finishScript(*hook);
    EXPECT_TRUE(run.standardOutput.contains(R"("behavior": "allow")")) << run.standardOutput.constData();
}

TEST_F(EventWatcherHome, LinesStillArrivingShareOneBudgetAndTheLongestGoesFirst)
{
    constexpr qsizetype kBudget = 1024 * 1024;
    LogCapture log;
    LiveWatcher live({.lineBufferBudget = kBudget});
    std::atomic<bool> sending{true};
    std::atomic<qsizetype> most{0};
    // Samples the buffered total from a second thread, because the main thread is busy sending and
    // waiting. Only this thread writes the maximum, so reading and storing it in two steps loses
    // nothing; it is joined before the value is checked.
    std::thread sampler([&] {
        while (sending) {
            most = std::max<qsizetype>(most, live.watcher.bufferedLineBytes());
            std::this_thread::sleep_for(200us);
        }
    });
    std::vector<int> unterminated;
    // Six unfinished lines of 400 KiB make 2400 KiB against a budget of 1024 KiB. Two fit whole
    // (800 KiB) and a third passes the limit, so the watcher has to give lines up while the
    // clients are still connected.
    for (int i = 0; i < 6; ++i) {
        unterminated.push_back(connectTo(live.watcher.socketPath()));
        sendAll(unterminated.back(), QByteArray(400 * 1024, 'x'));
    }
    sendPieces(live.watcher.socketPath(), {line({{"event", "Stop"}})});
    const bool arrived = live.waitForEvents(1);
    sending = false;
    sampler.join();
    EXPECT_TRUE(arrived) << "a hook's short line still gets through";
    EXPECT_GT(most, 0);
    EXPECT_LE(most, kBudget);
    for (const int fd : unterminated)
        ::close(fd);
    // Once the clients are gone, their unfinished bytes must leave the shared count too; otherwise
    // the budget would shrink with each broken connection.
    EXPECT_TRUE(waitUntil([&] { return live.watcher.bufferedLineBytes() == 0; }));
    EXPECT_GE(log.lines().filter(QStringLiteral("passed 1048576 bytes together")).size(), 3);
}

TEST_F(EventWatcherHome, TheSocketGoesWithTheWatcherAndOneLeftByACrashIsReplaced)
{
    QString path;
    {
        EventWatcher earlier({}, releaseFreedHeap);
        earlier.startListening();
        path = earlier.socketPath();
    }
    EXPECT_FALSE(QFileInfo::exists(path)) << "hooks of an app that quit find no socket";

    // Binding creates the socket file, and closing the descriptor does not remove it. That leaves
    // what a crash leaves: a file at the path with nobody listening.
    const int crashed = bindWithoutListening(path);
    ASSERT_GE(crashed, 0);
    ::close(crashed);
    LiveWatcher live;
    ASSERT_TRUE(live.watcher.isListening());
    sendPieces(path, {line({{"event", "Stop"}})});
    ASSERT_TRUE(live.waitForEvents(1));

    // A watcher that lost its socket file to a newer one leaves that file alone when it goes.
    {
        EventWatcher older({}, releaseFreedHeap);
        older.startListening();
        // Starting again takes the path back from "older", which is then destroyed at the end of
        // this block. If it removed the file by path alone, the next client would find no socket.
        live.watcher.startListening();
    }
    sendPieces(path, {line({{"event", "Stop"}})});
    EXPECT_TRUE(live.waitForEvents(2));
}

TEST_F(EventWatcherHome, APathTooLongForASocketIsRefusedNotCut)
{
    LogCapture log;
    // A Unix socket address has room for about a hundred bytes, and the file name alone has 120.
    // Cutting it would bind a different path from the one hooks connect to, so the watcher must
    // report ENAMETOOLONG and not listen.
    EventWatcher watcher(tempHome.temp() + QLatin1Char('/') + QString(120, QLatin1Char('s')), {}, releaseFreedHeap);
    watcher.startListening();
    EXPECT_FALSE(watcher.isListening());
    EXPECT_TRUE(log.contains(QStringLiteral("[EventWatcher] bind() failed: %1").arg(ENAMETOOLONG)));
}

TEST_F(EventWatcherHome, EventsQueuedForAWatcherThatIsGoneAreDropped)
{
    int calls = 0;
    QString socketPath;
    {
        EventWatcher watcher({}, releaseFreedHeap);
        watcher.onEvent = [&](const QString&, const QString&, const QString&) { ++calls; };
        watcher.startListening();
        socketPath = watcher.socketPath();
        // Events are logged and handed over one after another: once the second is logged, the
        // first one's delivery is queued. The main loop must not run meanwhile, or the delivery
        // would happen before the watcher is gone.
        sendPieces(socketPath, {line({{"event", "Stop"}}) + line({{"event", "Stop"}})});
        // Polls the log file with a plain sleep, for up to five seconds, because waitUntil() would
        // run the main loop.
        for (int i = 0; i < 500 && eventsLog().size() < 2; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(eventsLog().size(), 2);
    }
    // The queued delivery gets its turn only now, after the watcher's destructor. It must notice
    // that and call no handler; the counter lives outside the block, so a wrong call would be
    // seen.
    processEventsFor(100ms);
    EXPECT_EQ(calls, 0);
}

TEST_F(EventWatcherLive, ManyConcurrentClientsLoseAndRepeatNothingAndEachKeepsItsOrder)
{
    LogCapture quiet;
    constexpr int kClients = 20;
    constexpr int kPerClient = 50;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because the loop changes it while the threads
        // run; the rest is shared by reference and outlives them.
        clients.emplace_back([&, c] {
            for (int i = 0; i < kPerClient; ++i)
                sendPieces(live.watcher.socketPath(),
                           {line({{"event", "Stop"}, {"session_id", QStringLiteral("c%1").arg(c)}, {"seq", i}})});
        });
    }
    const bool all = waitUntil([&] { return live.events.size() >= kClients * kPerClient; }, 60s);
    for (auto& client : clients)
        client.join();
    // The wait above ends as soon as enough events are there. This extra time lets repeated ones
    // arrive, so the exact count below can catch them.
    processEventsFor(100ms);
    ASSERT_TRUE(all) << live.events.size();
    // Each client is one session whose hooks run one after another: its events keep their order.
    QHash<QString, int> next;
    int outOfOrder = 0;
    for (const auto& event : live.events) {
        // A session not seen before starts at 0, the first number each client sends. The expected
        // number goes up with each event whatever arrived: for 0, 2, 1 the second and third both
        // differ, so one swap counts as two.
        int& expected = next[event.sessionId];
        outOfOrder += event.payload.value(QLatin1String("seq")).toInt() != expected;
        ++expected;
    }
    EXPECT_EQ(live.events.size(), kClients * kPerClient);
    EXPECT_EQ(next.size(), kClients);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(eventsLog().size(), kClients * kPerClient);
    EXPECT_EQ(live.unpairedCalls, 0);
}

// ---- Hooks that wait for an answer -----------------------------------------------------

QByteArray waitingRequest(const QString& id, const char* event = "PermissionRequest")
{
    // The "hook_request_id" key is what makes the watcher treat a line as coming from a hook that
    // stays connected for an answer.
    return line({{"event", QLatin1String(event)}, {"session_id", "s1"}, {"hook_request_id", id}});
}

QJsonObject status(const QString& id, const char* state)
{
    return {{"hook_request_id", id}, {"status", QLatin1String(state)}};
}

TEST_F(EventWatcherLive, AWaitingHookHearsAtOnceAndLaterItsAnswerOnItsOwnConnection)
{
    QList<QString> calls;
    // Returning true takes the request up. The note records whether the call came on the main
    // queue and, by its place in the list, that the decision is made before the event is handed
    // on.
    live.watcher.onWaitingRequest = [&](const EventWatcher::Event& event) {
        calls.append(QStringLiteral("decide ") + event.requestId + (MainQueue::isCurrent() ? " on main" : ""));
        return true;
    };
    // The old handler is copied into the lambda before it is replaced and is called from it, so
    // that LiveWatcher still sees each event.
    live.watcher.onEvent = [&, forward = live.watcher.onEvent](const QString& e, const QString& s, const QString& c) {
        calls.append(QStringLiteral("event ") + e);
        forward(e, s, c);
    };
    SocketClient hook(live.watcher.socketPath());
    hook.send(waitingRequest(QStringLiteral("r-1")));
    EXPECT_EQ(hook.readReply(), status(QStringLiteral("r-1"), "waiting"));
    ASSERT_TRUE(live.waitForEvents(1));
    EXPECT_EQ(calls, (QList<QString>{QStringLiteral("decide r-1 on main"), QStringLiteral("event PermissionRequest")}));
    EXPECT_EQ(live.events[0].payload.value(QLatin1String("hook_request_id")).toString(), QStringLiteral("r-1"));
    EXPECT_TRUE(live.watcher.isWaiting(QStringLiteral("r-1")));

    // "ask" is not a decision the watcher passes on, and nobody waits under "r-2". Neither call
    // may use up the waiting request, as the accepted answer on the next line shows.
    EXPECT_FALSE(live.watcher.deliverDecision(QStringLiteral("r-1"), QStringLiteral("ask")));
    EXPECT_FALSE(live.watcher.deliverDecision(QStringLiteral("r-2"), QStringLiteral("allow")));
    ASSERT_TRUE(live.watcher.deliverDecision(QStringLiteral("r-1"), QStringLiteral("deny"), QStringLiteral("not now")));
    EXPECT_EQ(hook.readReply(), (QJsonObject{{"hook_request_id", "r-1"}, {"decision", "deny"}, {"reason", "not now"}}));
    EXPECT_TRUE(hook.waitForClose());
    EXPECT_FALSE(live.watcher.isWaiting(QStringLiteral("r-1")));
}

TEST_F(EventWatcherLive, APermissionRequestIsAcknowledgedWithinTheHooksLimitDuringABurstOfEvents)
{
    LogCapture quiet;
    constexpr int kBurst = 10000;
    constexpr auto kHookLimit = 2s;  // the hook gives up waiting for the acknowledgement after this
    int delivered = 0;
    // Each event costs the main thread a little, as the app's handlers do: the burst takes seconds.
    live.watcher.onEvent = [&](const QString&, const QString&, const QString&) {
        // Busy waiting keeps the main thread occupied for 300 µs per event, so 10000 events need
        // at least 3 s, longer than the 2 s the hook allows. An acknowledgement that queued behind
        // all of them would risk coming too late.
        const auto until = std::chrono::steady_clock::now() + 300us;
        while (std::chrono::steady_clock::now() < until) {
        }
        ++delivered;
    };
    std::atomic<bool> burstSent = false;
    std::thread burst([&] {
        for (int i = 0; i < kBurst; ++i)
            sendPieces(live.watcher.socketPath(),
                       {line({{"event", i % 2 ? "Stop" : "UserPromptSubmit"}, {"session_id", QStringLiteral("s%1").arg(i / 2)}})});
        burstSent = true;
    });
    // The hook starts only when the whole burst has been sent and delivery is under way, so its
    // request arrives behind all the other events.
    ASSERT_TRUE(waitUntil([&] { return burstSent.load() && delivered > 0; }, 60s));
    burst.join();

    std::atomic<bool> answered = false;
    QJsonObject reply;
    int deliveredWhenAnswered = 0;
    std::thread hook([&] {
        SocketClient client(live.watcher.socketPath());
        client.send(waitingRequest(QStringLiteral("during-burst")));
        reply = client.readReply(kHookLimit);
        answered = true;
    });
    // The condition is tried repeatedly on the main thread, between deliveries. It notes the
    // progress until the hook has its reply, so the number left over is the last one seen before
    // the answer.
    waitUntil([&] {
        if (answered)
            return true;
        deliveredWhenAnswered = delivered;
        return false;
    }, 10s);
    hook.join();
    EXPECT_EQ(reply, status(QStringLiteral("during-burst"), "waiting"));
    EXPECT_LT(deliveredWhenAnswered, kBurst) << "answered ahead of the events still to be delivered";
}

TEST_F(EventWatcherHome, ByDefaultOnlyPermissionRequestsThatReachAHandlerAreTakenUp)
{
    struct Case {
        const char* name;
        bool handled;
        const char* event;
        const char* expected;
    };
    // Two conditions must hold for a request to be taken up by default: the event is a permission
    // request, and someone receives events. The second and third cases each break just one of
    // them.
    const Case cases[] = {
        {"handled permission request", true, "PermissionRequest", "waiting"},
        {"another event", true, "Stop", "refused"},
        {"nobody receives events", false, "PermissionRequest", "refused"},
    };
    for (const Case& c : cases) {
        // A new watcher for each case, so the id "id" is free again and no handler is left over
        // from the case before.
        EventWatcher watcher({}, releaseFreedHeap);
        if (c.handled)
            watcher.onRawEvent = [](const QString&, const QJsonObject&) {};
        watcher.startListening();
        SocketClient hook(watcher.socketPath());
        hook.send(waitingRequest(QStringLiteral("id"), c.event));
        EXPECT_EQ(hook.readReply(), status(QStringLiteral("id"), c.expected)) << c.name;
        if (std::string(c.expected) == "waiting")
            EXPECT_TRUE(watcher.isWaiting(QStringLiteral("id"))) << c.name;
        else
            EXPECT_TRUE(hook.waitForClose()) << c.name;
    }
}

TEST_F(EventWatcherLive, ARequestIdThatIsTakenOrUnusableNeverWaits)
{
    SocketClient first(live.watcher.socketPath());
    first.send(waitingRequest(QStringLiteral("same")));
    EXPECT_EQ(first.readReply(), status(QStringLiteral("same"), "waiting"));
    SocketClient second(live.watcher.socketPath());
    second.send(waitingRequest(QStringLiteral("same")));
    // The id belongs to whoever asked first. The second hook is told so and closed, and the first
    // keeps waiting, which the later isWaiting() and "ended" reply confirm.
    EXPECT_EQ(second.readReply(), status(QStringLiteral("same"), "refused"));
    EXPECT_TRUE(second.waitForClose());

    SocketClient unusable(live.watcher.socketPath());
    unusable.send(waitingRequest(QStringLiteral("../x")));
    EXPECT_TRUE(unusable.waitForClose()) << "closed like any event's connection, without a reply";
    // Three events: both requests named "same" and the one with the unusable id. Refusing to let a
    // hook wait does not drop its event.
    ASSERT_TRUE(live.waitForEvents(3)) << "each still reaches the app";
    EXPECT_TRUE(live.watcher.isWaiting(QStringLiteral("same")));

    ASSERT_TRUE(live.watcher.endRequest(QStringLiteral("same")));
    EXPECT_EQ(first.readReply(), status(QStringLiteral("same"), "ended"));
    EXPECT_TRUE(first.waitForClose());
}

TEST_F(EventWatcherLive, AHookThatGoesAwayNoLongerWaits)
{
    {
        // The client disconnects when this block ends, without having received a decision.
        SocketClient hook(live.watcher.socketPath());
        hook.send(waitingRequest(QStringLiteral("gone")));
        EXPECT_EQ(hook.readReply(), status(QStringLiteral("gone"), "waiting"));
    }
    // The watcher learns of the closed connection a little later, so the state is polled. After
    // that there is nothing left to end, and endRequest() must say so by returning false.
    EXPECT_TRUE(waitUntil([&] { return !live.watcher.isWaiting(QStringLiteral("gone")); }));
    EXPECT_FALSE(live.watcher.endRequest(QStringLiteral("gone")));
}

}  // namespace

// ---- Peers -------------------------------------------------------------------------------

TEST_F(EventWatcherHome, AnotherUsersProcessIsRefusedWithOneLogLine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // A folder and socket the other user can reach, so only the peer check stands in the way.
    QTemporaryDir folder(QStringLiteral("/tmp/vb-peer-XXXXXX"));  // outside the private test folders
    ASSERT_TRUE(folder.isValid());
    // QTemporaryDir creates a folder only its owner can enter. The other user needs at least the
    // right to pass through it to reach the socket.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString path = folder.filePath(QStringLiteral("s.sock"));
    EventWatcher watcher(path, {}, releaseFreedHeap);
    QStringList delivered;
    watcher.onRawEvent = [&](const QString& event, const QJsonObject&) { delivered << event; };
    watcher.startListening();
    ASSERT_TRUE(watcher.isListening());
    // Connecting to a Unix socket needs write permission on its file. This has to follow
    // startListening(), which creates the file.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0777), 0);

    LogCapture log;
    QProcess other;
    // Runs the client under user and group 65534. Only the send is inside the "try", so an exit
    // code of 0 shows that connect() worked and the refusal came after it, not from file
    // permissions.
    other.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                 QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                 QStringLiteral("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                                "try: s.sendall(b'{\"event\":\"Forged\"}\\n')\nexcept OSError: pass  # refused at once"),
                 path});
    ASSERT_TRUE(other.waitForFinished(10000));
    ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    // Sent from this process, and so from the watcher's own user, after the other client has
    // finished. It gives the test something to wait for and shows that the refusal did not stop
    // the watcher from serving its own user.
    sendPieces(path, {line({{"event", "Own"}})});
    ASSERT_TRUE(waitUntil([&] { return !delivered.isEmpty(); }));
    EXPECT_EQ(delivered, QStringList{QStringLiteral("Own")});
    EXPECT_EQ(log.lines().filter(QStringLiteral("refused a connection from uid 65534")).size(), 1);
}
