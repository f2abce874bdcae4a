#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

/// A user's entry in the password database. Safe on any thread: getpwuid's answer lives in one
/// buffer shared by the whole process, so a pool thread could read another lookup's user.
struct UserAccount {
    QString name;
    /// Empty when the entry names none.
    QString shell;

    /// None when the database has no entry for `uid` or cannot be read.
    [[nodiscard]] static std::optional<UserAccount> of(uid_t uid);
};
