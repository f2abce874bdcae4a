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
    [[nodiscard]] QByteArray inStore() const { return keychain.items.value({item.service, item.account}); }

    /// The secrets as the next start reads them.
    struct NextRun {
        explicit NextRun(FakeKeychain& keychain) : secrets(keychain, AppSecrets::all()) { secrets.load(); }
        SecretVault secrets;
        PairingManager manager{secrets};
    };

    FakeKeychain keychain;
    const SecretVault::Item item = AppSecrets::pairingKey();
    SecretVault secrets{keychain, AppSecrets::all()};
    PairingManager manager{secrets};
};

TEST_F(PairingManagerTest, FirstRunMakesOneKeyThatLastsInTheKeychain)
{
    secrets.load();
    const QString key = manager.getOrCreatePairingKey();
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

    NextRun next(keychain);
    EXPECT_EQ(next.manager.getOrCreatePairingKey(), key);
}

// A key that is still being read must not be replaced by a new one.
TEST_F(PairingManagerTest, NoKeyIsMadeBeforeTheSecretsHaveLoaded)
{
    keychain.items.insert({item.service, item.account}, "STORED");
    keychain.silent = true;
    secrets.load();
    EXPECT_EQ(manager.getOrCreatePairingKey(), QString());
    EXPECT_FALSE(manager.hasPairingKey());
    EXPECT_EQ(inStore(), "STORED");
}

TEST_F(PairingManagerTest, SavingToTheKeychainRemovesAnOldFallbackFile)
{
    tempHome.write(QStringLiteral(".vestibrook/.pairing_key"), "OLD");
    secrets.load();
    EXPECT_EQ(manager.loadPairingKey(), QStringLiteral("OLD"));
    manager.savePairingKey(QStringLiteral("NEW"));
    EXPECT_FALSE(QFile::exists(fallbackFile()));
    EXPECT_EQ(manager.loadPairingKey(), QStringLiteral("NEW"));
    EXPECT_EQ(NextRun(keychain).manager.loadPairingKey(), QStringLiteral("NEW"));

    manager.deletePairingKey();
    EXPECT_FALSE(manager.hasPairingKey());
    EXPECT_FALSE(NextRun(keychain).manager.hasPairingKey());
}

TEST(ShortCodeGeneratorTest, EightDigitsWithLeadingZeros)
{
    EXPECT_EQ(ShortCodeGenerator::generate([] { return std::uint64_t(42); }), QStringLiteral("00000042"));
    EXPECT_EQ(ShortCodeGenerator::generate([] { return std::uint64_t(12'345'678'901); }), QStringLiteral("45678901"));
    for (int i = 0; i < 200; ++i) {
        const QString code = ShortCodeGenerator::generate();
        ASSERT_EQ(code.size(), 8);
        ASSERT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{8}$")).match(code).hasMatch()) << code.toStdString();
    }
}

TEST(ShortCodeGeneratorTest, BiasedWordsAreDrawnAgain)
{
    // 2^64 leaves a remainder of 9,551,616 over 10^8: the top 9,551,616 words are rejected.
    std::vector<std::uint64_t> words{UINT64_MAX, UINT64_MAX - 9'551'615, UINT64_MAX - 9'551'616};
    std::size_t next = 0;
    const QString code = ShortCodeGenerator::generate([&] { return words.at(next++); });
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(code, QStringLiteral("%1").arg((UINT64_MAX - 9'551'616) % 100'000'000, 8, 10, QLatin1Char('0')));
}
