#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

class SessionStore;
struct PendingActivation;

/// How far a session's current turn has come: when it was activated and the answer shown
/// before it, the prompt and hook times that date it, and the run of its tool. Owns the
/// sessions' `activation` and `tool` notes; the lifecycle, the board, the hooks and the refresh
/// merge change them only through its steps, which keep together the marks that go together.
/// Main thread only.
class TurnActivity {
public:
    explicit TurnActivity(SessionStore& store);
    Q_DISABLE_COPY_MOVE(TurnActivity)

    /// The session works on a turn from `at`.
    void activate(const QString& sessionId, const QDateTime& at);
    /// A prompt activated the session at `at`; a prompt whose later stops it dates only when
    /// `datesStops`.
    void activateByPrompt(const QString& sessionId, const QDateTime& at, bool datesStops);
    /// The prompt that dates the session's stops, or none.
    void setPromptSubmitted(const QString& sessionId, const std::optional<QDateTime>& at);
    /// The answer on show when the turn began, so that a stale reread of it is recognised.
    void rememberAnswerBefore(const QString& sessionId, const QString& answer);
    /// The answer on show before the turn no longer guards against a stale reread.
    void dropAnswerBefore(const QString& sessionId);
    /// A prompt activation that waits for its session to be listed.
    void awaitListing(const QString& sessionId, const PendingActivation& pending);
    void dropAwaitedListing(const QString& sessionId);
    /// The turn's activation is over: finished, aborted or rolled back.
    void endActivation(const QString& sessionId);
    /// A prompt that waited for its listing found the session's turn finished already: its
    /// activation and the answer guard go, while a listing the session awaits itself stays.
    void skipActivation(const QString& sessionId);
    /// The user interrupted the turn: its activation, its prompt and its tool's run end.
    void interrupt(const QString& sessionId);
    /// A hook of the session arrived at `at`; an earlier time never replaces a later one.
    void noteHookActivity(const QString& sessionId, const QDateTime& at);
    /// Activations older than two minutes lapse, as a refresh pass ages them out.
    void lapseActivations(const QDateTime& now);

    void toolStarted(const QString& sessionId, const QDateTime& at);
    /// The tool ended, and with it the approval that let it run.
    void toolEnded(const QString& sessionId, const QDateTime& at);
    /// An approval let the waiting tool run at `at`.
    void toolRunApproved(const QString& sessionId, const QDateTime& at);
    /// A new turn, or the end of one: the tool notes of the turn before go.
    void endToolRun(const QString& sessionId);

private:
    SessionStore& m_store;
};
