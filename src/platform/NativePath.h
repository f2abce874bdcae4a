#pragma once

#include <QStringView>
#include <QVarLengthArray>

/// A path in the file system's encoding, as QFile::encodeName gives it, for a system call. Held
/// on the stack for any path of ordinary length: a pass stats and opens thousands of files, and
/// an encoded copy on the heap for each took the heap's lock twice.
class NativePath {
public:
    explicit NativePath(QStringView path);

    /// Null-terminated; cut at the first null character the path holds, as encodeName's would be.
    [[nodiscard]] const char* constData() const { return m_bytes.constData(); }

private:
    QVarLengthArray<char, 1024> m_bytes;
};
