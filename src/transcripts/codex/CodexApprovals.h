#pragma once

#include "transcripts/ArrivalOrderedHash.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace ConversationReader {

struct CodexPendingWork;

// ── Codex MCP requests: the pending record and the texts that describe it ────────────────

/// One Codex MCP approval waiting for the user, read from a rollout or from the terminal screen.
struct CodexMcpPermissionPending {
    QString requestId{};
    std::optional<QString> sessionId{};
    std::optional<QString> cwd{};
    QString serverName{};  ///< never empty
    std::optional<QString> toolName{};
    QString question{};
    QString description{};  ///< lines joined by "\n"

    bool operator==(const CodexMcpPermissionPending&) const = default;
};

/// Unanswered MCP requests in first-seen order, each known by its server and request id. Answers
/// name one request, a server or only a call id; each is found by hash, never by a search of all
/// that are open.
class CodexPendingMcpRequests {
public:
    /// Adds the record, or replaces the one with the same server and id in its place.
    void store(const CodexMcpPermissionPending& record);
    void removeRequest(const QString& server, const QString& requestId);
    void removeServer(const QString& server);
    /// Every server's request with this id: a tool call's output names only its call id.
    void removeRequestId(const QString& requestId);
    void clear();

    [[nodiscard]] std::optional<CodexMcpPermissionPending> find(const QString& server, const QString& requestId) const;
    [[nodiscard]] QList<CodexMcpPermissionPending> inOrder() const { return m_records.values(); }
    [[nodiscard]] qsizetype size() const { return m_records.size(); }
    [[nodiscard]] qint64 steps() const { return m_records.steps() + m_indexSteps; }

private:
    using Key = std::pair<QString, QString>;  // server, request id

    void removeKeys(const QSet<Key>& keys);

    detail::ArrivalOrderedHash<Key, CodexMcpPermissionPending> m_records;
    // Both may still name removed requests; each entry is looked at once, when its set is taken.
    QHash<QString, QSet<Key>> m_byServer;
    QHash<QString, QSet<Key>> m_byRequestId;
    qint64 m_indexSteps = 0;
};

/// The unanswered requests of one rollout scan, owned by the caller for the length of the scan.
struct CodexElicitationScanState {
    CodexPendingMcpRequests pending{};
    std::optional<QString> sessionId{};  ///< the thread id seen last
    std::optional<QString> cwd{};        ///< set by the scan, read by the records
};

/// What an elicitation request names, each absent when not found.
struct CodexElicitationFields {
    std::optional<QString> server{};
    std::optional<QString> tool{};
    std::optional<QString> message{};
    std::optional<QString> requestId{};

    bool operator==(const CodexElicitationFields&) const = default;
};

/// A non-empty string as it is, a number as its text (true and false as 1 and 0); else absent.
[[nodiscard]] std::optional<QString> codexJSONScalarString(const QJsonValue& value);
/// The first key of `keys` with a scalar string at this level, else the same search depth first
/// in nested objects and arrays of objects.
[[nodiscard]] std::optional<QString> findCodexJSONString(const QJsonObject& object, const QStringList& keys);
/// Objects and arrays as sorted compact JSON (at most 800 characters, then "..."), scalars whole.
[[nodiscard]] std::optional<QString> codexArgumentsText(const QJsonValue& value);
/// The thread id of `searchFirst`, else the "uuid: ..." in the line's "variant" text.
[[nodiscard]] std::optional<QString> codexElicitationThreadId(const QJsonObject& line,
                                                              const std::optional<QJsonObject>& searchFirst);
/// Server and tool fall back to what the message asks ("Allow the x MCP server ... tool "y"").
[[nodiscard]] CodexElicitationFields codexElicitationFields(const QJsonObject& request);
/// "Allow server.tool?", or "Allow server MCP request?" without a tool.
[[nodiscard]] QString codexElicitationDefaultQuestion(const CodexElicitationFields& fields, const QString& server);
/// Adds or replaces the request's record; a request without a server is ignored.
void recordCodexElicitationRequest(const QJsonObject& request, const QJsonObject& line,
                                   const std::optional<QJsonObject>& threadIdSource, CodexElicitationScanState& state);
/// Adds or replaces the record of a call to an "mcp__" tool.
void recordCodexMcpToolCall(const QJsonObject& payload, const QJsonObject& line, CodexElicitationScanState& state);
/// Removes what a resolution answers: one request, every request of its server, or all.
void resolveCodexElicitation(const QJsonObject& resolution, CodexElicitationScanState& state);

// ── Codex MCP requests: the rollout scan (last 8,000,000 bytes, cached per file) ──────────

/// The MCP elicitations and MCP tool calls of a rollout still unanswered at its end, oldest first.
[[nodiscard]] QList<CodexMcpPermissionPending> scanCodexMcpElicitations(const QString& path,
                                                                      CodexPendingWork* work = nullptr);

// ── Codex approval prompts on the terminal screen ─────────────────────────────────────────

/// The live edit, MCP tool or tool-call prompt on a Codex screen (at most one); empty when the
/// screen shows none, or only a prompt whose option menu is gone.
[[nodiscard]] QList<CodexMcpPermissionPending> detectCodexScreenApproval(const QString& screenText,
                                                                         const std::optional<QString>& sessionId,
                                                                         const std::optional<QString>& cwd);
/// "server.tool", or "MCP: server" without a tool.
[[nodiscard]] QString codexApprovalToolLabel(const CodexMcpPermissionPending& record);
/// The record describes the approval known by this label and description (blank matches any).
[[nodiscard]] bool codexScreenApprovalMatches(const CodexMcpPermissionPending& record, const QString& toolLabel,
                                              const QString& description);

}  // namespace ConversationReader
