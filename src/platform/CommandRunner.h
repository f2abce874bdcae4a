#pragma once

#include "platform/ProcessRunner.h"

#include <memory>

/// Runs other programs' command-line tools. An interface over ProcessRunner, so that code
/// driving such tools can be tested with a recording fake; the time limit and argument vector
/// rules of ProcessRunner hold for every implementation.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    /// Blocks until the child ends or its time limit passes.
    [[nodiscard]] virtual ProcessResult run(const ProcessRequest& request) = 0;

    /// Real child processes through ProcessRunner.
    [[nodiscard]] static std::shared_ptr<CommandRunner> system();
};
