/*
 * Finds the session's rollout, parses it and reports whether requests in it are still pending.
 * Three outcomes are kept apart: no rollout gives no answer, which leaves the caller to go by the
 * screen, a rollout without open requests gives false, and one or more gives true.
 */
#include "session/CodexEscalationProbe.h"

#include "terminal/SessionFiles.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>

std::optional<bool> codexBashEscalationPendingInJSONL(const QString& sessionId,
                                                      const std::function<void(const QString&)>& log)
{
    const auto rollout = SessionFiles::resolveCodexSession(sessionId, log).rolloutPath;
    if (!rollout || !QFileInfo::exists(*rollout)) {
        log(QStringLiteral("Codex remote Bash JSONL unavailable sid=") + sessionId +
            QStringLiteral("; falling back to screen check"));
        return std::nullopt;
    }
    const auto requests = ConversationReader::codexPendingRequests(ConversationReader::parseCodexMessages(*rollout));
    if (requests.isEmpty()) {
        log(QStringLiteral("Codex remote Bash JSONL has no unresolved escalation sid=") + sessionId);
        return false;
    }
    // The list is not empty here, which constLast needs.
    log(QStringLiteral("Codex remote Bash JSONL pending sid=") + sessionId + QStringLiteral(" count=") +
        QString::number(requests.size()) + QStringLiteral(" call_id=") + requests.constLast().callId);
    return true;
}
