/*
 * Buffers the latest output of a pseudo-terminal, writes text to its input, and finds running
 * sessions by either of two ids. A registry entry shares ownership of its session, so a pointer
 * from find stays valid after remove. The last class passes one answer to a waiting callback.
 */
#include "backend/CodexRemoteSession.h"

#include "platform/TextUtil.h"
#include "shared/SessionIds.h"

#include <cerrno>
#include <unistd.h>

namespace {

bool isContinuationByte(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

CodexResumePTYSession::CodexResumePTYSession(QString sessionId, QString fullSessionId, QString slaveName,
                                             pid_t processId, int masterFd, QDateTime createdAt)
    : sessionId(std::move(sessionId)),
      fullSessionId(std::move(fullSessionId)),
      slaveName(std::move(slaveName)),
      processId(processId),
      masterFd(masterFd),
      createdAt(std::move(createdAt))
{
}

QString CodexResumePTYSession::appendOutput(const QByteArray& bytes)
{
    std::lock_guard guard(m_lock);
    m_outputBuffer.append(bytes);
    if (m_outputBuffer.size() > maxBufferBytes) {
        // With 32768 bytes held and 10 more appended, `start` is 10; if bytes 10 and 11 continue a
        // character, it moves to 12 and 32766 bytes stay.
        qsizetype start = m_outputBuffer.size() - maxBufferBytes;
        // Start at a character, not inside one, so the oldest kept text stays readable.
        while (start < m_outputBuffer.size() && isContinuationByte(m_outputBuffer.at(start)))
            ++start;
        m_outputBuffer.remove(0, start);
    }
    return TextUtil::decodeLenient(m_outputBuffer);
}

QString CodexResumePTYSession::outputText() const
{
    QByteArray copy;
    {
        std::lock_guard guard(m_lock);
        copy = m_outputBuffer;
    }
    return TextUtil::decodeLenient(copy);
}

bool CodexResumePTYSession::write(const QString& text) const
{
    const QByteArray bytes = text.toUtf8();
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(masterFd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        // An interrupted write is retried, and a short one advances `written` so the loop sends
        // the rest; false can therefore come after part of the text has gone out.
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += result;
    }
    return true;
}

void CodexResumePTYRegistry::add(const std::shared_ptr<CodexResumePTYSession>& session)
{
    std::lock_guard guard(m_lock);
    m_sessions.insert(session->sessionId, session);
    m_sessions.insert(SessionIds::compactSessionId(session->fullSessionId), session);
}

void CodexResumePTYRegistry::remove(const std::shared_ptr<CodexResumePTYSession>& session)
{
    std::lock_guard guard(m_lock);
    m_sessions.removeIf([&](const auto& entry) { return entry.value() == session; });
}

std::shared_ptr<CodexResumePTYSession> CodexResumePTYRegistry::find(const QString& id) const
{
    std::lock_guard guard(m_lock);
    // The id as given wins, its compact form is the fallback, and a null pointer comes back when
    // neither is filed.
    return m_sessions.value(id, m_sessions.value(SessionIds::compactSessionId(id)));
}

void OneShotBoolContinuation::resume(bool value)
{
    std::function<void(bool)> continuation;
    {
        std::lock_guard guard(m_lock);
        // Taking the callback out under the lock lets one caller win; calling it after the lock is
        // released means a callback that calls resume again can't deadlock.
        continuation = std::exchange(m_continuation, nullptr);
    }
    if (continuation)
        continuation(value);
}
