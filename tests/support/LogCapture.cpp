/*
 * Diverts Qt's message stream into the list of the one capture that g_active points at, keeping
 * the text without its type or context.
 */
#include "support/LogCapture.h"

namespace {
LogCapture* g_active = nullptr;
}

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (auto* capture = g_active) {
        std::lock_guard lock(capture->m_mutex);
        capture->m_lines.append(message);
    }
}

LogCapture::LogCapture()
{
    g_active = this;
    m_previous = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture()
{
    // The earlier handler goes back first, so captureMessage is no longer installed when the
    // pointer is cleared.
    qInstallMessageHandler(m_previous);
    g_active = nullptr;
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString& text) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_lines.begin(), m_lines.end(), [&](const QString& line) { return line.contains(text); });
}
