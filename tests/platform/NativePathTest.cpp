#include "platform/NativePath.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QString loneSurrogate()
{
    QString text = QStringLiteral("/tmp/a");
    text.append(QChar(0xD800));
    return text + QStringLiteral("b.jsonl");
}

// Byte for byte what QFile::encodeName gives, on the stack or, past its room, on the heap.
TEST(NativePathTest, EncodesAsEncodeNameDoes)
{
    const QString cases[] = {
        QString(),
        QStringLiteral("/home/user/.claude/projects/-home-user-app/0197a1b2.jsonl"),
        QStringLiteral("/home/j\u00fcrgen/\u00e9t\u00e9/\U0001F600.jsonl"),
        loneSurrogate(),
        QStringLiteral("/deep") + QStringLiteral("/\u00e9\u00e9\u00e9\u00e9").repeated(300),
    };
    for (const QString& path : cases) {
        const NativePath native(path);
        EXPECT_EQ(QByteArray(native.constData()), QFile::encodeName(path)) << path.left(40).toStdString();
    }
}

}  // namespace
