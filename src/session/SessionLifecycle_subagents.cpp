/*
 * Rereads a Claude session's sub-agents after a hook and puts the list on the parent's published
 * record, with the folder read in the background and the edit made through the posted callback.
 */
#include "session/SessionLifecycle.h"

#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/SessionStore.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QFileInfo>

using ConversationReader::ConversationInfo;

void SessionLifecycle::refreshParentSubAgents(const QJsonObject& payload)
{
    // A string parent id wins even when it is empty; the payload's own session id is used only
    // when the parent is absent or not a string.
    const QJsonValue parent = payload.value(QLatin1String("parent_session_id"));
    const QString raw = parent.isString() ? parent.toString()
                                          : HookPayloads::stringValue(payload, QStringLiteral("session_id"));
    const QString id = HookPayloads::normalizedHookSessionId(raw, payload);
    const auto index = firstIndexOfSession(conversations(), id);
    if (id.isEmpty() || !index)
        return;
    // This reference is good only while the list stays unchanged, so the background job captures
    // values drawn from it. For "/p/abc.jsonl" these are the directory "/p" and the name "abc".
    const ConversationInfo& c = conversations().at(*index);
    const QFileInfo transcript(c.sessionFile);
    // The sub-agent folder is listed off the main thread; the list lands on the record then.
    runInBackgroundFor<SessionLifecycle>(this, [id, directory = transcript.path(), name = transcript.completeBaseName(),
                     since = c.lastUserMessageTime, clock = m_clock](const auto& post) {
        auto subAgents = ConversationReader::readClaudeSubAgents(directory, name, since, clock);
        post([id, subAgents = std::move(subAgents)](SessionLifecycle& lifecycle) {
            // Edited by id, not by the earlier index, as rows may have moved during the read.
            lifecycle.m_store.editPublished(id, [&](ConversationInfo& record) { record.claudeSubAgents = subAgents; });
        });
    });
}
