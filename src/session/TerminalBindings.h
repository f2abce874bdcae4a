#pragma once

#include "session/SessionTypes.h"
#include "session/StoredTerminalBindings.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class SessionStore;
class SessionTerminals;
class TtyDevice;
struct CodexVisibleScreenSnapshot;

/// Which terminal each session runs in, as its hooks report it: a binding per session, moved
/// when its tty changes hands, aged out after `lifetimeSecs`, dropped for a session hosted
/// outside a terminal, and kept across restarts. The session's `terminal` notes in the store
/// follow each binding, and a session the store forgets loses its binding. Main thread only.
class TerminalBindings : public QObject {
    Q_OBJECT

public:
    // The rules every reader of the bindings shares.
    /// A binding counts for 12 hours after it was last seen.
    static constexpr double lifetimeSecs = 43200.0;
    /// Usable tty and younger than `lifetimeSecs` (the bound itself is stale).
    [[nodiscard]] static bool isCurrent(const TerminalSessionInfo& info, const QDateTime& now);
    /// The ids other than `sessionId` that hold `tty`: bound to it, or noted in it (`noted`).
    [[nodiscard]] static QSet<QString> otherHolders(const QHash<QString, TerminalSessionInfo>& sessions,
                                                    const QStringList& noted, const QString& sessionId,
                                                    const QString& tty);

    /// The model's published sessions, read to tell where a Codex session is hosted.
    using PublishedConversations = std::function<const QList<ConversationReader::ConversationInfo>&()>;
    /// `ttys` is where bound ttys are checked to be the user's terminals.
    TerminalBindings(std::shared_ptr<Clock> clock, std::shared_ptr<TtyDevice> ttys, SessionStore& store,
                     PublishedConversations published, QObject* parent = nullptr);
    ~TerminalBindings() override;

    /// Finds the tty of a terminal-host pane a hook names instead of a tty.
    void setSessionTerminals(SessionTerminals* terminals) { m_terminals = terminals; }

    /// Binds the session to the terminal its payload reports; a tty already bound elsewhere moves.
    void record(const QString& sessionId, const QJsonObject& payload,
                const std::optional<ConversationReader::AgentType>& agent);
    /// Binds the session to the tty of the terminal-host pane its payload names instead of a tty.
    void recordPaneTerminal(const QString& sessionId, const QJsonObject& payload,
                            const std::optional<ConversationReader::AgentType>& agent, const QString& pane);
    /// The session's binding, unless stale or unusable (then it is forgotten).
    [[nodiscard]] std::optional<TerminalSessionInfo> valid(const QString& sessionId);
    void forget(const QString& sessionId);
    /// The session was seen at work in `tty` without a hook reporting it: its terminal note
    /// follows, its binding stays as it is.
    void noteSeenIn(const QString& sessionId, const QString& tty);
    /// The session's terminal showed `screen`: its terminal note follows the screen's tty as in
    /// `noteSeenIn`, and the screen is kept as its latest. A blank screen, or one without a
    /// session or terminal, changes nothing.
    void noteScreen(const QString& sessionId, const CodexVisibleScreenSnapshot& screen);
    /// The session's screen no longer stands for what its terminal shows.
    void forgetScreen(const QString& sessionId);
    /// Drops the session's binding and terminal note until its next hook records them afresh;
    /// the stored list is left for the next change to rewrite.
    void release(const QString& sessionId);
    /// A copy of the bindings for a reader on another thread.
    [[nodiscard]] QHash<QString, TerminalSessionInfo> snapshot() const;
    /// Brings back the stored bindings whose agent still runs, probed off the main thread.
    void restore();

signals:
    /// A binding was made, replaced or forgotten.
    void changed();

private:
    /// The session runs in an editor extension or a desktop app, not in a terminal.
    [[nodiscard]] bool isHostedOutsideTerminal(const QString& sessionId, const QJsonObject& payload,
                                               const std::optional<ConversationReader::AgentType>& agent) const;
    [[nodiscard]] std::optional<ConversationReader::ConversationInfo> listedCodexSession(const QString& sessionId) const;
    /// Reads off the main thread what the session's transcript says of its host: once per
    /// session, again when a hook names its transcript.
    void readTranscriptHost(const QString& sessionId, const QJsonObject& payload,
                            const std::optional<ConversationReader::AgentType>& agent);
    void applyTranscriptHost(const QString& sessionId, bool hostedOutside, const QString& foundTranscript);
    /// Drops the binding but keeps what is known of the session's host.
    void unbind(const QString& sessionId);
    /// The bindings not hosted outside a terminal and seen within 12 hours.
    [[nodiscard]] QList<TerminalSessionInfo> persistable(const QDateTime& now) const;
    /// Announces a change of the bindings and has the stored ones rewritten.
    void persist();
    void adoptRestored(const QList<TerminalSessionInfo>& alive);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    PublishedConversations m_published;
    SessionTerminals* m_terminals = nullptr;
    std::shared_ptr<TtyDevice> m_ttyDevice;
    QHash<QString, TerminalSessionInfo> m_sessions;
    /// The transcript of each session as a hook named it or the search found it, so a search runs once.
    QHash<QString, QString> m_transcriptPaths;
    /// What each session's transcript said of its host: true for an editor or desktop app.
    QHash<QString, bool> m_hostedByTranscript;
    /// Sessions whose transcript is being read.
    QSet<QString> m_hostReads;
    StoredTerminalBindings m_stored;
};
