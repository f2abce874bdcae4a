#include "terminal/DirectTtyInput.h"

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

DirectTtyInput::DirectTtyInput(TtyDevice& ttys, ProcessTable& processes, Pause pause)
    : m_ttys(ttys), m_processes(processes), m_pause(std::move(pause))
{
}

TerminalInjectionResult DirectTtyInput::write(const QString& tty, const QString& text)
{
    if (text.isEmpty())
        return {true, 0, std::nullopt};
    // Linux refuses this route for another process's terminal without CAP_SYS_ADMIN; the device
    // is not even opened then.
    if (!m_ttys.canPushInput()) {
        log(QStringLiteral("direct tty input unavailable: pushing input needs CAP_SYS_ADMIN tty=%1").arg(tty));
        return {false, 0, EPERM};
    }
    const int descriptor = m_ttys.open(tty);
    if (descriptor < 0) {
        log(QStringLiteral("direct tty open failed tty=%1 errno=%2").arg(tty).arg(-descriptor));
        return {false, 0, -descriptor};
    }
    const QByteArray bytes = text.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (const int error = m_ttys.pushByte(descriptor, bytes[i])) {
            log(QStringLiteral("direct tty input failed tty=%1 byte=%2/%3 errno=%4")
                    .arg(tty)
                    .arg(i + 1)
                    .arg(bytes.size())
                    .arg(error));
            m_ttys.close(descriptor);
            return {false, int(i), error};
        }
        if (endsEscapeSequence(bytes, i))
            m_pause(8ms);
    }
    m_ttys.close(descriptor);
    return {true, int(bytes.size()), std::nullopt};
}

TerminalInjectionResult DirectTtyInput::writeWithRetry(const QString& tty, const QString& text)
{
    // A refusal for want of the capability cannot change between attempts.
    TerminalInjectionResult result = write(tty, text);
    for (const auto wait : {50ms, 100ms}) {
        if (result.success || result.bytesInjected > 0 || !m_ttys.canPushInput())
            return result;
        m_pause(wait);
        result = write(tty, text);
    }
    return result;
}

bool DirectTtyInput::foregroundProcessGroupMatches(int expected, const QString& tty)
{
    if (expected < 1)
        return false;
    // A fresh listing: the guard must see the terminal as it is now.
    const auto table = m_processes.snapshot(std::chrono::milliseconds::zero());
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
