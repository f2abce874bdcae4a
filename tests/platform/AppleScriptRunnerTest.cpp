/*
 * Runs OsascriptRunner on small shell scripts in the temporary home, so the result does not depend
 * on the system's own script program.
 */
#include "platform/AppleScriptRunner.h"
#include "support/TempHome.h"

#include <QFile>

namespace {

using AppleScriptRunnerTest = TempHomeTest;

TEST_F(AppleScriptRunnerTest, RunsTheProgramWithTheSourceOrReportsWhyNot)
{
    // The execute permission is what allows the file to be started as a program.
    const auto install = [&](const char* name, const QByteArray& body) {
        const QString path = tempHome.write(QLatin1String(name), "#!/bin/sh\n" + body);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    struct Case {
        QString program;
        AppleScriptResult expected;
    };
    // The first script prints its second argument only if the first is -e, which checks how the
    // source is passed. Its output ends in a newline that the expected text lacks, so the runner
    // has to strip it; the same goes for the error text.
    const Case cases[] = {
        {install("echoes", "[ \"$1\" = -e ] && printf '%s\\n' \"$2\"\n"), {QStringLiteral("say \"hi\""), std::nullopt}},
        {install("fails", "echo 'execution error: not allowed' >&2\nexit 1\n"),
         {std::nullopt, QStringLiteral("execution error: not allowed")}},
        {tempHome.path(QStringLiteral("missing")),
         {std::nullopt, tempHome.path(QStringLiteral("missing")) + QStringLiteral(" is not available")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        EXPECT_EQ(OsascriptRunner(c.program).run(QStringLiteral("say \"hi\"")), c.expected);
        EXPECT_EQ(OsascriptRunner(c.program).isAvailable(), !c.program.endsWith(QLatin1String("missing")));
    }
}

}  // namespace
