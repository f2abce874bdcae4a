#pragma once

#include <string>
#include <string_view>

class HookLog;

/// One connection to the app's hook socket "vestibrook.sock". Opening never keeps an agent
/// waiting on an app that is not there: no socket file means no app, and a refused
/// connection is tried once more after a short pause, in case the app is just restarting.
class AppConnection {
public:
    AppConnection(const std::string& runtimeDir, const HookLog& log);
    ~AppConnection();
    AppConnection(const AppConnection&) = delete;
    AppConnection& operator=(const AppConnection&) = delete;

    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }

    /// Writes all of `bytes`; logs "socket OK" or the failure.
    bool send(std::string_view bytes);

    enum class Read { Line, Closed, TimedOut };
    /// The next line from the app, waiting at most `timeoutMs`.
    Read readLine(std::string& line, int timeoutMs);

private:
    const HookLog& m_log;
    int m_fd = -1;
    std::string m_buffer;
};
