/*
 * Requests are stored and copied out under a mutex, so open() may run on another thread than the
 * test's. `result` is a plain public field, to be set before such a thread starts.
 */
#pragma once

#include "platform/TerminalLauncher.h"

#include <QList>

#include <mutex>

/// Records every terminal it is asked to open and answers with `result`.
class FakeTerminalLauncher final : public TerminalLauncher {
public:
    Result result{.opened = true, .tty = QStringLiteral("/dev/pts/9"), .route = QStringLiteral("tmux")};

    Result open(const Request& request) override
    {
        const std::lock_guard lock(m_mutex);
        m_requests << request;
        return result;
    }
    [[nodiscard]] QList<Request> requests() const
    {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    QList<Request> m_requests;
};
