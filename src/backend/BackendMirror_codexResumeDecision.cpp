// Approval decisions typed into the hidden terminal of a Codex resume this app runs.
#include "backend/BackendMirrorPrivate.h"

#include "platform/ProcessTable.h"
#include "session/CodexPromptGrammar.h"
#include "session/DecisionKeystrokes.h"
#include "session/ScreenText.h"
#include "transcripts/codex/CodexApprovals.h"

namespace {

// A zombie still has a table entry but no longer reads what is typed, so it counts as gone, as
// does a process with no entry.
bool isRunning(pid_t processId)
{
    const std::optional<ProcessInfo> process = ProcessTable::system()->process(processId);
    return process && !process->isZombie;
}

}  // namespace

bool BackendMirror::codexResumePTYShowsPrompt(const CodexResumePTYSession& session, const QString& tool,
                                                 const QString& description) const
{
    const QString text = session.outputText();
    // Blank output ends in false before a parser runs.
    if (text.trimmed().isEmpty())
        return false;
    // The buffer keeps earlier prompts too: only the last one, still unanswered, counts.
    if (tool == QLatin1String("Bash"))
        return codexPTYShowsBashPrompt(text, normalizedPermissionCommand(description));
    // A session with no committed row is still checked, only without a project path.
    const std::optional<SessionRow> uploaded = d->m_sessionRows.committed(session.sessionId);
    const std::optional<QString> projectPath = uploaded ? uploaded->projectPath : std::nullopt;
    const auto prompts = ConversationReader::detectCodexScreenApproval(text, session.sessionId, projectPath);
    // One matching prompt is enough; an empty list gives false, so nothing is typed.
    return std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
        return ConversationReader::codexScreenApprovalMatches(prompt, tool, description);
    });
}

bool BackendMirror::deliverCodexResumePTYDecision(const QString& sessionId, const QString& decision,
                                                     const QString& tool, const QString& description)
{
    const std::shared_ptr<CodexResumePTYSession> session = codexResumePTYSession(sessionId);
    // The session object can outlast its process, so both are checked before the screen is read.
    if (!session || !isRunning(session->processId))
        return false;
    // Keys typed after the prompt went would land in whatever Codex shows next.
    if (!codexResumePTYShowsPrompt(*session, tool, description)) {
        realtimeLog(QStringLiteral("codex resume PTY decision refused; prompt not visible sid=") + sessionId +
                    QStringLiteral(" tool=") + tool);
        return false;
    }
    // The keys depend on the tool and description as well as the decision, so these must be the
    // ones the prompt was matched with.
    const bool written = session->write(remoteDecisionKeystrokes(tool, description, decision));
    realtimeLog(QStringLiteral("codex resume PTY decision sid=") + sessionId + QStringLiteral(" tool=") + tool +
                QStringLiteral(" decision=") + decision + QStringLiteral(" delivered=") +
                (written ? QStringLiteral("1") : QStringLiteral("0")));
    // True reports that the write succeeded, not that Codex has acted on the keys.
    return written;
}
