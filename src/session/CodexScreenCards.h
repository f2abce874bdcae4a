#pragma once

#include "session/CodexDetectionParts.h"
#include "session/ScreenScanTypes.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

/// Raises the cards of Codex approvals that a screen shows or that are not shell escalations of
/// a rollout: a shell prompt read off a screen becomes its card at once, as does an MCP or edit
/// approval seen on a screen or of a session hosted outside a terminal; one read from a rollout
/// waits a second and must then be on the screen. Main thread only; that screen is captured in
/// the background.
class CodexScreenCards final {
public:
    CodexScreenCards(const CodexDetectionParts& parts, ScanDispatch dispatch);
    ~CodexScreenCards();
    Q_DISABLE_COPY_MOVE(CodexScreenCards)

    /// Raises the shell card of the prompt on `screenText` (with the given description and key,
    /// else the screen's); true when the session now holds it.
    bool checkCodexBashPermissionOnScreen(const QString& sessionId, const std::optional<QString>& sessionFile,
                                          const std::optional<QString>& projectPath, const QString& screenText,
                                          const std::optional<QString>& description,
                                          const std::optional<QString>& dedupKey);
    /// Takes MCP and edit approvals; true when one of them now has its card.
    bool scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>& requests,
                                             const QString& sessionId, const QString& path,
                                             const QDateTime& observedAt, bool screenConfirmed);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
