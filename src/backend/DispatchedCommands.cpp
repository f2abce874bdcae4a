/*
 * Traces a turn back to the command that caused it by comparing normalised prompts. `record`
 * appends to a list per session, oldest first; `take` finds a match, removes it and returns its
 * command id, so one record names one turn at most. Both drop outdated records before they use the
 * list.
 */
#include "backend/DispatchedCommands.h"

#include "platform/SoftAssert.h"

#include <QDateTime>

#include <algorithm>

void DispatchedCommands::record(const QString& sessionId, const QString& commandId, const QString& prompt)
{
    VB_ASSERT_MAIN_THREAD(return);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto& records = m_records[sessionId];
    // Removing the command's earlier record before appending makes a repeated command the newest,
    // so the trim below reaches it last.
    records.removeIf([&](const RecentDispatchedCommand& record) {
        return !record.isRecent(now) || record.commandId == commandId;
    });
    records.append({commandId, RecentDispatchedCommand::normalizePrompt(prompt), now});
    if (records.size() > RecentDispatchedCommand::keptPerSession)
        records.remove(0, records.size() - RecentDispatchedCommand::keptPerSession);
}

std::optional<QString> DispatchedCommands::take(const QString& sessionId, const QString& prompt)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString normalized = RecentDispatchedCommand::normalizePrompt(prompt);
    if (normalized.isEmpty())
        return std::nullopt;
    auto& records = m_records[sessionId];
    records.removeIf([&](const RecentDispatchedCommand& record) { return !record.isRecent(now); });
    // An identical prompt wins over an older one that only begins the same way.
    auto match = std::find_if(records.begin(), records.end(),
                              [&](const RecentDispatchedCommand& record) { return record.normalizedPrompt == normalized; });
    if (match == records.end())
        match = std::find_if(records.begin(), records.end(), [&](const RecentDispatchedCommand& record) {
            return RecentDispatchedCommand::promptsMatch(record.normalizedPrompt, normalized);
        });
    if (match == records.end())
        return std::nullopt;
    // Copied before the erase, which destroys the record that holds it.
    const QString commandId = match->commandId;
    records.erase(match);
    return commandId;
}
