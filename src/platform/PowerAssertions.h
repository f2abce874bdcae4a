#pragma once

#include <QString>

#include <cstdint>
#include <memory>

class QDBusPendingCall;

/// Power-management assertions that keep the machine awake while they are held.
/// Status codes follow the system's convention: 0 is success, anything else a failure.
class PowerAssertions {
public:
    using AssertionId = std::uint32_t;

    static constexpr int kSuccess = 0;
    static constexpr int kError = static_cast<int>(0xE00002BCu);
    static constexpr int kUnsupported = static_cast<int>(0xE00002C7u);
    static constexpr int kNotFound = static_cast<int>(0xE00002F0u);

    struct Created {
        int status = kError;
        AssertionId id = 0;
    };

    virtual ~PowerAssertions() = default;

    /// Takes an assertion of `type` ("PreventSystemSleep", ...) at `level`, named for the user.
    virtual Created create(const QString& type, int level, const QString& name) = 0;
    /// Gives the assertion back.
    virtual int release(AssertionId id) = 0;

    /// logind inhibitors on the system bus.
    [[nodiscard]] static std::shared_ptr<PowerAssertions> system();
};

/// Holds each assertion as a logind inhibitor lock: the lock lasts while its file
/// descriptor stays open. Without a system bus every creation fails. logind is asked without
/// waiting: an assertion's id is handed out at once and its lock joins it when logind answers
/// (a refusal is logged and the assertion dropped); one released first lets the late lock go.
/// Main thread only.
class LogindPowerAssertions final : public PowerAssertions {
public:
    /// `busAddress` empty means the system bus.
    explicit LogindPowerAssertions(QString busAddress = {});
    ~LogindPowerAssertions() override;

    Created create(const QString& type, int level, const QString& name) override;
    int release(AssertionId id) override;

    /// The logind inhibitor kinds ("idle", "sleep") that stand for an assertion type.
    [[nodiscard]] static QString inhibitWhat(const QString& type);

private:
    void takeLock(AssertionId id, const QDBusPendingCall& answer);

    struct Private;
    std::unique_ptr<Private> d;
};
