/*
 * Runs a script by handing its source to the osascript program and waiting, then sorts the outcome
 * into a result that holds either an output or an error, never both.
 */
#include "platform/AppleScriptRunner.h"

#include "platform/ProcessRunner.h"

#include <QFileInfo>

OsascriptRunner::OsascriptRunner(QString program, std::chrono::milliseconds timeout)
    : m_program(std::move(program)), m_timeout(timeout)
{
}

bool OsascriptRunner::isAvailable() const
{
    const QFileInfo program(m_program);
    // Folders can carry the executable bit too, hence the test for a file.
    return program.isFile() && program.isExecutable();
}

AppleScriptResult OsascriptRunner::run(const QString& source)
{
    if (!isAvailable())
        return {std::nullopt, QStringLiteral("%1 is not available").arg(m_program)};

    ProcessRequest request(m_program, {QStringLiteral("-e"), source});
    request.timeout = m_timeout;
    const ProcessResult result = ProcessRunner::run(request);
    // A script that prints nothing still succeeds, with an empty text as output.
    if (result.succeeded())
        return {QString::fromUtf8(result.standardOutput).trimmed(), std::nullopt};
    // Tested before the time limit and the exit status, which say something only about a program
    // that ran.
    if (!result.started)
        return {std::nullopt, QStringLiteral("%1 could not be started").arg(m_program)};
    if (result.timedOut)
        return {std::nullopt, QStringLiteral("%1 timed out").arg(m_program)};
    const QString message = QString::fromUtf8(result.standardError).trimmed();
    // The program's own error text wins; the exit status stands in when it wrote none.
    return {std::nullopt, message.isEmpty() ? QStringLiteral("%1 exited with status %2").arg(m_program).arg(result.exitCode)
                                            : message};
}

std::shared_ptr<AppleScriptRunner> AppleScriptRunner::system()
{
    static const auto runner = std::make_shared<OsascriptRunner>();
    return runner;
}
