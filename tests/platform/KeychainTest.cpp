#include "platform/Keychain.h"

#include <gtest/gtest.h>

// Without a session bus (a server, CI) the store is unreachable: every call must answer
// "nothing" rather than hang, so that callers take their file fallback.
TEST(KeychainTest, UnreachableStoreAnswersPromptly)
{
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", "/nonexistent-vestibrook-test");
    Keychain& keychain = Keychain::system();
    EXPECT_FALSE(keychain.add(QStringLiteral("com.vestibrook.test"), QStringLiteral("k"), "v"));
    EXPECT_FALSE(keychain.find(QStringLiteral("com.vestibrook.test"), QStringLiteral("k")));
    keychain.remove(QStringLiteral("com.vestibrook.test"), QStringLiteral("k"));
}
