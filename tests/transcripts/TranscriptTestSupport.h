#pragma once

#include "platform/ProcessRunner.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <future>

// Runs a helper program the fixtures need (git, sqlite3) and fails the test when it fails.
inline QByteArray runTool(const QString& program, const QStringList& arguments, const QString& workingDirectory = {},
                          const QString& home = {})
{
    ProcessRequest request(program, arguments);
    request.timeout = std::chrono::seconds(20);
    if (!workingDirectory.isEmpty())
        request.workingDirectory = workingDirectory;
    if (!home.isEmpty()) {
        // Keep the user's own git configuration out of the fixtures.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
        request.environment = environment;
    }
    const ProcessResult result = ProcessRunner::run(request);
    EXPECT_TRUE(result.succeeded()) << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString()
                                    << ": " << result.standardError.toStdString();
    return result.standardOutput;
}

// Creates a SQLite database at `path` from `sql`.
inline void makeSqliteDatabase(const QString& path, const QString& sql)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    runTool(QStringLiteral("/usr/bin/sqlite3"), {path, sql});
}

// Runs `work` on another thread and returns its result: the editors' project map is built
// only off the main thread.
template <typename Work>
auto offMainThread(Work&& work)
{
    return std::async(std::launch::async, std::forward<Work>(work)).get();
}
