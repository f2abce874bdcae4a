/*
 * Checks where a desktop's device id comes from. PlatformIdentity::hardwareUUID turns the content
 * of a machine-id file into a UUID; DeviceIdentity::deviceIdFrom takes that result or falls back
 * to an id in a Defaults store, making and storing a new one when there is none. Files and store
 * lie below a temporary home, so the real machine's id plays no part.
 */
#include "backend/DeviceIdentity.h"
#include "platform/Defaults.h"
#include "platform/PlatformIdentity.h"

#include "support/TempHome.h"

#include <QUuid>

#include <gtest/gtest.h>

namespace {

// The tests reach into the store under this key, so it has to equal the one deviceIdFrom reads and
// writes.
const QString kStoredKey = QStringLiteral("vestibrook_device_id");
const QByteArray kMachineId = "0123456789abcdef0123456789abcdef";
// HMAC-SHA256 of the app's key under kMachineId, made a version-4 UUID; computed apart from the
// app. A change of the key or the derivation would make every desktop a new device.
const QString kDerivedId = QStringLiteral("6ACAD11E-DD82-4DF5-ADAB-5F274123D7F8");

class DeviceIdentityTest : public TempHomeTest {
protected:
    QString etc = tempHome.path(QStringLiteral("etc/machine-id"));
    QString dbus = tempHome.path(QStringLiteral("var/lib/dbus/machine-id"));
    Defaults store{tempHome.path(QStringLiteral("defaults.json")), Defaults::writePrivately};

    void write(const QString& path, const QByteArray& content) const
    {
        // TempHome::write takes a path relative to the home, so the home and its slash are cut
        // off: with "/tmp/h", six characters, mid(7) leaves "etc/machine-id".
        tempHome.write(path.mid(tempHome.home().size() + 1), content);
    }
    // The order matters: the second path counts when the first gives no usable id.
    [[nodiscard]] std::optional<QString> hardwareUUID() const { return PlatformIdentity::hardwareUUID({etc, dbus}); }
};

TEST_F(DeviceIdentityTest, TheMachineIdIsKeyedForThisAppAndNeverShownItself)
{
    write(etc, kMachineId + '\n');
    EXPECT_EQ(hardwareUUID(), kDerivedId);
    write(etc, kMachineId.toUpper());
    EXPECT_EQ(hardwareUUID(), kDerivedId) << "case and the line end do not change the machine";
    // A UUID has a dash after its eighth digit, so a longer piece of the machine id could not
    // match even if it were shown.
    EXPECT_FALSE(hardwareUUID()->contains(QString::fromLatin1(kMachineId.left(8)), Qt::CaseInsensitive));

    write(etc, "fedcba9876543210fedcba9876543210\n");
    EXPECT_NE(hardwareUUID(), kDerivedId) << "another machine, another id";
}

TEST_F(DeviceIdentityTest, AnUnsetOrDamagedMachineIdFallsThroughToTheDBusCopyThenToNone)
{
    // For the two files, nullopt means no file at all, while an empty QByteArray makes an empty
    // file.
    struct Case {
        const char* name;
        std::optional<QByteArray> etc;
        std::optional<QByteArray> dbus;
        std::optional<QString> expected;
    };
    const QByteArray zero(32, '0');
    const Case cases[] = {
        {"no files", std::nullopt, std::nullopt, std::nullopt},
        {"only the D-Bus copy", std::nullopt, kMachineId, kDerivedId},
        {"not yet initialised", QByteArray("uninitialized\n"), kMachineId, kDerivedId},
        {"empty", QByteArray(), std::nullopt, std::nullopt},
        {"all zeros", zero, std::nullopt, std::nullopt},
        {"too short", kMachineId.left(31), std::nullopt, std::nullopt},
        {"not hex", QByteArray(32, 'g'), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home. Without this, the D-Bus copy of "not yet initialised" would
        // still supply an id to "empty".
        QFile::remove(etc);
        QFile::remove(dbus);
        if (c.etc)
            write(etc, *c.etc);
        if (c.dbus)
            write(dbus, *c.dbus);
        EXPECT_EQ(hardwareUUID(), c.expected);
    }
}

TEST_F(DeviceIdentityTest, TheMachinesIdWinsThenTheStoredOneThenANewStoredOne)
{
    store.set(kStoredKey, QStringLiteral("stored-Id 1"));
    EXPECT_EQ(DeviceIdentity::deviceIdFrom(kDerivedId, store), kDerivedId);
    EXPECT_EQ(store.string(kStoredKey), QStringLiteral("stored-Id 1")) << "left in place, not replaced";
    EXPECT_EQ(DeviceIdentity::deviceIdFrom(std::nullopt, store), QStringLiteral("stored-Id 1")) << "taken exactly";
    store.set(kStoredKey, QString());
    EXPECT_EQ(DeviceIdentity::deviceIdFrom(std::nullopt, store), QString()) << "an empty stored id is still the stored one";

    // Absence, unlike an empty value, is what leads to a new id.
    store.remove(kStoredKey);
    const QString made = DeviceIdentity::deviceIdFrom(std::nullopt, store);
    EXPECT_FALSE(QUuid::fromString(made).isNull());
    EXPECT_EQ(made, made.toUpper());
    EXPECT_EQ(store.string(kStoredKey), made);
    EXPECT_EQ(DeviceIdentity::deviceIdFrom(std::nullopt, store), made) << "the next run finds it";
    EXPECT_EQ(Defaults(store.filePath(), Defaults::writePrivately).string(kStoredKey), made) << "written to the file";
}

}  // namespace
