#pragma once

#include "agents/CodexRemoteSessionState.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

/// The remote Codex sessions this app drives, by full thread id (short ids of different threads
/// can meet), and when the user was last told that codex is missing. Locked: the start-up
/// recovery thread and the blocking deliveries on pool threads use it beside the main thread.
class CodexRemoteRegistry {
public:
    void file(const CodexRemoteSessionState& state);
    /// Files the session unless its thread is filed already; false then.
    [[nodiscard]] bool fileIfAbsent(const CodexRemoteSessionState& state);
    /// The session of a full thread id, or of a short id (one without "-") that a session carries.
    [[nodiscard]] std::optional<CodexRemoteSessionState> find(const QString& id) const;
    [[nodiscard]] bool contains(const QString& fullThreadId) const;
    void remove(const QStringList& ids);
    [[nodiscard]] QList<CodexRemoteSessionState> sessions() const;

    /// Claims the codex-missing notice at `at`: false within `cooldownSecs` of the last one.
    [[nodiscard]] bool claimMissingNotice(const QDateTime& at, qint64 cooldownSecs);

private:
    mutable std::mutex m_lock;
    QHash<QString, CodexRemoteSessionState> m_sessions;
    std::optional<QDateTime> m_missingNotifiedAt;
};
