#include "platform/RegularFile.h"

#include "platform/OwnedFile.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <unistd.h>

std::optional<RegularFile> RegularFile::open(const QString& path)
{
    qint64 size = 0;
    const int descriptor = OwnedFile::openRegularDescriptor(path, size);
    if (descriptor < 0)
        return std::nullopt;
    return RegularFile(descriptor, size);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)), m_size(other.m_size)
{
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept
{
    if (this != &other) {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_size = other.m_size;
    }
    return *this;
}

RegularFile::~RegularFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

std::optional<QByteArray> RegularFile::read(qint64 offset, qint64 length) const
{
    if (offset < 0 || length < 0)
        return std::nullopt;
    // Room for what the file holds, not for a generous limit.
    QByteArray bytes(std::min(length, std::max<qint64>(0, m_size - offset)), Qt::Uninitialized);
    const std::optional<qint64> got = readInto(offset, bytes.size(), bytes.data());
    if (!got)
        return std::nullopt;
    bytes.truncate(*got);
    return bytes;
}

std::optional<qint64> RegularFile::readInto(qint64 offset, qint64 length, char* into) const
{
    if (offset < 0 || length < 0)
        return std::nullopt;
    const qint64 wanted = std::min(length, std::max<qint64>(0, m_size - offset));
    qint64 got = 0;
    while (got < wanted) {
        const ssize_t read = ::pread(m_descriptor, into + got, size_t(wanted - got), off_t(offset + got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            break;  // cut short since it was opened
        got += read;
    }
    return got;
}
