#include "platform/Defaults.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QDateTime>
#include <QFile>
#include <QVariantList>

using DefaultsTest = TempHomeTest;

TEST_F(DefaultsTest, ValuesKeepTheirTypeAcrossARestart)
{
    const QDateTime when = QDateTime::fromString(QStringLiteral("2026-12-13T10:00:00.250Z"), Qt::ISODateWithMs);
    const QVariantMap map{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("x")}};
    const QString path = tempHome.path(QStringLiteral(".config/vestibrook/suite.json"));
    {
        Defaults d(path);
        d.set(QStringLiteral("bool"), true);
        d.set(QStringLiteral("int"), 20);
        d.set(QStringLiteral("double"), 8.0);
        d.set(QStringLiteral("string"), QStringLiteral("café"));
        d.set(QStringLiteral("date"), when);
        d.set(QStringLiteral("data"), QByteArray("\x00\xff", 2));
        d.set(QStringLiteral("map"), map);
    }
    Defaults reread(path);
    EXPECT_EQ(reread.object(QStringLiteral("bool")).typeId(), QMetaType::Bool);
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
    Defaults d(path);
    d.set(QStringLiteral("a"), 1);
    d.set(QStringLiteral("b"), 2);
    d.remove(QStringLiteral("a"));
    d.set(QStringLiteral("b"), QVariant());
    EXPECT_FALSE(Defaults(path).contains(QStringLiteral("a")));
    EXPECT_FALSE(Defaults(path).contains(QStringLiteral("b")));
}

TEST_F(DefaultsTest, MalformedFilesAndEntriesAreLoggedAndSkipped)
{
    struct Case {
        const char* content;
        bool keepsGood;
    };
    const Case cases[] = {
        {"{not json", false},
        {"[1, 2]", false},
        {R"({"good": {"type": "int", "value": 3}, "bad": {"type": "int", "value": "three"}, "odd": 5})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const QString path = tempHome.write(QStringLiteral(".config/vestibrook/broken.json"), c.content);
        LogCapture log;
        Defaults d(path);
        EXPECT_TRUE(log.contains(QStringLiteral("[Defaults]")));
        EXPECT_EQ(d.contains(QStringLiteral("good")), c.keepsGood);
        EXPECT_FALSE(d.contains(QStringLiteral("bad")));
        EXPECT_FALSE(d.contains(QStringLiteral("odd")));
    }
}

TEST_F(DefaultsTest, AFailingWriteIsLoggedOnceUntilWritingWorksAgain)
{
    const QString path = tempHome.path(QStringLiteral(".config/vestibrook/suite.json"));
    Defaults d(path);
    d.set(QStringLiteral("a"), 1);
    LogCapture log;
    // A file made read-only is never replaced, so each write fails.
    QFile::setPermissions(path, QFileDevice::ReadOwner);
    for (int i = 0; i < 3; ++i)
        d.set(QStringLiteral("a"), i);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    d.set(QStringLiteral("a"), 5);
    d.set(QStringLiteral("a"), 6);
    QFile::setPermissions(path, QFileDevice::ReadOwner);
    d.set(QStringLiteral("a"), 7);
    const QStringList lines = log.lines().filter(QStringLiteral("[Defaults]"));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("[Defaults] Cannot write %1: Permission denied").arg(path),
                                  QStringLiteral("[Defaults] Writing %1 works again").arg(path),
                                  QStringLiteral("[Defaults] Cannot write %1: Permission denied").arg(path)}));
    EXPECT_EQ(Defaults(path).integer(QStringLiteral("a")), 6);
}

TEST_F(DefaultsTest, OneSharedStorePerSuite)
{
    auto a = Defaults::suite(QStringLiteral("com.vestibrook.settings"));
    auto b = Defaults::suite(QStringLiteral("com.vestibrook.settings"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), Defaults::standard().get());
    a->set(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(b->string(QStringLiteral("k")), QStringLiteral("v"));
    EXPECT_TRUE(a->filePath().startsWith(tempHome.path(QStringLiteral(".config/"))));
}
