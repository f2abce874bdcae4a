/*
 * Checks where the pairing key is kept between runs: in the keychain when that accepts it,
 * otherwise in a file under the home folder that only its owner can read. Tests act through the
 * fixture's manager, then build a second vault and manager over the same fake keychain to see what
 * the next start would find. The vault has to be loaded before the manager is asked for a key.
 */
#include "shared/PairingManager.h"
#include "platform/SecretVault.h"
#include "support/FakeKeychain.h"
#include "support/FileMode.h"
#include "support/TempHome.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

class PairingManagerTest : public TempHomeTest {
protected:
    QString fallbackFile() const { return tempHome.path(QStringLiteral(".vestibrook/.pairing_key")); }
    // Reads the fake's items directly, past the vault, so a value held only in the vault's memory
    // cannot satisfy a check.
    [[nodiscard]] QByteArray inStore() const { return keychain.items.value({item.service, item.account}); }

    /// The secrets as the next start reads them.
    struct NextRun {
        // The load runs in the constructor body, after both members have been built.
        explicit NextRun(FakeKeychain& keychain) : secrets(keychain, AppSecrets::all()) { secrets.load(); }
        SecretVault secrets;
        PairingManager manager{secrets};
    };

    // Members are built in declaration order, so the keychain must stay above the vault that is
    // built from it, and the vault above the manager.
    FakeKeychain keychain;
    const SecretVault::Item item = AppSecrets::pairingKey();
    SecretVault secrets{keychain, AppSecrets::all()};
    PairingManager manager{secrets};
};

TEST_F(PairingManagerTest, FirstRunMakesOneKeyThatLastsInTheKeychain)
{
    secrets.load();
    const QString key = manager.getOrCreatePairingKey();
    // This is the form of a version 4 UUID in upper case: the third group starts with 4, the
    // fourth with 8, 9, A or B.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
                    .match(key)
                    .hasMatch())
        << key.toStdString();
    EXPECT_EQ(manager.getOrCreatePairingKey(), key);
    EXPECT_EQ(inStore(), key.toUtf8());
    EXPECT_FALSE(QFile::exists(fallbackFile()));

    NextRun next(keychain);
    EXPECT_EQ(next.manager.getOrCreatePairingKey(), key);
}

TEST_F(PairingManagerTest, RefusedKeychainFallsBackToAPrivateFile)
{
    keychain.refuseAdd = true;
    secrets.load();
    const QString key = manager.getOrCreatePairingKey();
    ASSERT_TRUE(QFile::exists(fallbackFile()));
    EXPECT_EQ(tempHome.read(QStringLiteral(".vestibrook/.pairing_key")), key.toUtf8());
    EXPECT_EQ(modeOf(fallbackFile()), 0600u);
    EXPECT_EQ(modeOf(tempHome.path(QStringLiteral(".vestibrook"))), 0700u);
    EXPECT_TRUE(keychain.items.isEmpty());

    // The keychain is still empty here, so the next run can only get the same key from the file.
    NextRun next(keychain);
    EXPECT_EQ(next.manager.getOrCreatePairingKey(), key);
}

// A key that is still being read must not be replaced by a new one.
TEST_F(PairingManagerTest, NoKeyIsMadeBeforeTheSecretsHaveLoaded)
{
    keychain.items.insert({item.service, item.account}, "STORED");
    keychain.silent = true;
    secrets.load();
    // An empty string means that the key is not known yet, so callers must not use it as a key.
    EXPECT_EQ(manager.getOrCreatePairingKey(), QString());
    EXPECT_FALSE(manager.hasPairingKey());
    EXPECT_EQ(inStore(), "STORED");
}

TEST_F(PairingManagerTest, SavingToTheKeychainRemovesAnOldFallbackFile)
{
    tempHome.write(QStringLiteral(".vestibrook/.pairing_key"), "OLD");
    secrets.load();
    EXPECT_EQ(manager.loadPairingKey(), QStringLiteral("OLD"));
    // Saving has to remove the file as well, or the outdated "OLD" could come back once the
    // keychain entry is gone.
    manager.savePairingKey(QStringLiteral("NEW"));
    EXPECT_FALSE(QFile::exists(fallbackFile()));
    EXPECT_EQ(manager.loadPairingKey(), QStringLiteral("NEW"));
    EXPECT_EQ(NextRun(keychain).manager.loadPairingKey(), QStringLiteral("NEW"));

    manager.deletePairingKey();
    EXPECT_FALSE(manager.hasPairingKey());
    // A fresh run is checked too, since a delete that only cleared the loaded value would pass the
    // line above.
    EXPECT_FALSE(NextRun(keychain).manager.hasPairingKey());
}
