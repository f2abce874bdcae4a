#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

/// What running a script gave: its result text, or the error the execution reported.
struct AppleScriptResult {
    std::optional<QString> output;
    std::optional<QString> error;

    bool operator==(const AppleScriptResult&) const = default;
};

/// Runs Apple Event scripts (terminal screens, typing, the System Events probe).
class AppleScriptRunner {
public:
    virtual ~AppleScriptRunner() = default;

    /// Runs `source` and waits for it. Blocks: never call on the main thread.
    [[nodiscard]] virtual AppleScriptResult run(const QString& source) = 0;
    /// Whether scripts can run here at all; where they cannot, every run answers an error.
    [[nodiscard]] virtual bool isAvailable() const = 0;

    /// osascript at its usual place; where it is missing every run answers no output and an error.
    [[nodiscard]] static std::shared_ptr<AppleScriptRunner> system();
};

/// Runs scripts through the osascript program, with a time limit.
class OsascriptRunner final : public AppleScriptRunner {
public:
    explicit OsascriptRunner(QString program = QStringLiteral("/usr/bin/osascript"),
                             std::chrono::milliseconds timeout = std::chrono::seconds(2));

    AppleScriptResult run(const QString& source) override;
    bool isAvailable() const override;

private:
    QString m_program;
    std::chrono::milliseconds m_timeout;
};
