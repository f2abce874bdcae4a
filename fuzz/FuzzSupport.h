#pragma once

// What the fuzz targets share: the input as bytes and as text, and a private home for the
// readers that take files by path.

#include "platform/Paths.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace Fuzz {

inline QByteArrayView bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size));
}

/// A finding the sanitizers would not see: a broken promise of the code under test.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)

/// A home folder of the process's own, made once and used by every run.
class PrivateHome {
public:
    PrivateHome()
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("home"));
        QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
        const QString home = m_dir.path() + QStringLiteral("/home");
        Paths::setRoots({home, m_dir.path() + QStringLiteral("/tmp"), home + QStringLiteral("/.config"),
                         home + QStringLiteral("/.local/share"), m_dir.path()});
    }

    /// Writes `content` to `relative` under the home folder and returns its path.
    QString write(const QString& relative, QByteArrayView content) const
    {
        const QString path = Paths::home(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content.data(), content.size());
        return path;
    }

private:
    QTemporaryDir m_dir;
};

}  // namespace Fuzz
