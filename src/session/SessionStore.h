#pragma once

#include "session/PermissionCardNotes.h"
#include "session/PermissionRequestNotes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

/// A prompt activation waiting for its session to be published.
struct PendingActivation {
    QJsonObject data{};  ///< the hook payload that activated it
    std::optional<QString> prompt{};
    QDateTime timestamp{};

    bool operator==(const PendingActivation&) const = default;
};

/// A session cleared with "/clear", for linking it to the session that follows in its folder.
struct ClearedSession {
    QString cwd{};
    QDateTime timestamp{};

    bool operator==(const ClearedSession&) const = default;
};

/// The last screen captured of a Codex session's terminal.
struct CodexVisibleScreenSnapshot {
    QString tty{};
    QString screenText{};
    QDateTime capturedAt{};

    bool operator==(const CodexVisibleScreenSnapshot&) const = default;
};

/// The stopped sessions' section of a session's notes.
struct StopNotes {
    /// The stop remembered now; none once a prompt or its lifetime ended it.
    std::optional<QDateTime> at;
    /// The stop whose user-only suppression was logged, so it is logged once.
    std::optional<QDateTime> loggedUserOnlySuppression;

    bool operator==(const StopNotes&) const = default;
};

/// The terminal bindings' section of a session's notes, kept in step with the bindings.
struct TerminalNotes {
    std::optional<QString> tty;
    /// The latest screen of a Codex session's terminal.
    std::optional<CodexVisibleScreenSnapshot> codexScreen;

    bool operator==(const TerminalNotes&) const = default;
};

/// The execution monitor's section of a session's notes.
struct ExecutionNotes {
    std::optional<QString> tty;

    bool operator==(const ExecutionNotes&) const = default;
};

/// The compaction display's section of a session's notes.
struct CompactionNotes {
    /// Start of the compaction shown now; none while the session is not compacting.
    std::optional<QDateTime> since;
    /// The end of the compaction display is scheduled.
    bool dismissScheduled = false;
    /// When the last compaction started; kept after its display ends, until the turn moves on.
    std::optional<QDateTime> lastStartedAt;

    bool operator==(const CompactionNotes&) const = default;
};

/// The turn activity's section of a session's notes: the activation of the current turn.
struct ActivationNotes {
    std::optional<QDateTime> at;
    /// A prompt activation waiting for the session to be published.
    std::optional<PendingActivation> pending;
    /// The answer shown when the session was activated, so a stale reread is recognised.
    std::optional<QString> answerBefore;
    /// The prompt that dates the turn, against which an older stop is stale.
    std::optional<QDateTime> promptSubmittedAt;
    /// The latest hook event of the session.
    std::optional<QDateTime> hookActivityAt;

    bool operator==(const ActivationNotes&) const = default;
};

/// The turn activity's section of a session's notes: the run of the turn's tool.
struct ToolRunNotes {
    std::optional<QDateTime> startedAt;
    std::optional<QDateTime> endedAt;
    /// When an approval let the waiting tool run; dropped at that tool's end.
    std::optional<QDateTime> approvedRunAt;

    bool operator==(const ToolRunNotes&) const = default;
};

/// The hook router's section of a session's notes.
struct SoundNotes {
    /// The current turn already played its done sound.
    bool donePlayed = false;

    bool operator==(const SoundNotes&) const = default;
};

/// The idle sweep's section of a session's notes.
struct IdleNotes {
    /// The completion the session was last reported idle for; a later completion is reported again.
    std::optional<QDateTime> reportedCompletion;

    bool operator==(const IdleNotes&) const = default;
};

/// The done gate's section of a session's notes: where the session's turn stands on its way to
/// a done card.
struct DoneCardNotes {
    bool cardShown = false;
    std::optional<QString> notifiedMessage;
    /// The last turn let onto the queue.
    std::optional<QString> notifiedTurn;
    /// The answer of the card queued within the last 60 s.
    std::optional<QString> recentlyPresentedMessage;
    bool verificationPending = false;
    /// A finished turn held back while its sub-agents run.
    std::optional<ConversationReader::ConversationInfo> deferred;

    bool operator==(const DoneCardNotes&) const = default;
};

/// What the session model notes about one session between hook events and refresh passes:
/// what the lifecycle records when events arrive, and what the merge honours and ages out.
struct SessionNotes {
    /// The card shown, the pending cards'.
    PermissionCardNotes card;
    /// Whether a request was resolved since, the resolutions'.
    ResolutionNotes resolution;
    /// The terminal the session was last seen in, the terminal bindings'.
    TerminalNotes terminal;
    /// The terminal the execution monitor found.
    ExecutionNotes execution;

    /// Per-request notes, the permission requests'.
    PermissionRequestNotes requests;
    /// Codex first sightings and stale requests retired, the transcript requests'.
    TranscriptRequestNotes transcriptRequests;
    /// Card syncs held back, the deferred syncs'.
    DeferredSyncNotes deferredSyncs;
    /// Local decisions, the permission decider's.
    DecisionNotes decisions;

    /// The stop remembered now, the stopped sessions'.
    StopNotes stop;

    /// The current turn's activation and hook times, and its tool's run, the turn activity's.
    ActivationNotes activation;
    ToolRunNotes tool;
    /// Cleared with "/clear", for linking it to the session that follows in its folder;
    /// `ClearedSessionLinks`'.
    std::optional<ClearedSession> cleared;

    /// The compaction shown now and the last one begun, the compaction display's.
    CompactionNotes compaction;

    /// The question asked through the question tool, the question cards'.
    QuestionNotes question;

    /// Done-card marks, the done gate's.
    DoneCardNotes done;

    /// The turn's done sound, the hook router's.
    SoundNotes sound;
    /// The completion reported idle, the idle sweep's.
    IdleNotes idle;

    bool operator==(const SessionNotes&) const = default;
};

/// Where each section sits in a session's notes, so that the store sets and resets a section's
/// notes as it does the session's own.
template <typename Section>
struct NotesSection;
template <>
struct NotesSection<SessionNotes> {
    static SessionNotes& of(SessionNotes& notes) { return notes; }
};
template <>
struct NotesSection<PermissionRequestNotes> {
    static PermissionRequestNotes& of(SessionNotes& notes) { return notes.requests; }
};
template <>
struct NotesSection<TranscriptRequestNotes> {
    static TranscriptRequestNotes& of(SessionNotes& notes) { return notes.transcriptRequests; }
};
template <>
struct NotesSection<DeferredSyncNotes> {
    static DeferredSyncNotes& of(SessionNotes& notes) { return notes.deferredSyncs; }
};
template <>
struct NotesSection<DecisionNotes> {
    static DecisionNotes& of(SessionNotes& notes) { return notes.decisions; }
};
template <>
struct NotesSection<PermissionCardNotes> {
    static PermissionCardNotes& of(SessionNotes& notes) { return notes.card; }
};
template <>
struct NotesSection<ResolutionNotes> {
    static ResolutionNotes& of(SessionNotes& notes) { return notes.resolution; }
};
template <>
struct NotesSection<QuestionNotes> {
    static QuestionNotes& of(SessionNotes& notes) { return notes.question; }
};
template <>
struct NotesSection<StopNotes> {
    static StopNotes& of(SessionNotes& notes) { return notes.stop; }
};
template <>
struct NotesSection<TerminalNotes> {
    static TerminalNotes& of(SessionNotes& notes) { return notes.terminal; }
};
template <>
struct NotesSection<ExecutionNotes> {
    static ExecutionNotes& of(SessionNotes& notes) { return notes.execution; }
};
template <>
struct NotesSection<CompactionNotes> {
    static CompactionNotes& of(SessionNotes& notes) { return notes.compaction; }
};
template <>
struct NotesSection<ActivationNotes> {
    static ActivationNotes& of(SessionNotes& notes) { return notes.activation; }
};
template <>
struct NotesSection<ToolRunNotes> {
    static ToolRunNotes& of(SessionNotes& notes) { return notes.tool; }
};
template <>
struct NotesSection<SoundNotes> {
    static SoundNotes& of(SessionNotes& notes) { return notes.sound; }
};
template <>
struct NotesSection<IdleNotes> {
    static IdleNotes& of(SessionNotes& notes) { return notes.idle; }
};
template <>
struct NotesSection<DoneCardNotes> {
    static DoneCardNotes& of(SessionNotes& notes) { return notes.done; }
};

class Clock;

/// The one home of session state: the published records, and the notes kept of each session id.
/// Changed on the main thread only. Forgetting a session drops everything noted about it.

class SessionStore : public QObject {
    Q_OBJECT

public:
    /// `clock` dates each session's last note.
    explicit SessionStore(std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~SessionStore() override;

    // The published list: the record of every session the island lists, in its order.
    [[nodiscard]] const QList<ConversationReader::ConversationInfo>& published() const;
    /// True when anything changed; `publishedChanged` tells the same.
    bool setPublished(const QList<ConversationReader::ConversationInfo>& records);
    /// Folds repeated session ids of the published list; `reason` names the writer in the log.
    void dedupePublished(const QString& reason);
    /// Edits the first record of the session; false when none is listed.
    bool editPublished(const QString& sessionId,
                       const std::function<void(ConversationReader::ConversationInfo&)>& edit);
    /// Writes the record at `index`, a row of `published()`; true when anything changed. One row
    /// costs the same however long the list is.
    bool replacePublished(qsizetype index, const ConversationReader::ConversationInfo& record);
    /// Writes the record over the session's first published one, else appends it and folds
    /// duplicates (`reason`).
    void publishRecord(const ConversationReader::ConversationInfo& record, const QString& reason);

    // The notes of each session.

    /// The session's notes; empty ones for a session the store does not hold.
    [[nodiscard]] const SessionNotes& notes(const QString& sessionId) const;
    [[nodiscard]] bool contains(const QString& sessionId) const;
    [[nodiscard]] QStringList sessionIds() const;

    /// Edits the session's notes, making its record when absent; a record left empty leaves.
    void update(const QString& sessionId, const std::function<void(SessionNotes&)>& edit);
    /// Sets one note of the session, in its own notes or one of their sections.
    template <typename T, typename Section, typename V>
    void set(const QString& sessionId, T Section::*note, V&& value)
    {
        update(sessionId,
               [&](SessionNotes& notes) { NotesSection<Section>::of(notes).*note = std::forward<V>(value); });
    }
    /// Clears one note of the session.
    template <typename T, typename Section>
    void reset(const QString& sessionId, T Section::*note)
    {
        if (contains(sessionId))
            update(sessionId, [note](SessionNotes& notes) { NotesSection<Section>::of(notes).*note = T{}; });
    }
    /// Edits every record, as an ageing sweep does; its edits do not count as notes. Each record's
    /// notes are copied to tell whether they changed: `forEachNotes` reads them without.
    void sweep(const std::function<void(const QString& sessionId, SessionNotes&)>& edit);
    void forEachNotes(const std::function<void(const QString& sessionId, const SessionNotes&)>& read) const;
    /// Drops everything noted about the session; returns what was noted, for the caller to
    /// retire what it keeps elsewhere (a saved stop).
    SessionNotes forget(const QString& sessionId);
    /// Forgets every session last noted before `cutoff` that `keep` does not claim; returns
    /// what was noted of them, as `forget` does.
    QList<SessionNotes> forgetNotedBefore(const QDateTime& cutoff, const std::function<bool(const QString&)>& keep);

    // Queries of the views.
    [[nodiscard]] bool isCompacting(const QString& sessionId) const { return notes(sessionId).compaction.since.has_value(); }
    [[nodiscard]] bool isAskingQuestion(const QString& sessionId) const { return notes(sessionId).question.askedAt.has_value(); }
    [[nodiscard]] QStringList compactingSessionIds() const;
    /// The sessions last seen in terminal `tty`.
    [[nodiscard]] QStringList sessionsOnTerminal(const QString& tty) const;

signals:
    /// Everything noted about the session was dropped; whoever keeps more of it drops that too.
    void forgotten(const QString& sessionId);
    void publishedChanged();

private:
    void edit(const QString& sessionId, const std::function<void(SessionNotes&)>& edit, bool isNote);
    /// A table that shrank to a small part of its room gives the rest back.
    void releaseSpareRoom();
    bool editPublishedRow(qsizetype index, const std::function<void(ConversationReader::ConversationInfo&)>& edit);

    // Behind a pointer, so that a change to what the store keeps rebuilds the store alone.
    struct Private;
    std::unique_ptr<Private> d;
};
