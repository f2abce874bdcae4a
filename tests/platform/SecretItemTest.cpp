#include "platform/SecretItem.h"
#include "support/FakeKeychain.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QFile>

namespace {

/// A store that refuses one value and takes every other.
class RefusingKeychain final : public Keychain {
public:
    std::optional<QByteArray> find(const QString& service, const QString& account) override
    {
        return store.find(service, account);
    }
    bool add(const QString& service, const QString& account, const QByteArray& data) override
    {
        return data != refused && store.add(service, account, data);
    }
    void remove(const QString& service, const QString& account) override { store.remove(service, account); }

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
        QByteArray expectedLoad;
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
        SecretItem item(keychain, QStringLiteral("com.vestibrook.test"), QStringLiteral("secret"), fallback);
        if (c.old == Old::inFile)
            home.write(QStringLiteral(".vestibrook/.secret"), "OLD");
        else
            item.save("OLD");
        keychain.refused = c.storeRefusesNew ? QByteArray("NEW") : QByteArray();

        LogCapture log;
        item.save("NEW");

        EXPECT_EQ(item.load(), c.expectedLoad);
        EXPECT_EQ(item.loadFromStore().has_value(), c.expectedInStore);
        EXPECT_EQ(QFile::exists(fallback), c.expectedFile);
        EXPECT_EQ(log.contains(QStringLiteral("[SecretItem] Cannot save com.vestibrook.test")), c.logsFailure);
    }
}
