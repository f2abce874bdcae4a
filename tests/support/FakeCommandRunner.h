#pragma once

#include "platform/CommandRunner.h"

#include <QList>

#include <functional>
#include <mutex>

/// Records every command and answers it from the rules the test set (the latest matching rule
/// wins); a command no rule answers is one that could not be started.
class FakeCommandRunner final : public CommandRunner {
public:
    using Match = std::function<bool(const ProcessRequest&)>;

    static ProcessResult exited(int status, const QByteArray& output = {}, const QByteArray& error = {})
    {
        ProcessResult result;
        result.started = true;
        result.exitCode = status;
        result.standardOutput = output;
        result.standardError = error;
        return result;
    }

    /// Requests whose program's file name is `program` and whose arguments contain `argument` (when given).
    static Match program(const QString& program, const QString& argument = {})
    {
        return [program, argument](const ProcessRequest& request) {
            return request.program.section(QLatin1Char('/'), -1) == program
                   && (argument.isEmpty() || request.arguments.contains(argument));
        };
    }

    void answer(Match match, ProcessResult result)
    {
        std::lock_guard lock(m_mutex);
        m_rules.prepend({std::move(match), std::move(result)});
    }

    ProcessResult run(const ProcessRequest& request) override
    {
        std::lock_guard lock(m_mutex);
        m_calls.append(request);
        for (const Rule& rule : m_rules)
            if (rule.match(request))
                return rule.result;
        return {};
    }

    [[nodiscard]] QList<ProcessRequest> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    /// The calls of one program (by file name).
    [[nodiscard]] QList<ProcessRequest> callsOf(const QString& programName) const
    {
        QList<ProcessRequest> matching;
        for (const ProcessRequest& call : calls())
            if (call.program.section(QLatin1Char('/'), -1) == programName)
                matching.append(call);
        return matching;
    }

private:
    struct Rule {
        Match match;
        ProcessResult result;
    };
    mutable std::mutex m_mutex;
    QList<Rule> m_rules;
    QList<ProcessRequest> m_calls;
};
