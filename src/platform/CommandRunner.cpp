/*
 * Forwards every request unchanged to ProcessRunner through one stateless runner, created on first
 * use and shared by all callers.
 */
#include "platform/CommandRunner.h"

namespace {

class ChildProcesses final : public CommandRunner {
public:
    ProcessResult run(const ProcessRequest& request) override { return ProcessRunner::run(request); }
};

}  // namespace

std::shared_ptr<CommandRunner> CommandRunner::system()
{
    static const auto runner = std::make_shared<ChildProcesses>();
    return runner;
}
