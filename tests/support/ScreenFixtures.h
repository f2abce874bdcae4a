#pragma once

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

/// A recorded terminal screen of tests/fixtures/screens, by name ("codex-exec-approval"); the
/// test fails when it is missing.
inline QString screenFixture(const char* name)
{
    QFile file(QStringLiteral(VESTIBROOK_SCREEN_FIXTURES "/%1.txt").arg(QLatin1String(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}
