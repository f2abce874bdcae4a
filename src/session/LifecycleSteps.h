#pragma once

// Values the session lifecycle hands between its steps; shared by the lifecycle's topic files
// and the model's done-card gate only.

#include "session/SessionLifecycle.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

/// What an activation reads of the transcripts before it lands, off the main thread.
struct ActivationReads {
    /// The transcript the activation dates the session by.
    QString file{};
    /// A Codex rollout whose last turn may be the prompt's, aborted already.
    QString rollout{};
    /// The rollout of an unlisted Codex session, whose metadata its placeholder carries.
    QString metaFile{};
    QHash<QString, QDateTime> modified{};
    std::optional<ConversationReader::CodexTranscriptState> rolloutState{};
    std::optional<ConversationReader::CodexSessionMeta> meta{};

    [[nodiscard]] bool readsNothing() const { return file.isEmpty() && rollout.isEmpty() && metaFile.isEmpty(); }
    void read(const QDateTime& now);
    /// The modification date read of `path`; the epoch for a file not there or not read.
    [[nodiscard]] QDateTime modifiedOf(const QString& path) const;
};

/// The record of a turn the user aborted: completed and "cancelled", without its last answer.
[[nodiscard]] ConversationReader::ConversationInfo cancelledTurnRecord(
    const ConversationReader::ConversationInfo& conversation, const ConversationReader::CodexTranscriptState& parsed,
    const QDateTime& now);

[[nodiscard]] inline bool isBlank(const std::optional<QString>& text)
{
    return !text || text->trimmed().isEmpty();
}

/// A finished turn's texts and counts: the rollout's parse where there is one, the record's
/// answer and the larger counts while the parse is the record's own user turn.
struct ResolvedTurn {
    std::optional<QString> user;
    std::optional<QString> assistant;
    std::optional<QDateTime> userTime;
    qint64 input = 0, output = 0, cacheRead = 0, context = 0;
    std::optional<QString> model;
};

[[nodiscard]] ResolvedTurn resolveTurn(const ConversationReader::ConversationInfo& c,
                                       const std::optional<ConversationReader::CodexTranscriptState>& r);
