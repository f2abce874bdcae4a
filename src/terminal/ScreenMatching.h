#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

/// A session whose terminal screen the interactive scan reads.
struct TuiScanTarget {
    QString sessionId;
    std::optional<QString> projectPath;
    QString agentType;  ///< the agent's name: a display name, or the name the uploader holds
    std::optional<QString> sessionFile;
    std::optional<QString> cachedTTY;  ///< a terminal already known for the session
    QDateTime lastActivity;

    bool operator==(const TuiScanTarget&) const = default;
};

/// An agent terminal found in the process table, without a session id.
struct SweptTerminal {
    QString tty;
    QString agentName;
    std::optional<QString> cwd;

    bool operator==(const SweptTerminal&) const = default;
};

/// A terminal that may show a session, and how well its screen matched.
struct TtyCandidate {
    QString tty;
    int score = 0;

    bool operator==(const TtyCandidate&) const = default;
};

/// Which terminal shows which session: screens scored against what a session should show,
/// swept terminals matched to sessions, and the orders the scanner works in. Pure functions.
namespace ScreenMatching {

/// Lowercased, every white-space character removed (middle dots kept).
[[nodiscard]] QString compactMatchKey(const QString& text);
/// 3 for the question text on screen, 1 per option label, 1 for the free-text hint and 1 for
/// the tool's name; a screen counts as showing the question from 2.
[[nodiscard]] int scoreScreenForPendingQuestion(const QString& question, const QStringList& optionLabels,
                                                bool allowsFreeText, const QString& screenText);
/// The first 8 matching keys of 4 or more characters between punctuation, symbols and blanks.
[[nodiscard]] QStringList snippetMatchTokens(const QString& text);
[[nodiscard]] int snippetMatchScore(const std::optional<QString>& snippet, const QString& screenKey, int weight);
/// 0 to 15: the short session id, the last user and assistant messages; 4 counts as a match.
[[nodiscard]] int scoreScreenForConversation(const ConversationReader::ConversationInfo& session,
                                             const QString& screenText);
/// Best score first, then tty in ascending order.
void sortTTYCandidatesByScore(QList<TtyCandidate>& candidates);
/// The agent kind a free-form agent name stands for; Cursor and unknown names give none.
[[nodiscard]] std::optional<ConversationReader::AgentType> parseAgentType(const std::optional<QString>& name);

/// The latest of a session's last prompt, completion and modification.
[[nodiscard]] QDateTime latestActivityDate(const ConversationReader::ConversationInfo& session);
[[nodiscard]] bool latestActivityIsNewer(const ConversationReader::ConversationInfo& a,
                                         const ConversationReader::ConversationInfo& b);
/// Newest first, stable.
void sortConversationsByLatestActivity(QList<ConversationReader::ConversationInfo>& sessions);
void sortInteractiveTuiScanTargets(QList<TuiScanTarget>& targets);

/// Equal ignoring case, or either contains the other ("claude" matches "Claude Code").
[[nodiscard]] bool agentNamesMatch(const QString& a, const QString& b);
/// Trimmed, tilde expanded, separators, "." and ".." resolved, no trailing separator.
[[nodiscard]] QString standardisedPath(const QString& path);
/// Same cached terminal, or same agent and same standardised directory.
[[nodiscard]] bool scanTargetMatchesSweptTerminal(const TuiScanTarget& target, const SweptTerminal& terminal);

/// Reads the sessions of the last hours.
using RecentSessionsReader = std::function<QList<ConversationReader::ConversationInfo>()>;
/// The sessions of the last 180 minutes, at most 200, from the agents' files.
[[nodiscard]] RecentSessionsReader standardRecentSessions();
/// The newest recent session of this agent in this directory; none for an empty directory
/// (without reading anything).
[[nodiscard]] std::optional<QString> recentSessionIdForAgentAndProject(const QString& agentName,
                                                                       const std::optional<QString>& cwd,
                                                                       const RecentSessionsReader& readRecent);

}  // namespace ScreenMatching
