#pragma once

#include "backend/CodexRemoteRegistry.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class Clock;
class MirrorHost;
class TerminalLauncher;

/// The remote Codex sessions the phone drives through this computer: filed by full thread id,
/// kept across restarts, recovered from the terminal interfaces still attached to a server, and
/// opened in a terminal on request. Also tells the user, at most every 30 minutes, that codex is
/// missing. Any thread: the registry is locked, reports to the host go through the main thread.
class CodexRemoteSessions {
public:
    /// `host` is the mirror's slot for its host, read at each use (the host is given after this
    /// object is made).
    CodexRemoteSessions(const std::shared_ptr<MirrorHost>& host, const Clock& clock);

    /// Files the session without persisting it.
    void file(const CodexRemoteSessionState& state);
    /// Files the session and persists the registry.
    void registerSession(const CodexRemoteSessionState& state);
    /// The session of a full thread id, or of a short id (one without "-") that a session carries.
    [[nodiscard]] std::optional<CodexRemoteSessionState> find(const QString& id) const;
    /// Drops the session of a full thread id and persists the registry.
    void forget(const QString& fullThreadId);
    /// Ends the session's server when this app runs it, then drops the session under both its ids.
    void forget(const CodexRemoteSessionState& state);

    /// Files the sessions stored by the last persist; a stored value that does not read changes nothing.
    void restorePersisted();
    /// Stores every session (an empty list when there is none); called after each change.
    void persist();
    /// Files the Codex terminal interfaces of this user attached to a loopback app server that are
    /// not known yet, then persists. Blocking: never on the main thread.
    void recoverFromProcessTable();

    /// The full Codex thread id of a session id: the remote session's, else the id itself when it
    /// is a full one (it contains "-"), else the id of the one rollout a short id names, else
    /// (with `projectPath`) the newest rollout of that id recorded in that folder. Blocking.
    [[nodiscard]] std::optional<QString> resolveThreadId(const QString& sessionId,
                                                         const std::optional<QString>& projectPath) const;

    /// Opens the session's Codex terminal interface through `launcher`, attached to its app
    /// server: false when the session is not a remote one, codex is missing, its server takes no
    /// terminal (one this app drives over its standard input and output) or no terminal opened.
    /// Blocking: never on the main thread.
    bool openTerminal(const QString& sessionId, TerminalLauncher* launcher);
    /// That terminal's command as an argument vector (the thread id is one of this registry's,
    /// checked when it was filed, never the phone's text).
    [[nodiscard]] static QStringList terminalCommand(const QString& codex, const QString& serverURL,
                                                     const QString& threadId, const QString& directory);

    /// Answers the Codex desktop app's (or its editor extension's) pending approval of the request
    /// over the app's IPC socket: "accept" for "allow", "decline" otherwise; true once the app took
    /// it, false without a thread, a pending call or an answer from the app. Blocking.
    bool sendDesktopPermission(const QString& sessionId, const std::optional<QString>& projectPath,
                               const QString& decision, const QString& tool, const QString& description) const;

    /// "Codex is not installed ..." as every failure row and log line words it.
    [[nodiscard]] static QString missingMessage();
    /// Tells the user, at most once every 30 minutes whatever the context, that codex is missing;
    /// the context goes to the log. Any thread.
    void notifyMissing(const QString& context);

private:
    const std::shared_ptr<MirrorHost>& m_host;
    const Clock& m_clock;
    CodexRemoteRegistry m_registry;
};
