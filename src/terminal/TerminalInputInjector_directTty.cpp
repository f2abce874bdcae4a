// Direct tty input: bytes pushed into the terminal's input queue as if typed, and the guard
// that refuses a tty whose foreground has moved on from the agent that asked.
#include "terminal/TerminalInputInjector.h"

#include "terminal/TerminalInjectorSupport.h"

#include "platform/ProcessTable.h"
#include "platform/TtyDevice.h"

#include <algorithm>
#include <cerrno>

using namespace TerminalInjectorSupport;
using namespace std::chrono_literals;

namespace {

constexpr char escapeByte = 0x1b;

// The last byte of a three-byte escape sequence such as a cursor key; the program reading the
// terminal needs a moment to take the sequence as one key.
bool endsEscapeSequence(const QByteArray& bytes, qsizetype i)
{
    const auto byte = static_cast<unsigned char>(bytes[i]);
    return i >= 2 && byte >= 0x40 && byte <= 0x7e && bytes[i - 2] == escapeByte;
}

}  // namespace

TerminalInjectionResult TerminalInputInjector::writeToTTY(const QString& tty, const QString& text)
{
    if (text.isEmpty())
        return {true, 0, std::nullopt};
    // Linux refuses this route for another process's terminal without CAP_SYS_ADMIN; the device
    // is not even opened then.
    if (!m_deps.ttys->canPushInput()) {
        log(QStringLiteral("direct tty input unavailable: pushing input needs CAP_SYS_ADMIN tty=%1").arg(tty));
        return {false, 0, EPERM};
    }
    const int descriptor = m_deps.ttys->open(tty);
    if (descriptor < 0) {
        log(QStringLiteral("direct tty open failed tty=%1 errno=%2").arg(tty).arg(-descriptor));
        return {false, 0, -descriptor};
    }
    const QByteArray bytes = text.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (const int error = m_deps.ttys->pushByte(descriptor, bytes[i])) {
            log(QStringLiteral("direct tty input failed tty=%1 byte=%2/%3 errno=%4")
                    .arg(tty)
                    .arg(i + 1)
                    .arg(bytes.size())
                    .arg(error));
            m_deps.ttys->close(descriptor);
            return {false, int(i), error};
        }
        if (endsEscapeSequence(bytes, i))
            m_deps.pause(8ms);
    }
    m_deps.ttys->close(descriptor);
    return {true, int(bytes.size()), std::nullopt};
}

TerminalInjectionResult TerminalInputInjector::writeToTTYWithRetry(const QString& tty, const QString& text)
{
    // A refusal for want of the capability cannot change between attempts.
    TerminalInjectionResult result = writeToTTY(tty, text);
    for (const auto wait : {50ms, 100ms}) {
        if (result.success || result.bytesInjected > 0 || !m_deps.ttys->canPushInput())
            return result;
        m_deps.pause(wait);
        result = writeToTTY(tty, text);
    }
    return result;
}

bool TerminalInputInjector::foregroundProcessGroupMatches(int expected, const QString& tty)
{
    if (expected < 1)
        return false;
    // A fresh listing: the guard must see the terminal as it is now.
    const auto table = m_deps.processes->snapshot(std::chrono::milliseconds::zero());
    QSet<int> groups;
    for (const ProcessInfo& process : table->onTerminal(normalizedTTY(tty)))
        if (process.terminalForegroundGroup)
            groups.insert(*process.terminalForegroundGroup);
    if (groups.contains(expected))
        return true;
    QStringList actual;
    for (int group : groups)
        actual.append(QString::number(group));
    std::sort(actual.begin(), actual.end());
    log(QStringLiteral("foreground pgrp mismatch tty=%1 expected=%2 actual=%3")
            .arg(tty)
            .arg(expected)
            .arg(actual.isEmpty() ? QStringLiteral("none") : actual.join(QLatin1Char(','))));
    return false;
}
