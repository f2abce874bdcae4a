#pragma once

#include "terminal/DirectTtyInput.h"
#include "terminal/KeyboardInput.h"
#include "terminal/SupersetPanes.h"
#include "terminal/TerminalAppTargets.h"
#include "terminal/TerminalEnvironment.h"
#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalScreenReader.h"
#include "terminal/TtyOwnership.h"

#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeCommandRunner.h"
#include "support/FakeKeyboardEvents.h"
#include "support/FakePasteboard.h"
#include "support/FakeProcTree.h"
#include "support/FakeTtyDevice.h"
#include "support/FakeWorkspace.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

/// An injector over fakes: a /proc tree, command-line tools, terminal devices, keyboard,
/// clipboard, display and clock of the test's making. Pauses and work meant for the main
/// thread are recorded instead of waited for; the test runs the main-thread work when it likes.
class InjectorTest : public ::testing::Test {
protected:
    InjectorTest() { trust->trusted = true; }

    /// Built on first use, so that a test can change the environment before.
    TerminalInputInjector& injector();
    /// A table over the test's /proc tree whose cache ages with the test's clock.
    [[nodiscard]] std::shared_ptr<ProcessTable> processTable() const;

    /// A program of `name` (a terminal, editor or multiplexer) with a shell on /dev/pts/<pts>.
    void addTerminal(pid_t terminal, const QString& name, pid_t shell, int pts);
    void runMainWork();
    [[nodiscard]] qint64 totalPauseMs() const;

    TempHome home;
    LogCapture logs;
    FakeProcTree tree;
    std::shared_ptr<FakeCommandRunner> commands = std::make_shared<FakeCommandRunner>();
    std::shared_ptr<FakeTtyDevice> ttys = std::make_shared<FakeTtyDevice>();
    std::shared_ptr<FakeKeyboardEvents> keyboard = std::make_shared<FakeKeyboardEvents>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    QProcessEnvironment environment;
    QList<std::chrono::milliseconds> pauses;
    QList<std::pair<std::chrono::milliseconds, std::function<void()>>> mainWork;
    bool onMainThread = false;

private:
    std::unique_ptr<TerminalInputInjector> m_injector;
};
