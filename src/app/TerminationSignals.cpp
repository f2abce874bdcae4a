/*
 * Bridges POSIX signals to the Qt event loop: the handler writes the signal's number into a pipe,
 * and a notifier on the read end drains it and runs the callback. The pipe is file-level state
 * because a signal handler gets no object pointer. Handlers are installed after the pipe and
 * notifier exist, and teardown runs in the reverse order.
 */
#include "app/TerminationSignals.h"

#include "platform/Log.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the number goes through the pipe to the main loop.
void forwardSignal(int signal)
{
    const unsigned char byte = static_cast<unsigned char>(signal);
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), m_onSignal(std::move(onSignal))
{
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log::console(lcApp, "Vestibrook", QStringLiteral("Termination signals cannot be watched: %1").arg(qt_error_string(errno)));
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Several signals may be queued per wake-up; the non-blocking read fails on an empty pipe
        // and ends the loop.
        while (::read(g_pipe[0], &byte, 1) == 1)
            if (m_onSignal)
                m_onSignal(byte);
    });
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // Null means pipe2 failed, so no handler was installed and no descriptor is open.
    if (!m_notifier)
        return;
    // Handlers go first, so a late signal cannot write to a closed descriptor.
    for (const int signal : kSignals)
        ::signal(signal, SIG_DFL);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}
