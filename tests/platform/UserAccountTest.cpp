/*
 * Compares the account looked up by user id with what getpwuid gives for the same id, and expects
 * an empty optional for an id that has no entry.
 */
#include "platform/UserAccount.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace {

// The process's own entry, as the database's single-threaded reader gives it.
TEST(UserAccountTest, ReadsAUsersEntryAndNothingForAnIdWithoutOne)
{
    const passwd* expected = ::getpwuid(::getuid());
    ASSERT_NE(expected, nullptr);
    const std::optional<UserAccount> account = UserAccount::of(::getuid());
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, QString::fromLocal8Bit(expected->pw_name));
    EXPECT_EQ(account->shell, QString::fromLocal8Bit(expected->pw_shell));

    const uid_t unknown = 2147483000;
    // Holds the premise of the next check: on a machine where this id exists, an empty result
    // would be wrong.
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    EXPECT_FALSE(UserAccount::of(unknown));
}

}  // namespace
