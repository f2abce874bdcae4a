/*
 * Runs the current test again in a child process as user and group 65534 without capabilities, and
 * reports whether it passed there. It copies its own executable to a folder that user can enter,
 * prepares a home and a small environment, then starts the copy through setpriv. The calling
 * process needs the right to change owners and user ids.
 */
#include "support/AsNobody.h"

#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>

#include <unistd.h>

::testing::AssertionResult currentTestPassesAsNobody()
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return ::testing::AssertionFailure() << "no folder for the copy";
    // QTemporaryDir makes its folder for the owner alone, so without these bits the child could
    // not reach the copy.
    const QFile::Permissions everyoneEnters = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                              | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(dir.path(), everyoneEnters);
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString copy = dir.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // The home is handed to the child's user so that the test can write there.
    if (!QDir().mkpath(home) || ::chown(QFile::encodeName(home).constData(), 65534, 65534) != 0
        || !QFile::copy(QCoreApplication::applicationFilePath(), copy))
        return ::testing::AssertionFailure() << "could not prepare the copy in " << dir.path().toStdString();
    // The copy still belongs to the caller, so the child reads and runs it through the bits for
    // others.
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // This is null outside a running test, so the function must be called from within one. The
    // child enters the same test body, which therefore has to take another path there.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ProcessRequest request(QStringLiteral("setpriv"),
                           {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                            QStringLiteral("--inh-caps=-all"), QStringLiteral("--bounding-set=-all"), copy,
                            QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    // Starting from an empty environment keeps the caller's own variables, such as its HOME, away
    // from the child.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    request.environment = environment;
    request.timeout = std::chrono::seconds(30);
    const ProcessResult result = ProcessRunner::run(request);
    // The exit code is not enough: a filter that matches no test can also end with success, so the
    // output must report one passed test.
    if (result.succeeded() && result.standardOutput.contains("[  PASSED  ] 1 test"))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.standardOutput.toStdString() << result.standardError.toStdString();
}
