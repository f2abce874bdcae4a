#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class AccessibilityTrust;
class KeyboardEvents;
class Workspace;
struct RunningApplication;

/// The desktop Claude application, by its shown name or its executable's name.
[[nodiscard]] bool isClaudeDesktopApp(const RunningApplication& application);

/// Answers the desktop Claude application's computer-use access request with one key press:
/// the app's accept shortcut to allow, Escape otherwise. Blocks its caller briefly: never on
/// the main thread.
class ClaudeDesktopAccess {
public:
    static constexpr auto kAccessTool = "mcp__computer-use__request_access";

    struct Dependencies {
        std::shared_ptr<AccessibilityTrust> trust;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<KeyboardEvents> keyboard;
        std::function<void(std::chrono::milliseconds)> pause;
        std::function<void(const QString&)> realtimeLog;
        /// The machine's own, over the app's `workspace`.
        [[nodiscard]] static Dependencies system(std::shared_ptr<Workspace> workspace);
    };

    explicit ClaudeDesktopAccess(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

    /// False when `tool` is not the access request (other routes then take the decision) or
    /// when no key could be pressed.
    [[nodiscard]] bool answer(const QString& sessionId, const QString& decision, const QString& tool,
                              const QString& description) const;

private:
    [[nodiscard]] bool fail(const QString& sessionId, const char* reason) const;

    Dependencies m_deps;
};
