#pragma once

// Records and builders shared by the topic files of CodexPermissionDetector.

#include "session/CodexPermissionDetector.h"

#include "transcripts/ConversationInfo.h"

/// A session whose screen a scan reads, fixed when the scan is asked for.
struct CodexPermissionDetector::ScanTarget {
    QString sessionId;
    QString sessionFile;
    std::optional<QString> projectPath;
    std::optional<QString> tty;  ///< as the model knew it; looked up when absent
};

/// What every request of one rollout change shares.
struct CodexPermissionDetector::FileWatchContext {
    QString sessionId;
    QString rolloutPath;
    CodexRolloutRead read;
    std::optional<ConversationReader::ConversationInfo> conversation;
    QString workingPath;
    QString tty;
    QDateTime rolloutDate;
};

/// The rechecks of a session's latest decision.
struct CodexPermissionDetector::PostDecisionWatch {
    quint64 id = 0;
    QString sessionId;
    QString transcriptPath;
    QString decision;
    QDateTime decidedAt;
    bool isDenial = false;
    QList<std::shared_ptr<ClockTimer>> timers;
};

/// The request's justification, "\n$ " and its command; the command alone without one.
[[nodiscard]] QString joinDescriptionAndCommand(const QString& command, const std::optional<QString>& reason);

/// The key of a Codex shell request: "Bash" over its description and request id.
[[nodiscard]] QString codexBashDedupKey(const QString& description, const std::optional<QString>& requestId);

/// The shell card of a Codex permission record.
[[nodiscard]] PermissionInfo codexBashCard(const ConversationReader::ConversationInfo& record,
                                           const QString& description, const QString& dedupKey, const QDateTime& now);

/// The session's record waiting on a permission seen on its screen: the existing record's
/// values, else empty ones; git facts of the path where the record has none.
[[nodiscard]] ConversationReader::ConversationInfo screenPermissionRecord(
    const std::optional<ConversationReader::ConversationInfo>& existing, const QString& sessionId,
    const QString& projectPath, const QString& sessionFile, const QDateTime& observedAt);
