/*
 * Turns parsed conversations into sub-agent rows and writes them to the backend's sub_agents
 * table. The pass is planned against the session row mirror, then runs in two stages: renames
 * first, one request each, then a single upsert of the planned rows. The mirror is told that the
 * rows were written only once that upsert has succeeded.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QJsonArray>
#include <QPointer>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

// Claude sub-agents hang off their parent conversation, while a Codex one is a conversation of its
// own whose session meta names a parent. The order matters: of two rows with one key, the later
// wins in the upsert.
QList<SubAgentRow> subAgentRows(const QList<ConversationInfo>& conversations)
{
    QList<SubAgentRow> rows;
    for (const ConversationInfo& conversation : conversations) {
        for (const auto& subAgent : conversation.claudeSubAgents)
            rows << BackendRows::makeClaudeSubAgentRow(conversation.sessionId, subAgent);
    }
    for (const ConversationInfo& conversation : conversations) {
        if (conversation.agentType != AgentType::codex)
            continue;
        const auto meta = ConversationReader::parseCodexSessionMeta(conversation.sessionFile);
        if (meta.parentSessionId)
            rows << BackendRows::makeSubAgentRow(conversation, meta);
    }
    return rows;
}

void logFailure(const BackendError& error)
{
    Log::console(lcBackend, "Vestibrook", QStringLiteral("Sub-agent sync failed: ") + error.description());
}

}  // namespace

QCoro::Task<> BackendMirror::syncSubAgents(QList<ConversationInfo> conversations)
{
    if (!d->m_client)
        co_return;
    const SessionRowMirror::SubAgentPass pass =
        d->m_sessionRows.planSubAgentPass(subAgentRows(conversations), BackendRows::timestampText(now()));
    const QList<SubAgentRow>& rows = pass.rows;
    if (rows.isEmpty())
        co_return;

    // The mirror can be destroyed during a co_await, so d must not be touched again until this has
    // been checked.
    const QPointer<BackendMirror> alive(this);
    // The description is part of the key: a renamed sub-agent's row takes its new name first, so
    // that the upsert below updates it rather than adding a second row.
    for (const auto& [row, oldDescription] : pass.renames) {
        BackendQuery stored(QStringLiteral("sub_agents"));
        stored.eq(QStringLiteral("parent_session_id"), row.parentSessionId)
            .eq(QStringLiteral("agent_type"), row.agentType.value_or(QString()))
            .eq(QStringLiteral("description"), oldDescription);
        const QJsonObject values{{QStringLiteral("description"), row.description.value_or(QString())}};
        const BackendResponse renamed = co_await d->m_client->update(stored, values);
        if (!alive)
            co_return;
        // A failed rename is logged and the pass goes on to the upsert.
        if (renamed.error)
            logFailure(*renamed.error);
    }
    // One request cannot write a key twice: of rows sharing one, the last listed is written.
    QHash<QString, qsizetype> slotByKey;
    QJsonArray payload;
    for (const SubAgentRow& row : std::as_const(rows)) {
        // The separator keeps the parts apart: "ab" with "c" and "a" with "bc" would otherwise
        // make one key. A missing type or description counts the same as an empty one.
        const QString key = QStringList{row.parentSessionId, row.agentType.value_or(QString()),
                                        row.description.value_or(QString())}
                                .join(QChar(0x1F));
        const auto slot = slotByKey.constFind(key);
        if (slot == slotByKey.cend()) {
            slotByKey.insert(key, payload.size());
            payload.append(row.toJson());
        } else {
            payload.replace(*slot, row.toJson());
        }
    }
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,parent_session_id,agent_type,description")};
    const BackendResponse answer = co_await d->m_client->upsert(QStringLiteral("sub_agents"), payload, options);
    if (!alive)
        co_return;
    if (answer.error) {
        logFailure(*answer.error);
        co_return;
    }
    d->m_sessionRows.noteSubAgentsWritten(rows);
}
