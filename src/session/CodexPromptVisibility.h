#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QString>

#include <optional>

class CodexChecksPort;
class PermissionBoardHost;

/// Whether a Codex request's prompt is on its terminal's screen (or the phone's remote one), as
/// the merge and the transcript resolution weigh it before a card leaves. A request younger than
/// its screen's next scan counts as shown and asks for that scan. Main thread only.
class CodexPromptVisibility {
public:
    CodexPromptVisibility(PermissionBoardHost& host, const CodexChecksPort& codexChecks);

    /// Before a merge weighs the request.
    [[nodiscard]] bool isShownBeforeMerge(const PermissionInfo& permission, const QDateTime& now) const;
    /// The rollout shows the request answered: is its prompt still up, so that its card stays?
    [[nodiscard]] bool isShownPastTranscriptResolve(const PermissionInfo& permission, const QDateTime& now) const;
    /// Whether the terminal of a Codex session's record shows the shell command; none when unknown.
    [[nodiscard]] std::optional<bool> transcriptScreenState(const ConversationReader::ConversationInfo& record,
                                                            const QString& command) const;

private:
    /// The phone's remote terminal shows prompts only while a mirror serves it.
    [[nodiscard]] bool isShownOnRemoteScreen(const PermissionInfo& permission) const;

    PermissionBoardHost& m_host;
    const CodexChecksPort& m_codexChecks;
};
