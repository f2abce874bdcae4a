/*
 * Exercises the Defaults key-value store, from typed values in a JSON file to concurrent use. A
 * store is built from a path and a writer function: set() changes the value in memory, then hands
 * the whole content to the writer, whose result says whether it was written. Several tests use
 * Defaults::writePrivately and build a second store on the same path to see what reached the disk.
 * Others pass a lambda that counts, fails or delays writes, and the last ones look at the
 * instances shared through Defaults::suite().
 */
#include "platform/Defaults.h"
#include "support/FileOpenRecorder.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

#include <future>
#include <thread>

using DefaultsTest = TempHomeTest;

TEST_F(DefaultsTest, ValuesKeepTheirTypeAcrossARestart)
{
    const QDateTime when = QDateTime::fromString(QStringLiteral("2026-12-13T10:00:00.250Z"), Qt::ISODateWithMs);
    const QVariantMap map{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("x")}};
    const QString path = tempHome.path(QStringLiteral(".config/vestibrook/suite.json"));
    {
        Defaults d(path, Defaults::writePrivately);
        d.set(QStringLiteral("bool"), true);
        d.set(QStringLiteral("int"), 20);
        // A whole number on purpose: a bare JSON number could not tell 8.0 from the integer 8, so
        // the type has to survive beside the value.
        d.set(QStringLiteral("double"), 8.0);
        d.set(QStringLiteral("string"), QStringLiteral("café"));
        d.set(QStringLiteral("date"), when);
        // The length is given because the first byte is a NUL, at which a plain C string would
        // end.
        d.set(QStringLiteral("data"), QByteArray("\x00\xff", 2));
        d.set(QStringLiteral("map"), map);
    }
    // The first store is gone by now, so these values can only come from the file.
    Defaults reread(path, Defaults::writePrivately);
    EXPECT_EQ(reread.object(QStringLiteral("bool")).typeId(), QMetaType::Bool);
    // An int goes in but a 64-bit integer comes back: whole numbers keep their kind, not their
    // width.
    EXPECT_EQ(reread.object(QStringLiteral("int")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(reread.object(QStringLiteral("double")).typeId(), QMetaType::Double);
    EXPECT_TRUE(reread.boolValue(QStringLiteral("bool")));
    EXPECT_EQ(reread.integer(QStringLiteral("int")), 20);
    EXPECT_DOUBLE_EQ(reread.doubleValue(QStringLiteral("double")), 8.0);
    EXPECT_EQ(reread.string(QStringLiteral("string")), QStringLiteral("café"));
    EXPECT_EQ(reread.date(QStringLiteral("date")), when);
    EXPECT_EQ(reread.data(QStringLiteral("data")), QByteArray("\x00\xff", 2));
    EXPECT_EQ(reread.object(QStringLiteral("map")).toMap(), map);
    EXPECT_FALSE(reread.contains(QStringLiteral("missing")));
    EXPECT_FALSE(reread.object(QStringLiteral("missing")).isValid());
}

TEST_F(DefaultsTest, RemovingAndInvalidValuesDeleteTheKey)
{
    const QString path = tempHome.path(QStringLiteral(".config/vestibrook/suite.json"));
    Defaults d(path, Defaults::writePrivately);
    d.set(QStringLiteral("a"), 1);
    d.set(QStringLiteral("b"), 2);
    d.remove(QStringLiteral("a"));
    d.set(QStringLiteral("b"), QVariant());
    // A fresh store reads the file, which shows that the removal was written and not just made in
    // memory.
    EXPECT_FALSE(Defaults(path, Defaults::writePrivately).contains(QStringLiteral("a")));
    EXPECT_FALSE(Defaults(path, Defaults::writePrivately).contains(QStringLiteral("b")));
}

TEST_F(DefaultsTest, MalformedFilesAndEntriesAreLoggedAndSkipped)
{
    struct Case {
        const char* content;
        bool keepsGood;
    };
    // The first content is no JSON and the second is JSON but no object, so nothing is kept. In
    // the third only single entries are wrong, a value not matching its type and an entry that is
    // no object, and the good one beside them must survive.
    const Case cases[] = {
        {"{not json", false},
        {"[1, 2]", false},
        {R"({"good": {"type": "int", "value": 3}, "bad": {"type": "int", "value": "three"}, "odd": 5})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const QString path = tempHome.write(QStringLiteral(".config/vestibrook/broken.json"), c.content);
        // Has to exist before the store does, since the complaints are logged while the
        // constructor loads the file.
        LogCapture log;
        Defaults d(path, Defaults::writePrivately);
        EXPECT_TRUE(log.contains(QStringLiteral("[Defaults]")));
        EXPECT_EQ(d.contains(QStringLiteral("good")), c.keepsGood);
        EXPECT_FALSE(d.contains(QStringLiteral("bad")));
        EXPECT_FALSE(d.contains(QStringLiteral("odd")));
    }
}

TEST_F(DefaultsTest, AFailingWriteIsLoggedOnceUntilWritingWorksAgain)
{
    const QString path = tempHome.path(QStringLiteral(".config/vestibrook/suite.json"));
    Defaults d(path, Defaults::writePrivately);
    d.set(QStringLiteral("a"), 1);
    LogCapture log;
    // A file made read-only is never replaced, so each write fails.
    QFile::setPermissions(path, QFileDevice::ReadOwner);
    // Each value differs from the one before (1, then 0, 1, 2), so all three calls try to write,
    // yet only one line is logged.
    for (int i = 0; i < 3; ++i)
        d.set(QStringLiteral("a"), i);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The first success after a failure is logged; the next one, with 6, is silent. It also rearms
    // the warning, so the failure with 7 is logged anew.
    d.set(QStringLiteral("a"), 5);
    d.set(QStringLiteral("a"), 6);
    QFile::setPermissions(path, QFileDevice::ReadOwner);
    d.set(QStringLiteral("a"), 7);
    const QStringList lines = log.lines().filter(QStringLiteral("[Defaults]"));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("[Defaults] Cannot write %1: Permission denied").arg(path),
                                  QStringLiteral("[Defaults] Writing %1 works again").arg(path),
                                  QStringLiteral("[Defaults] Cannot write %1: Permission denied").arg(path)}));
    // The 7 never reached the disk, so the file still holds the last value written.
    EXPECT_EQ(Defaults(path, Defaults::writePrivately).integer(QStringLiteral("a")), 6);
}

// The app saves some values on every hook event of a kind; the file is written (and synced)
// only when one of them reads differently.
TEST_F(DefaultsTest, OnlyAChangedValueOrAnUnwrittenOneIsWritten)
{
    int writes = 0;
    bool writable = true;
    // Stands in for the disk: it counts the calls, and returning false reports a failed write. It
    // refers to the two locals above, which therefore have to outlive the store.
    Defaults d(tempHome.path(QStringLiteral(".config/vestibrook/suite.json")), [&](const QString&, const QByteArray&) {
        ++writes;
        return writable;
    });
    const QByteArray blob("{\"1a6b917d\":1797382965.904}");
    // The counts in writesAfter are running totals. Bytes "{}" followed by a string "{}" raise the
    // total from 2 to 3, because a change of type alone is a change. After the failed write (4)
    // the same value is written again (5), as the file still lacks it; once that succeeds, a
    // repeat leaves the total at 5.
    const struct {
        const char* step;
        QVariant value;
        bool fails;
        int writesAfter;
    } steps[] = {
        {"first value", blob, false, 1},
        {"the same bytes again", QByteArray(blob), false, 1},
        {"other bytes", QByteArray("{}"), false, 2},
        {"a string of the same text", QString::fromLatin1("{}"), false, 3},
        {"a failed write of a change", QByteArray("[]"), true, 4},
        {"the same value after the failure", QByteArray("[]"), false, 5},
        {"and once written, not again", QByteArray("[]"), false, 5},
    };
    for (const auto& step : steps) {
        writable = !step.fails;
        d.set(QStringLiteral("Vestibrook.StoppedSessions.v1"), step.value);
        EXPECT_EQ(writes, step.writesAfter) << step.step;
    }
}

TEST_F(DefaultsTest, OneSharedStorePerSuite)
{
    auto a = Defaults::suite(QStringLiteral("com.vestibrook.settings"));
    auto b = Defaults::suite(QStringLiteral("com.vestibrook.settings"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), Defaults::standard().get());
    // Set through one pointer and read through the other, with no reload in between.
    a->set(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(b->string(QStringLiteral("k")), QStringLiteral("v"));
    EXPECT_TRUE(a->filePath().startsWith(tempHome.path(QStringLiteral(".config/"))));
}

TEST_F(DefaultsTest, ASlowWriteBlocksNoReaderAndTheNewestValuesAreWrittenLast)
{
    // The first write hangs until released; the writer notes the keys of every file it writes.
    std::promise<void> firstWriteStarted;
    std::promise<void> releaseFirstWrite;
    // The wait is limited to ten seconds below, so a failing test ends instead of hanging.
    std::shared_future<void> released = releaseFirstWrite.get_future().share();
    std::mutex writtenMutex;
    QList<QStringList> written;
    Defaults d(tempHome.path(QStringLiteral(".config/vestibrook/suite.json")),
               [&](const QString&, const QByteArray& content) {
                   const QStringList keys = QJsonDocument::fromJson(content).object().keys();
                   {
                       // The lock covers the record only and is let go before the wait below. Two
                       // threads may call the writer, hence the mutex.
                       std::lock_guard lock(writtenMutex);
                       written.append(keys);
                       // A promise can be fulfilled only once; a second set_value() would throw.
                       if (written.size() == 1)
                           firstWriteStarted.set_value();
                   }
                   if (keys == QStringList{QStringLiteral("a")})
                       released.wait_for(std::chrono::seconds(10));
                   return true;
               });

    std::thread first([&] { d.set(QStringLiteral("a"), 1); });
    // From here on the first write is known to be hanging, so the read below really runs beside
    // it.
    firstWriteStarted.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return d.integer(QStringLiteral("a")); });
    // Five seconds is less than the ten the writer holds out, so a reader blocked by the write is
    // reported here before the write gives up by itself.
    EXPECT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a reader waited on the disk";
    std::thread second([&] { d.set(QStringLiteral("b"), 2); });
    // The second change is in memory at once, while its write waits for the first.
    auto readSecond = std::async(std::launch::async, [&] {
        // Polls from a thread of its own, as set() for "b" may not return until the first write is
        // done.
        while (!d.contains(QStringLiteral("b")))
            std::this_thread::yield();
    });
    EXPECT_EQ(readSecond.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    releaseFirstWrite.set_value();
    EXPECT_EQ(read.get(), 1);
    first.join();
    second.join();
    // keys() is sorted, so the order within a list is fixed. The second write holds both values,
    // and it comes last.
    const QList<QStringList> expected{{QStringLiteral("a")}, {QStringLiteral("a"), QStringLiteral("b")}};
    EXPECT_EQ(written, expected);
}

TEST_F(DefaultsTest, ASuiteIsReadFromItsFileOnce)
{
    Defaults::suite(QStringLiteral("com.vestibrook.settings"))->set(QStringLiteral("k"), QStringLiteral("v"));
    // Created after the set() above, so the opens of the first load and write do not count. No
    // pointer to the suite is held between the lookups, yet it must stay loaded.
    FileOpenRecorder opens(tempHome.path(QStringLiteral(".config")));
    for (int look = 0; look < 3; ++look)
        EXPECT_EQ(Defaults::suite(QStringLiteral("com.vestibrook.settings"))->string(QStringLiteral("k")),
                  QStringLiteral("v"));
    EXPECT_EQ(opens.take().files, QStringList());
}
