#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <optional>

/// A regular file opened as OwnedFile::openRegularDescriptor opens it, for reads at given
/// positions: each read is one system call, with no seek and no second look at the size, where a
/// QFile asks the size again before each read. For readers of thousands of files, a few windows
/// of each. The file is read as large as it was when opened; what is appended later is left for
/// the next opening.
class RegularFile {
public:
    /// Absent when `path` is missing or not a regular file.
    [[nodiscard]] static std::optional<RegularFile> open(const QString& path);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    Q_DISABLE_COPY(RegularFile)
    ~RegularFile();

    /// The size when opened.
    [[nodiscard]] qint64 size() const { return m_size; }

    /// Up to `length` bytes from `offset` on, fewer where the file ends; absent when the read fails.
    [[nodiscard]] std::optional<QByteArray> read(qint64 offset, qint64 length) const;
    /// The same into `into`, which has room for `length` bytes: how many were read.
    [[nodiscard]] std::optional<qint64> readInto(qint64 offset, qint64 length, char* into) const;

    /// Everything from `offset` to the end; nothing from past the end.
    [[nodiscard]] std::optional<QByteArray> readFrom(qint64 offset) const
    {
        return read(offset, std::max<qint64>(0, m_size - offset));
    }

private:
    RegularFile(int descriptor, qint64 size) : m_descriptor(descriptor), m_size(size) { }

    int m_descriptor = -1;
    qint64 m_size = 0;
};
