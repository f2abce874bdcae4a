/*
 * Checks a memory copy of the app's secrets in front of a store that may be slow, silent or
 * unreachable. load() fills the memory, value() answers from it at once, and store() and remove()
 * change it at once while the write to the store follows later. A coroutine can await ready() to
 * learn that the load has ended. The tests delay or silence the fake store to look between these
 * steps, and run the event loop so that pending saves can proceed.
 */
#include "platform/SecretVault.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FileMode.h"
#include "support/TempHome.h"

#include <QCoroTask>
#include <QFile>

#include <thread>

using namespace std::chrono_literals;

namespace {

class SecretVaultTest : public TempHomeTest {
protected:
    [[nodiscard]] QByteArray inStore(const SecretVault::Item& item) const
    {
        return keychain.items.value({item.service, item.account});
    }

    // As a fixture member it outlives the vaults that the test bodies build on top of it.
    FakeKeychain keychain;
    const SecretVault::Item token = AppSecrets::deviceToken();
    const SecretVault::Item key = AppSecrets::pairingKey();
    const SecretVault::Item claude = AppSecrets::claudeCredentials();
};

TEST_F(SecretVaultTest, LoadsEveryItemOnceAndServesItFromMemory)
{
    keychain.items.insert({token.service, token.account}, "TOKEN");
    keychain.items.insert({claude.service, claude.account}, R"({"claudeAiOauth":{}})");
    // The line end is not part of the key: "KEY\n" is expected back as "KEY".
    tempHome.write(QStringLiteral(".vestibrook/.pairing_key"), "KEY\n");
    SecretVault vault(keychain, AppSecrets::all());
    EXPECT_EQ(vault.value(token), std::nullopt) << "nothing before the load";

    vault.load();
    vault.load();
    ASSERT_TRUE(vault.isLoaded());
    EXPECT_EQ(vault.value(token), QStringLiteral("TOKEN"));
    EXPECT_EQ(vault.value(key), QStringLiteral("KEY"));
    EXPECT_EQ(vault.value(claude), QStringLiteral(R"({"claudeAiOauth":{}})"));
    const QStringList calls = keychain.calls;
    // Token and credentials cost one call apiece and the key came from its file. The second load()
    // added none, or there would be more than two.
    EXPECT_EQ(calls.size(), 2) << calls.join(QLatin1Char(',')).toStdString();  // the file's key asks no store

    // With the store emptied, a right answer can come only from memory.
    keychain.items.clear();
    EXPECT_EQ(vault.value(token), QStringLiteral("TOKEN"));
    EXPECT_EQ(keychain.calls, calls);
}

// A locked keyring never answers: until the load ends, readers get "nothing yet" at once and a
// change lives in memory, saved only once the load has ended.
TEST_F(SecretVaultTest, BeforeTheLoadEndsNothingWaitsAndChangesWaitInMemory)
{
    keychain.silent = true;
    SecretVault vault(keychain, AppSecrets::all());
    vault.load();
    EXPECT_FALSE(vault.isLoaded());
    EXPECT_EQ(vault.value(token), std::nullopt);
    vault.store(token, QStringLiteral("NEW"));
    EXPECT_EQ(vault.value(token), QStringLiteral("NEW"));
    // The new value is already readable, but nothing may be written while the load is still open.
    EXPECT_EQ(keychain.calls.filter(QStringLiteral("add")).size(), 0);

    bool ready = false;
    auto waiting = [&]() -> QCoro::Task<> {
        co_await vault.ready();
        ready = true;
    };
    (void)waiting();
    processEventsFor(50ms);
    EXPECT_FALSE(ready);
}

TEST_F(SecretVaultTest, AChangeMadeWhileTheStoreIsReadWinsAndIsSavedAfterTheLoad)
{
    keychain.items.insert({token.service, token.account}, "OLD");
    // The delay keeps the load open long enough for store() to be called in the middle of it.
    keychain.answerDelay = 20ms;
    SecretVault vault(keychain, AppSecrets::all());
    bool ready = false;
    // The captures live in the lambda object and not in the coroutine, so it needs a name that
    // outlasts the wait; a temporary would be gone when the coroutine resumes.
    auto waiting = [&]() -> QCoro::Task<> {
        co_await vault.ready();
        ready = true;
    };
    vault.load();
    (void)waiting();
    vault.store(token, QStringLiteral("NEW"));
    ASSERT_TRUE(waitUntil([&] { return ready; }));
    // OLD arrives from the store after NEW was set and must not overwrite it in memory.
    EXPECT_EQ(vault.value(token), QStringLiteral("NEW"));
    EXPECT_TRUE(waitUntil([&] { return inStore(token) == "NEW"; }));
}

// Saves run one at a time and each writes what memory holds when it starts, so the store ends
// with the newest value whichever thread made the change.
TEST_F(SecretVaultTest, SavesRunOneAtATimeAndEndWithTheNewestValue)
{
    SecretVault vault(keychain, AppSecrets::all());
    vault.load();
    // Set after the load, so that only the saves are slow and the changes below come faster than
    // they can be written.
    keychain.answerDelay = 10ms;
    keychain.calls.clear();
    vault.store(token, QStringLiteral("A"));
    vault.store(token, QStringLiteral("B"));
    std::thread([&] { vault.store(token, QStringLiteral("C")); }).join();
    EXPECT_EQ(vault.value(token), QStringLiteral("C"));
    ASSERT_TRUE(waitUntil([&] { return inStore(token) == "C"; }));
    // Gives a surplus third save time to show up in the calls before they are compared.
    processEventsFor(100ms);
    const QString item = token.service + QLatin1Char('/') + token.account;
    const QStringList oneSave{QStringLiteral("find ") + item, QStringLiteral("remove ") + item, QStringLiteral("add ") + item};
    // Three changes cost two saves, as those made before the second save starts are covered by it.
    // Each save looks for the item, removes it and adds it anew.
    EXPECT_EQ(keychain.calls, oneSave + oneSave);

    vault.remove(token);
    EXPECT_EQ(vault.value(token), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return !keychain.items.contains({token.service, token.account}); }));
}

// Where the store is unreachable the private file takes the value, and the next run reads it.
TEST_F(SecretVaultTest, AnUnavailableStoreLeavesTheValueInThePrivateFile)
{
    keychain.failWith = Keychain::Status::unavailable;
    SecretVault vault(keychain, AppSecrets::all());
    vault.load();
    // A store that fails still ends the load; otherwise the change below would wait in memory and
    // not be written.
    ASSERT_TRUE(vault.isLoaded());
    vault.store(token, QStringLiteral("TOKEN"));
    const QString file = tempHome.path(QStringLiteral(".vestibrook/.device_token"));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(file); }));
    EXPECT_EQ(tempHome.read(QStringLiteral(".vestibrook/.device_token")), "TOKEN");
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(modeOf(file), 0600u);

    // The store is still failing, so this second vault can get the token only from the file.
    SecretVault nextRun(keychain, AppSecrets::all());
    nextRun.load();
    EXPECT_EQ(nextRun.value(token), QStringLiteral("TOKEN"));
}

}  // namespace
