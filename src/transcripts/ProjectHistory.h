#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;

namespace ConversationReader {

// ── Per-project session lists and the project inventory (Claude and Codex only) ───────────

/// The last prompt, else the completion, else the modification date.
[[nodiscard]] QDateTime historyActivityDate(const ConversationInfo& info);

/// A project root for a path, from the backend link while it lives; absent once it is gone.
using ProjectRootNormaliser = std::function<std::optional<QString>(const QString& path)>;

struct ProjectHistory {
    QList<ConversationInfo> sessions{};  ///< newest first
    QMap<QString, int> totals{};         ///< project name → sessions in the window

    bool operator==(const ProjectHistory&) const = default;
};

/// The newest `perProjectLimit` (at least 1) sessions of each project and agent since `since`;
/// spawned Codex sessions left out.
[[nodiscard]] ProjectHistory projectHistoryConversations(int perProjectLimit, const std::optional<QDateTime>& since,
                                                         const std::shared_ptr<Clock>& clock = nullptr);
/// The newest `limit` (at least 1) sessions active after `since`, one per session id.
[[nodiscard]] QList<ConversationInfo> recentConversationsSince(const QDateTime& since, int limit,
                                                               const std::shared_ptr<Clock>& clock = nullptr);
/// Every session of the project of that (trimmed) name, newest first.
[[nodiscard]] QList<ConversationInfo> projectConversationsByName(const QString& projectName,
                                                                 const std::shared_ptr<Clock>& clock = nullptr);
/// Every session, one per session id, newest first.
[[nodiscard]] QList<ConversationInfo> allHistoryConversations(const std::shared_ptr<Clock>& clock = nullptr);
/// Every session of one project directory (subdirectories only under the same name), one per id.
[[nodiscard]] QList<ConversationInfo> projectConversationsByPath(const QString& projectPath,
                                                                 const QString& projectName,
                                                                 const ProjectRootNormaliser& normaliser,
                                                                 const std::shared_ptr<Clock>& clock = nullptr);

struct ProjectSessionInventoryItem {
    QString projectName{};
    QString projectPath{};
    QString sessionId{};
    QDateTime lastModified{};  ///< Claude: the transcript's date; Codex: the activity date
    AgentType agentType = AgentType::claude;
    std::optional<QString> replacedBy{};  ///< the parent of a spawned Codex session

    bool operator==(const ProjectSessionInventoryItem&) const = default;
};

/// One item per agent, session id and project path (the latest wins), in no particular order.
/// Claude transcripts are listed, never parsed.
[[nodiscard]] QList<ProjectSessionInventoryItem> projectSessionInventory();

}  // namespace ConversationReader
