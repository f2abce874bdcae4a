#include "platform/NativePath.h"

#include <QStringEncoder>

NativePath::NativePath(QStringView path)
{
    // UTF-8, as encodeName is on Unix; the System converter allocates on each use.
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    m_bytes.resize(encoder.requiredSpace(path.size()) + 1);
    char* const end = encoder.appendToBuffer(m_bytes.data(), path);
    *end = '\0';
    m_bytes.resize(end - m_bytes.data() + 1);
}
