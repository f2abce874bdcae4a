/*
 * Checks the text side of permission pushes and the realtime trace. permissionContentSignature()
 * joins session, tool and a digest so that equal requests compare equal; sanitizePushText() strips
 * terminal control sequences from push text; BackendMirror::realtimeLog() writes one line per
 * message and starts a new file once the old one is full.
 */
#include "backend/PermissionPushText.h"
#include "backend/BackendMirror.h"
#include "platform/Paths.h"

#include "support/TempHome.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace PermissionPushText;

TEST(PermissionPushText, TheSignatureNamesOneRequestByItsWholeContent)
{
    // The digest covers tool and description joined by a bar, here with nothing after it, and
    // keeps the first 16 of SHA-256's 64 hex digits.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash("Bash|", QCryptographicHash::Sha256).toHex().left(16));
    EXPECT_EQ(permissionContentSignature("s1", "Bash", std::nullopt), "s1|Bash|" + digest);
    EXPECT_EQ(permissionContentSignature("s1", "Bash", QString()), permissionContentSignature("s1", "Bash", std::nullopt));
    // One trailing space is enough to make another request, so the description must not be trimmed
    // before hashing.
    EXPECT_NE(permissionContentSignature("s1", "Bash", "ls"), permissionContentSignature("s1", "Bash", "ls "));
    EXPECT_NE(permissionContentSignature("s1", "Bash", "ls"), permissionContentSignature("s2", "Bash", "ls"));
}

TEST(PermissionPushText, PushTextLosesEveryTerminalControlSequence)
{
    const QString esc(QChar(0x1b));
    const QString bel(QChar(0x07));
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {esc + "[1;31mword" + esc + "[0m", "word"},
        {"[1;31mword", "word"},                              // a colour code that lost its escape
        {esc + "]0;title" + bel + "plain", "plain"},          // a window title ended by BEL
        {esc + "]8;;http://x" + esc + "\\link", "link"},      // ended by ST
        {esc + "Pq#0;2" + esc + "\\after", "after"},          // device control string
        {esc + "Mup " + esc + "Edown", "up down"},           // two-character escapes
        {"  spaced  ", "  spaced  "},                          // not trimmed
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitizePushText(c.input), c.expected) << c.input.toStdString();
    EXPECT_EQ(sanitizePushText(std::nullopt), QString());
    EXPECT_EQ(sanitizePushText(QString()), QString());
}

// The realtime trace takes what the phone sends: one line per message, and bounded in size.
TEST(RealtimeLog, EachMessageIsOneLineAndAFullFileMovesAside)
{
    TempHome home;
    const QString path = Paths::runtimeFile("vestibrook-realtime.log").value();
    BackendMirror::realtimeLog("guard failed: sessionId=a\nforged line");
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().count('\n'), 1) << "a line feed in a row's value cannot forge a second line";
    log.close();

    // Fills the file to 4 MiB, 4,194,304 bytes, directly, so that the next call finds it full.
    ASSERT_TRUE(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
    log.write(QByteArray(4 * 1024 * 1024, 'x'));
    log.close();
    BackendMirror::realtimeLog("after the cap");
    EXPECT_EQ(QFileInfo(path + ".1").size(), 4 * 1024 * 1024);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().endsWith(" after the cap\n"));
    // A fixed time stands for any stamp of that length: 9 bytes with the space plus 14 for the
    // message and line feed make 23, so the new file holds this line alone.
    EXPECT_EQ(QFileInfo(path).size(), QByteArray("00:00:00 after the cap\n").size());
}
