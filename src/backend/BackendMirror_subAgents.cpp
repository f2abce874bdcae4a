#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QJsonArray>
#include <QPointer>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

/// A sub-agent whatever its description says: its parent, its type and when it started.
QString subAgentIdentity(const SubAgentRow& row)
{
    return QStringList{row.parentSessionId, row.agentType.value_or(QString()), row.createdAt.value_or(QString())}.join(
        QChar(0x1F));
}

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
    QList<SubAgentRow> rows = subAgentRows(conversations);
    QSet<QString> seen;
    QList<std::pair<SubAgentRow, QString>> renames;  // the row under its new description, the old one
    {
        StateGuard guard(d->m_stateLock);
        for (const SubAgentRow& row : std::as_const(rows)) {
            const QString identity = subAgentIdentity(row);
            seen.insert(identity);
            const auto running = d->m_state.runningSubAgents.constFind(identity);
            if (running != d->m_state.runningSubAgents.cend() && running->description != row.description)
                renames.append({row, running->description.value_or(QString())});
        }
        // A sub-agent last written running that is no longer listed ended unseen: it is closed.
        const QString finished = BackendRows::timestampText(now());
        for (SubAgentRow gone : std::as_const(d->m_state.runningSubAgents)) {
            if (seen.contains(subAgentIdentity(gone)))
                continue;
            gone.state = QStringLiteral("completed");
            gone.finishedAt = finished;
            rows.append(gone);
        }
    }
    if (rows.isEmpty())
        co_return;

    const QPointer<BackendMirror> alive(this);
    // The description is part of the key: a renamed sub-agent's row takes its new name first, so
    // that the upsert below updates it rather than adding a second row.
    for (const auto& [row, oldDescription] : std::as_const(renames)) {
        BackendQuery stored(QStringLiteral("sub_agents"));
        stored.eq(QStringLiteral("parent_session_id"), row.parentSessionId)
            .eq(QStringLiteral("agent_type"), row.agentType.value_or(QString()))
            .eq(QStringLiteral("description"), oldDescription);
        const QJsonObject values{{QStringLiteral("description"), row.description.value_or(QString())}};
        const BackendResponse renamed = co_await d->m_client->update(stored, values);
        if (!alive)
            co_return;
        if (renamed.error)
            logFailure(*renamed.error);
    }
    // One request cannot write a key twice: of rows sharing one, the last listed is written.
    QHash<QString, qsizetype> slotByKey;
    QJsonArray payload;
    for (const SubAgentRow& row : std::as_const(rows)) {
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
    const BackendClient::Upsert options{.onConflict = QStringLiteral("parent_session_id,agent_type,description")};
    const BackendResponse answer = co_await d->m_client->upsert(QStringLiteral("sub_agents"), payload, options);
    if (!alive)
        co_return;
    if (answer.error) {
        logFailure(*answer.error);
        co_return;
    }
    StateGuard guard(d->m_stateLock);
    d->m_state.runningSubAgents.clear();
    for (const SubAgentRow& row : std::as_const(rows)) {
        if (row.state == QLatin1String("running"))
            d->m_state.runningSubAgents.insert(subAgentIdentity(row), row);
    }
}
