/*
 * Checks how one secret is kept in a store or, failing that, in a fallback file. Saving tries the
 * store first and turns to the file if that fails, loading prefers the file, and removing leaves
 * nothing to load. The tests put a fake store underneath, make it fail on purpose and run each
 * coroutine to its end with QCoro::waitFor before looking at the result.
 */
#include "platform/SecretItem.h"
#include "support/FakeKeychain.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QFile>

namespace {

const QString kService = QStringLiteral("com.vestibrook.test");
const QString kAccount = QStringLiteral("secret");

/// A store that refuses one value and takes every other.
class RefusingKeychain final : public Keychain {
public:
    QCoro::Task<Read> find(QString service, QString account) override { return store.find(service, account); }
    QCoro::Task<Status> add(QString service, QString account, QByteArray data) override
    {
        // The refusal comes before the inner store is touched, so whatever it held at that moment
        // stays as it was.
        if (data == refused)
            co_return Status::refused;
        co_return co_await store.add(service, account, data);
    }
    QCoro::Task<Status> remove(QString service, QString account) override { return store.remove(service, account); }

    FakeKeychain store;
    QByteArray refused;
};

}  // namespace

TEST(SecretItemTest, ANewValueReplacesTheOldOnlyOnceItIsKeptSomewhere)
{
    enum class Old { inStore, inFile };
    struct Case {
        const char* name;
        Old old;
        bool storeRefusesNew;
        bool fileWritable;
        QString expectedLoad;
        // Whether the store holds an item under this key afterwards, be it the old value or the
        // new one.
        bool expectedInStore;
        bool expectedFile;
        bool logsFailure;
    };
    const Case cases[] = {
        {"store takes it, old file goes", Old::inFile, false, true, "NEW", true, false, false},
        {"store refuses, file takes it", Old::inStore, true, true, "NEW", false, true, false},
        {"neither place takes it: the old stays", Old::inStore, true, false, "OLD", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // A regular file where the fallback's folder should be makes the fallback unwritable.
        const QString fallback = c.fileWritable ? home.path(QStringLiteral(".vestibrook/.secret"))
                                                : home.write(QStringLiteral("blocker"), "") + QStringLiteral("/.secret");
        RefusingKeychain keychain;
        const SecretItem item(keychain, kService, kAccount, fallback);
        // The file is written directly, because save() would have put the value into the working
        // store instead.
        if (c.old == Old::inFile)
            home.write(QStringLiteral(".vestibrook/.secret"), "OLD");
        else
            QCoro::waitFor(item.save(QStringLiteral("OLD")));
        // Set only after the old value is in place, so that the refusal hits the save under test.
        keychain.refused = c.storeRefusesNew ? QByteArray("NEW") : QByteArray();

        LogCapture log;
        QCoro::waitFor(item.save(QStringLiteral("NEW")));

        EXPECT_EQ(QCoro::waitFor(item.load()), c.expectedLoad);
        // When the file takes NEW, the old store item has to go. When neither place takes it, the
        // item must still be there, or the secret would be lost.
        EXPECT_EQ(keychain.store.items.contains({kService, kAccount}), c.expectedInStore);
        EXPECT_EQ(QFile::exists(fallback), c.expectedFile);
        EXPECT_EQ(log.contains(QStringLiteral("[SecretItem] Cannot save com.vestibrook.test")), c.logsFailure);
    }
}

// The file exists only while the latest value missed the store, so it wins over a stale item
// the store could not drop (it was unreachable); a store item that is not text is no value.
TEST(SecretItemTest, TheFileIsNewerThanTheStoreAndAnItemThatIsNotTextIsNone)
{
    TempHome home;
    FakeKeychain keychain;
    const SecretItem item(keychain, kService, kAccount, home.path(QStringLiteral(".vestibrook/.secret")));
    keychain.items.insert({kService, kAccount}, "STALE");
    // Makes the store fail during the save, so NEW goes to the file and STALE cannot be removed.
    keychain.failWith = Keychain::Status::unavailable;
    QCoro::waitFor(item.save(QStringLiteral("NEW")));
    keychain.failWith.reset();
    EXPECT_EQ(keychain.items.value({kService, kAccount}), "STALE");
    EXPECT_EQ(QCoro::waitFor(item.load()), QStringLiteral("NEW"));

    QCoro::waitFor(item.remove());
    // Both places held a value, so finding none shows that remove() cleared the file and the store
    // item.
    EXPECT_EQ(QCoro::waitFor(item.load()), std::nullopt);
    // The bytes 0xff and 0xfe do not occur in valid UTF-8, so this item cannot be decoded as text.
    keychain.items.insert({kService, kAccount}, QByteArray("\xff\xfe bad", 6));
    EXPECT_EQ(QCoro::waitFor(item.load()), std::nullopt);
}
