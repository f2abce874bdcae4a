#pragma once

#include "platform/ProcessRunner.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QDir>
#include <QList>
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

// The fixed "now" of tests whose fixtures are dated relative to it.
inline const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

// A session id that differs from its neighbours in the last group only.
inline QString uuid(int n)
{
    return QStringLiteral("0197a1b2-c3d4-e5f6-a7b8-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// "agent:id" per record, in order.
inline QStringList agentsAndIds(const QList<ConversationReader::ConversationInfo>& records)
{
    QStringList out;
    for (const ConversationReader::ConversationInfo& info : records)
        out << ConversationReader::AgentTypes::rawValue(info.agentType) + QLatin1Char(':') + info.sessionId;
    return out;
}
