/*
 * Appends bytes to log files in a temporary home and checks what LogTailer hands to its callback.
 * The fixture turns each delivery into one "agent|text" string in a shared list, and the tests
 * wait for that list to grow before they compare entries. The totals run on through a test, so a
 * later wait names the sum of deliveries so far, not the number of new ones. Where nothing more
 * should arrive, the event loop runs a little longer before the list is checked.
 */
#include "agents/LogTailer.h"

#include "support/EventLoop.h"
#include "support/TestFiles.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

class LogTailerTest : public TempHomeTest {
protected:
    LogTailerTest()
    {
        // Agent and text are joined into one string, so a single comparison checks who delivered,
        // what was delivered and how lines were grouped. Lines delivered together stay in one
        // entry with their newlines inside.
        tailer.onOutput = [this](Agent agent, const QString& text) {
            outputs.append(Agents::rawValue(agent) + QLatin1Char('|') + text);
        };
        folder = tempHome.path(QStringLiteral(".claude/logs"));
        QDir().mkpath(folder);
    }

    // Waits for `count` deliveries in all.
    bool waitFor(qsizetype count) { return waitUntil([&] { return outputs.size() >= count; }, 5s); }

    LogTailer tailer;
    QString folder;
    QStringList outputs;
};

}  // namespace

TEST_F(LogTailerTest, LogDirectoriesOfTheThreeAgentsWithLogs)
{
    const auto dirs = LogTailer::logDirectories();
    EXPECT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs.at(Agent::claude), tempHome.path(QStringLiteral(".claude/logs")));
    EXPECT_EQ(dirs.at(Agent::aider), tempHome.path(QStringLiteral(".aider/logs")));
    EXPECT_EQ(dirs.at(Agent::codex), tempHome.path(QStringLiteral(".codex/logs")));
    EXPECT_FALSE(dirs.count(Agent::gemini));
}

TEST_F(LogTailerTest, LatestLogFileChoosesTheNewestPlainLogOrText)
{
    const QDateTime base = QDateTime::currentDateTime().addSecs(-1000);
    const QString log = tempHome.write(QStringLiteral(".claude/logs/a.log"), "x");
    const QString txt = tempHome.write(QStringLiteral(".claude/logs/b.txt"), "x");
    const QString json = tempHome.write(QStringLiteral(".claude/logs/c.json"), "x");
    const QString upper = tempHome.write(QStringLiteral(".claude/logs/d.LOG"), "x");
    const QString outside = tempHome.write(QStringLiteral("elsewhere/secret.log"), "x");
    // The times rise from a.log to the file outside, so b.txt at +10 can win only if c.json at +20
    // and the upper-case d.LOG at +30 do not count as logs.
    setModified(log, base);
    setModified(txt, base.addSecs(10));
    setModified(json, base.addSecs(20));
    setModified(upper, base.addSecs(30));
    setModified(outside, base.addSecs(40));
    EXPECT_EQ(LogTailer::latestLogFile(folder), txt);

    // A link named like a log, even the newest entry, and a folder named like one are never chosen.
    ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/link.log")));
    QDir().mkpath(folder + QStringLiteral("/dir.log"));
    EXPECT_EQ(LogTailer::latestLogFile(folder), txt);

    // At +50 a.log passes b.txt at +10, which shows that the modification time decides and an
    // earlier answer is not kept.
    setModified(log, base.addSecs(50));
    EXPECT_EQ(LogTailer::latestLogFile(folder), log);

    // The folder itself reached through a link still works.
    ASSERT_TRUE(QFile::link(folder, tempHome.path(QStringLiteral("logs-link"))));
    // The result keeps the path it was asked with: the link's name stays in it and is not resolved
    // to the real folder.
    EXPECT_EQ(LogTailer::latestLogFile(tempHome.path(QStringLiteral("logs-link"))),
              tempHome.path(QStringLiteral("logs-link/a.log")));

    EXPECT_FALSE(LogTailer::latestLogFile(tempHome.path(QStringLiteral("missing"))).has_value());
    EXPECT_FALSE(LogTailer::latestLogFile(tempHome.path(QStringLiteral("elsewhere/none"))).has_value());
}

TEST_F(LogTailerTest, DeliversOnlyNewCompleteLines)
{
    const QString path = tempHome.write(QStringLiteral(".claude/logs/session.log"), "old line\n");
    // Tailing starts at the current end of the file, so "old line" must not show up in the first
    // delivery.
    tailer.startTailing(Agent::claude, path);
    EXPECT_TRUE(tailer.isTailing(Agent::claude));

    appendBytes(path, "first\nsecond\n");
    ASSERT_TRUE(waitFor(1));
    EXPECT_THAT(outputs, ElementsAre("claude|first\nsecond"));

    // A line cut across two writes, and a character cut inside its UTF-8 bytes: one delivery, whole.
    const QByteArray accented = QStringLiteral("caf\u00e9 done").toUtf8();  // é is 0xC3 0xA9
    // The é starts at index 3, after "caf", so cut is 4: the first part ends with 0xC3 and the
    // second begins with 0xA9. Decoding either part alone would spoil the character.
    const qsizetype cut = accented.indexOf('\xc3') + 1;
    appendBytes(path, "hel");
    // Running the loop between the writes gives the tailer a chance to read each fragment by
    // itself. Without it the three appends could be read as one and the joining would go untested.
    processEventsFor(100ms);
    appendBytes(path, "lo, " + accented.left(cut));
    processEventsFor(100ms);
    // One write ends the pending line, adds two empty lines and starts another. The expected text
    // keeps the carriage return, shows nothing for the empty lines, and "last" waits for its own
    // newline.
    appendBytes(path, accented.mid(cut) + "\r\n\n\nlast");
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(outputs[1], QStringLiteral("claude|hello, caf\u00e9 done\r"));
    appendBytes(path, " words\n");
    ASSERT_TRUE(waitFor(3));
    EXPECT_EQ(outputs[2], QStringLiteral("claude|last words"));
}

TEST_F(LogTailerTest, BadAndOverlongLinesAreDroppedAlone)
{
    const QString path = tempHome.write(QStringLiteral(".claude/logs/session.log"), "");
    tailer.startTailing(Agent::claude, path);
    // 0xFF and 0xFE cannot occur in UTF-8, so the middle line is undecodable. Its neighbours still
    // arrive, joined as if it had not been there.
    appendBytes(path, "before\n\xff\xfe broken\nafter\n");
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(outputs[0], QStringLiteral("claude|before\nafter"));

    // Pins the length limit from both sides: a line of 10,000 bytes is delivered, one of 10,001 is
    // dropped, and "next" follows directly after the first.
    const QByteArray longest(10'000, 'a');
    appendBytes(path, longest + "\n" + QByteArray(10'001, 'b') + "\nnext\n");
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(outputs[1], QStringLiteral("claude|") + QString::fromLatin1(longest) + QStringLiteral("\nnext"));

    // A line without end bigger than a read is let go, and what follows its end still arrives.
    appendBytes(path, QByteArray(1'500'000, 'c'));
    processEventsFor(100ms);
    // The leading "ccc" still belongs to the oversized line, so it must be thrown away up to the
    // newline instead of being taken for a fresh line.
    appendBytes(path, "ccc\nafter the flood\n");
    ASSERT_TRUE(waitFor(3));
    EXPECT_EQ(outputs[2], QStringLiteral("claude|after the flood"));
}

TEST_F(LogTailerTest, StopEndsDeliveryAndOtherAgentsAreIndependent)
{
    const QString claudeLog = tempHome.write(QStringLiteral(".claude/logs/c.log"), "");
    const QString codexLog = tempHome.write(QStringLiteral(".codex/logs/x.log"), "");
    tailer.startTailing(Agent::claude, claudeLog);
    tailer.startTailing(Agent::codex, codexLog);
    // The file does not exist, so the start does not take hold and the agent is not reported as
    // tailed.
    tailer.startTailing(Agent::aider, tempHome.path(QStringLiteral(".aider/logs/missing.log")));
    EXPECT_FALSE(tailer.isTailing(Agent::aider));

    appendBytes(claudeLog, "c1\n");
    appendBytes(codexLog, "x1\n");
    // Both first lines must be in before claude is stopped, otherwise "c1" could be lost to the
    // stop and the final list would differ.
    ASSERT_TRUE(waitFor(2));
    tailer.stopTailing(Agent::claude);
    tailer.stopTailing(Agent::gemini);  // never followed: nothing happens
    appendBytes(claudeLog, "c2\n");
    appendBytes(codexLog, "x2\n");
    ASSERT_TRUE(waitFor(3));
    // The third entry may arrive before a wrongly delivered "c2" would, so the loop runs on to let
    // one show. The comparison ignores order because the two files are read independently.
    processEventsFor(100ms);
    EXPECT_THAT(outputs, ::testing::UnorderedElementsAre("claude|c1", "codex|x1", "codex|x2"));
}

TEST_F(LogTailerTest, MovesOnToANewerLogFile)
{
    const QString first = tempHome.write(QStringLiteral(".claude/logs/1.log"), "");
    tailer.startTailing(Agent::claude, first);
    appendBytes(first, "one\nunfinished");
    // Only "one" is complete. "unfinished" has no newline and is held back until the tailer leaves
    // this file.
    ASSERT_TRUE(waitFor(1));
    // File times are coarse: make the order of the files plain.
    const QDateTime past = QDateTime::currentDateTime().addSecs(-60);
    setModified(first, past);

    // A new log appears: the old one's unfinished last line is delivered, then the new file.
    const QString second = folder + QStringLiteral("/2.log");
    appendBytes(second, "two\n");
    ASSERT_TRUE(waitFor(3));
    EXPECT_THAT(outputs, ElementsAre("claude|one", "claude|unfinished", "claude|two"));
    appendBytes(first, "stale\n");
    // Appending renews the file's time, so it is set back again. Otherwise 1.log could count as
    // the newest and draw the tailer back.
    setModified(first, past);
    appendBytes(second, "three\n");
    ASSERT_TRUE(waitFor(4));
    EXPECT_EQ(outputs[3], QStringLiteral("claude|three"));

    // Rotation by renaming: the old file moves away and a new one takes its name.
    ASSERT_TRUE(QFile::rename(second, second + QStringLiteral(".1")));
    // Creates a new file under the name the tailer already follows, so the path alone cannot tell
    // it that the file has changed.
    appendBytes(second, "four\n");
    ASSERT_TRUE(waitFor(5));
    EXPECT_EQ(outputs[4], QStringLiteral("claude|four"));
    // Leaves time for a repeat: reading the renamed or the new file a second time would push the
    // count past five.
    processEventsFor(100ms);
    EXPECT_EQ(outputs.size(), 5) << outputs.join(QLatin1Char(',')).toStdString();
}
