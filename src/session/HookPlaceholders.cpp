/*
 * Gives a session a row in the published list as soon as a hook names it, and fills in the slower
 * facts later. A record is first built from the payload's text alone, then listed, and only then
 * do the background reads start. The Codex result is written into the list as it stands when the
 * read ends, so the record is looked up again instead of being kept across the wait.
 */
#include "session/HookPlaceholders.h"

#include "platform/Clock.h"
#include "session/BackgroundSteps.h"
#include "session/HookPayloads.h"
#include "session/PermissionBoardHost.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

using HookPayloads::optionalStringValue;

// The store and the host are held by reference and must outlive this object.
HookPlaceholders::HookPlaceholders(std::shared_ptr<Clock> clock, SessionStore& store, PermissionBoardHost& host,
                                   QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store), m_host(host)
{
}

ConversationInfo HookPlaceholders::publish(const ConversationInfo& placeholder, const QJsonObject& payload,
                                           const QString& reason)
{
    // The record is appended without a check for an earlier one of the same session; the dedupe
    // right after deals with that, so the two calls belong together.
    m_store.setPublished(m_store.published() + QList<ConversationInfo>{placeholder});
    m_store.dedupePublished(reason);
    fillDetails(placeholder, payload);
    // Asked for again because the dedupe may have left another record for this session than the
    // one passed in.
    return m_host.hookConversation(placeholder.sessionId).value_or(placeholder);
}

// The folder and the transcript are the agent's; nothing of them is read on the main thread.
ConversationInfo HookPlaceholders::make(const QString& sessionId, AgentType agent,
                                                                  const QJsonObject& payload) const
{
    const QString transcript = optionalStringValue(payload, "transcript_path").value_or(QString());
    const auto project =
        ConversationReader::plainProjectPathAndName(optionalStringValue(payload, "cwd"), transcript);
    return {.projectName = project.name,
            .projectPath = project.path,
            .sessionFile = transcript,
            .sessionId = sessionId,
            .lastModified = m_clock->now(),
            .state = SessionState::active,
            .agentType = agent,
            .lastMsgType = QStringLiteral("working")};
}

void HookPlaceholders::fillDetails(const ConversationInfo& placeholder, const QJsonObject& payload)
{
    // The folder and path are captured by value, as the payload may be gone when the function
    // runs.
    m_host.fillProjectDetails(placeholder.sessionId, placeholder.projectPath,
                              [cwd = optionalStringValue(payload, "cwd"), transcript = placeholder.sessionFile] {
                                  return ConversationReader::resolveProjectPathAndName(cwd, transcript);
                              });
    // Only Codex has rollout metadata to read, and without a file there is nothing to open.
    if (placeholder.agentType != AgentType::codex || placeholder.sessionFile.isEmpty())
        return;
    runInBackgroundFor<HookPlaceholders>(
        this, [sessionId = placeholder.sessionId, rollout = placeholder.sessionFile](const auto& post) {
            const auto meta = ConversationReader::parseCodexSessionMeta(rollout);
            post([sessionId, rollout, meta](HookPlaceholders& placeholders) {
                QList<ConversationInfo> list = placeholders.m_store.published();
                // Both id and file must match: if the record was removed or now points to another
                // file, this metadata is dropped.
                const auto record = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
                    return c.sessionId == sessionId && c.sessionFile == rollout;
                });
                if (record == list.end())
                    return;
                // Values the record already has win; the rollout only fills gaps.
                record->originator = record->originator ? record->originator : meta.originator;
                record->codexParentSessionId =
                    record->codexParentSessionId ? record->codexParentSessionId : meta.parentSessionId;
                // `list` is a copy, so the edits reach the store only through this call.
                placeholders.m_store.setPublished(list);
            });
        });
}
