/*
 * Plays named alert sounds through a fake player script and checks which command line results.
 * Each test builds a sound directory and a program directory in a temporary home and gives both to
 * FreedesktopSounds, so sounds and players installed on the machine play no part. The script
 * leaves its arguments in a file, which the test polls or, when nothing should play, expects to be
 * absent.
 */
#include "platform/SystemSounds.h"
#include "support/EventLoop.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QFile>
#include <QThreadPool>

namespace {

class SystemSoundsTest : public TempHomeTest {
protected:
    QString soundDir() const { return tempHome.path(QStringLiteral("sounds")); }
    QString binDir() const { return tempHome.path(QStringLiteral("bin")); }

    // A stand-in player that writes its arguments to a file.
    void installPlayer(const QString& name)
    {
        const QString script = tempHome.write(
            QStringLiteral("bin/") + name,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + tempHome.path(QStringLiteral("played")).toUtf8() + "\"\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Splits the file at line ends and drops the empty piece after the last one, so two arguments
    // give two entries. An empty argument would be dropped too.
    QStringList playedArguments() const
    {
        return QString::fromUtf8(tempHome.read(QStringLiteral("played"))).split(u'\n', Qt::SkipEmptyParts);
    }
};

TEST_F(SystemSoundsTest, AlertNamesPlayTheirThemeSoundsAtTheGivenVolume)
{
    const QString complete = tempHome.write(QStringLiteral("sounds/freedesktop/stereo/complete.oga"), "ogg");
    struct Case {
        const char* player;
        QStringList arguments;
    };
    // The same volume in each player's own scale: pw-play takes the fraction, paplay counts 65536
    // as full, so 0.5 becomes 32768.
    const Case cases[] = {
        {"pw-play", {QStringLiteral("--volume=0.5"), complete}},
        {"paplay", {QStringLiteral("--volume=32768"), complete}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.player);
        // Leaves only the current case's player in the directory; otherwise pw-play would still be
        // there when paplay is tested.
        QFile::remove(tempHome.path(QStringLiteral("bin/pw-play")));
        installPlayer(QLatin1String(c.player));
        // Arguments left by the previous case must not be taken for this one's.
        QFile::remove(tempHome.path(QStringLiteral("played")));
        FreedesktopSounds sounds({{soundDir()}, {binDir()}});
        sounds.play(QStringLiteral("Glass"), 0.5f);
        ASSERT_TRUE(waitUntil([&] { return playedArguments() == c.arguments; })) << playedArguments().join(u' ').toStdString();
    }
}

TEST_F(SystemSoundsTest, NamesWithoutASoundPlayNothing)
{
    installPlayer(QStringLiteral("pw-play"));
    FreedesktopSounds sounds({{soundDir()}, {binDir()}});
    sounds.play(QStringLiteral("Glass"), 0.5f);   // the theme lacks the file
    sounds.play(QStringLiteral("Purr"), 0.5f);    // no theme sound stands for it
    // Lets work queued on the global pool finish first, or the file could be missing merely
    // because nothing had run yet.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_FALSE(QFile::exists(tempHome.path(QStringLiteral("played"))));
}

TEST_F(SystemSoundsTest, WithoutAPlayerCuesAreSilentAndLoggedOnce)
{
    tempHome.write(QStringLiteral("sounds/freedesktop/stereo/complete.oga"), "ogg");
    LogCapture log;
    FreedesktopSounds sounds({{soundDir()}, {binDir()}});
    sounds.play(QStringLiteral("Glass"), 0.5f);
    sounds.play(QStringLiteral("Ping"), 0.5f);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(log.lines().filter(QStringLiteral("[SystemSounds]")).size(), 1);
}

}  // namespace
