#pragma once

#include "transcripts/ConversationInfo.h"

#include <QList>
#include <QString>

#include <optional>

class ProcessTable;

/// The tty of a session's agent process, for typing a decision when no hook reported one:
/// the Codex process holding the session's transcript open, else an agent process whose
/// arguments name the transcript (or the session id), else one working in the session's
/// project. `conversations` is a copy taken on the main thread. Reads /proc; off the main thread.
[[nodiscard]] std::optional<QString> findSessionTTYForDecision(
    const QString& sessionId, const QList<ConversationReader::ConversationInfo>& conversations, ProcessTable& processes);
