#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

/// The permission bits of the file itself (a link is not followed); 0 when it is missing.
inline mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
