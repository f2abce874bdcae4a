/*
 * Decides whether a command runs now, waits behind its session or is a repeat, using sets of
 * running ids and sessions and a list of held commands per session. `admit` sets the running marks
 * and `finish` must clear them, or the session's later commands stay held.
 */
#include "backend/RemoteCommandQueue.h"

#include <algorithm>

namespace {

constexpr qsizetype kIgnoredMemory = 200;

}  // namespace

RemoteCommandQueue::Admission RemoteCommandQueue::admit(const RemotePromptCommand& command)
{
    if (m_processingIds.contains(command.commandId))
        return Admission::duplicate;
    // The command id was tested first, so a repeat of the running command is not held behind
    // itself.
    if (!m_processingSessionIds.contains(command.sessionId)) {
        m_processingIds.insert(command.commandId);
        m_processingSessionIds.insert(command.sessionId);
        // A command held behind a card and then admitted by the poll runs now: its session's
        // queue would hand it out again when it ends.
        dropHeld(command);
        return Admission::admitted;
    }
    (void)hold(command);
    return Admission::queued;
}

bool RemoteCommandQueue::hold(const RemotePromptCommand& command)
{
    if (m_processingIds.contains(command.commandId))
        return false;
    auto& queue = m_heldBySession[command.sessionId];
    if (std::none_of(queue.cbegin(), queue.cend(),
                     [&](const RemotePromptCommand& queued) { return queued.commandId == command.commandId; }))
        queue.append(command);
    return true;
}

void RemoteCommandQueue::dropHeld(const RemotePromptCommand& command)
{
    const auto queue = m_heldBySession.find(command.sessionId);
    if (queue == m_heldBySession.end())
        return;
    queue->removeIf([&](const RemotePromptCommand& held) { return held.commandId == command.commandId; });
    // An emptied list is removed at once; `takeNext` counts on this and calls `takeFirst` without
    // testing for an empty list.
    if (queue->isEmpty())
        m_heldBySession.erase(queue);
}

std::optional<RemotePromptCommand> RemoteCommandQueue::finish(const QString& commandId, const QString& sessionId)
{
    m_processingIds.remove(commandId);
    m_processingSessionIds.remove(sessionId);
    // The marks are off before the next command is handed out, so the caller can admit it.
    return takeNext(sessionId);
}

std::optional<RemotePromptCommand> RemoteCommandQueue::takeNext(const QString& sessionId)
{
    auto queue = m_heldBySession.find(sessionId);
    if (queue == m_heldBySession.end())
        return std::nullopt;
    RemotePromptCommand next = queue->takeFirst();
    if (queue->isEmpty())
        m_heldBySession.erase(queue);
    return next;
}

void RemoteCommandQueue::ignore(const QString& commandId)
{
    if (m_ignoredIds.contains(commandId))
        return;
    m_ignoredIds.append(commandId);
    // The oldest id goes first, which bounds the list that the poll puts in its filter.
    if (m_ignoredIds.size() > kIgnoredMemory)
        m_ignoredIds.removeFirst();
}

bool RemoteCommandQueue::claimCancellation(const QString& commandId)
{
    if (m_handledCancellationIds.contains(commandId))
        return false;
    m_handledCancellationIds.insert(commandId);
    return true;
}
