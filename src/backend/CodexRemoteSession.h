#pragma once

#include "agents/CodexRemoteSessionState.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

/// A Codex session resumed in a hidden pseudo-terminal: its input and its latest output.
/// `appendOutput` may be called from any thread.
class CodexResumePTYSession {
public:
    static constexpr qsizetype maxBufferBytes = 32768;

    CodexResumePTYSession(QString sessionId, QString fullSessionId, QString slaveName, pid_t processId, int masterFd,
                          QDateTime createdAt);

    const QString sessionId;
    const QString fullSessionId;
    const QString slaveName;  ///< the pseudo-terminal device
    const pid_t processId;
    const int masterFd;  ///< owned by the creator
    const QDateTime createdAt;

    /// Keeps `bytes` with the latest output (at most maxBufferBytes, never starting inside a
    /// character) and answers all of it as text; a character cut at either end reads as U+FFFD
    /// instead of losing the whole screen.
    QString appendOutput(const QByteArray& bytes);
    /// All the output kept, read as appendOutput reads it.
    [[nodiscard]] QString outputText() const;
    /// Sends `text` unchanged to the session's input; false when the write fails.
    [[nodiscard]] bool write(const QString& text) const;

private:
    mutable std::mutex m_lock;
    QByteArray m_outputBuffer;
};

/// The hidden pseudo-terminals of the Codex resumes still running, each under the phone's id
/// and under the short form of its full id, so that a decision can be typed into the right one.
/// Shared with the resume's reading thread; any thread.
class CodexResumePTYRegistry {
public:
    /// A later run under the same keys replaces the entries.
    void add(const std::shared_ptr<CodexResumePTYSession>& session);
    /// Only the entries that still point to `session`: a later run keeps its own.
    void remove(const std::shared_ptr<CodexResumePTYSession>& session);
    [[nodiscard]] std::shared_ptr<CodexResumePTYSession> find(const QString& id) const;

private:
    mutable std::mutex m_lock;
    QHash<QString, std::shared_ptr<CodexResumePTYSession>> m_sessions;
};

/// Answers one waiting request once, whichever of several completion paths comes first.
class OneShotBoolContinuation {
public:
    explicit OneShotBoolContinuation(std::function<void(bool)> continuation)
        : m_continuation(std::move(continuation))
    {
    }

    /// Calls the continuation with `value` the first time; later calls do nothing.
    void resume(bool value);

private:
    std::mutex m_lock;
    std::function<void(bool)> m_continuation;
};
