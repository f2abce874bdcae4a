#include "transcripts/RecentConversations.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "services/SettingsManager.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/others/CopilotSessions.h"
#include "transcripts/others/DroidSessions.h"
#include "transcripts/others/GeminiSessions.h"

#include <algorithm>

namespace ConversationReader {
namespace {

const QString kCodexDebugFile = QStringLiteral("vestibrook-codex-debug.log");

bool isLive(const ConversationInfo& info)
{
    return SessionStates::isLive(info.state);
}

void sortByModificationDate(QList<ConversationInfo>& list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const ConversationInfo& a, const ConversationInfo& b) { return a.lastModified > b.lastModified; });
}

QByteArray codexDebugReport(const QList<ConversationInfo>& raw, qsizetype kept)
{
    QString report = QStringLiteral("[ConvReader] Codex raw=%1 filtered=%2\n").arg(raw.size()).arg(kept);
    for (const ConversationInfo& info : raw) {
        const QString user = info.lastUserMessage ? TextUtil::firstCharacters(*info.lastUserMessage, 30)
                                                  : QStringLiteral("nil");
        report += QStringLiteral("  sid=") + info.sessionId + QStringLiteral(" state=")
            + SessionStates::name(info.state) + QStringLiteral(" lastMsg=") + info.lastMsgType
            + QStringLiteral(" lastEntryIsUser=") + (info.lastEntryIsUser ? QStringLiteral("true") : QStringLiteral("false"))
            + QStringLiteral(" project=") + info.projectName + QStringLiteral(" path=") + info.projectPath
            + QStringLiteral(" user=") + user + QLatin1Char('\n');
    }
    return report.toUtf8();
}

QList<ConversationInfo> recentCodexConversations(const QDateTime& cutoff, const QDateTime& now,
                                                 ProjectIdentityMemo& identities)
{
    const QList<ConversationInfo> raw = readCodexConversations(cutoff, true, {}, now, &identities);
    QList<ConversationInfo> kept;
    // A program's own sessions are not the user's; the sub-agents they spawn still show.
    std::copy_if(raw.begin(), raw.end(), std::back_inserter(kept), [](const ConversationInfo& info) {
        return !(info.isProgrammaticallySpawned && !info.codexParentSessionId);
    });
    sortByModificationDate(kept);
    Log::overwriteRuntimeFile(kCodexDebugFile, codexDebugReport(raw, kept.size()));
    return kept;
}

}  // namespace

bool isMoreRecentlyActive(const ConversationInfo& a, const ConversationInfo& b)
{
    return a.lastUserMessageTime.value_or(a.lastModified) > b.lastUserMessageTime.value_or(b.lastModified);
}

QList<ConversationInfo> limitAgentSessions(const QList<ConversationInfo>& list, int count)
{
    if (count < 1)
        return list;
    QList<ConversationInfo> result;
    QSet<QString> liveIds;
    for (const ConversationInfo& info : list) {
        if (isLive(info)) {
            result << info;
            liveIds.insert(info.sessionId);
        }
    }
    qsizetype room = count - result.size();
    for (const ConversationInfo& info : list) {
        if (room <= 0)
            break;
        if (isLive(info) || liveIds.contains(info.sessionId))
            continue;
        result << info;
        --room;
    }
    return result;
}

QList<ConversationInfo> applySessionHistoryLimit(QList<ConversationInfo> list, int limit)
{
    if (limit < 1)
        return list;
    QSet<QString> keepIds;
    for (const ConversationInfo& info : std::as_const(list))
        if (isLive(info))
            keepIds.insert(info.sessionId);
    qsizetype room = limit - keepIds.size();
    QSet<QString> otherIds;
    for (const ConversationInfo& info : std::as_const(list)) {
        if (room <= 0)
            break;
        if (keepIds.contains(info.sessionId))
            continue;
        otherIds.insert(info.sessionId);
        --room;
    }
    keepIds.unite(otherIds);
    // In place: a pass over thousands of sessions copies none of them.
    list.removeIf([&](const ConversationInfo& info) { return !keepIds.contains(info.sessionId); });
    return list;
}

QList<ConversationInfo> readRecentConversations(int withinMinutes, std::optional<int> limit, int perAgentCount,
                                                const std::shared_ptr<Clock>& clock)
{
    const QDateTime now = detail::clockOrSystem(clock).now();
    const QDateTime cutoff = now.addSecs(-qint64(withinMinutes) * 60);

    // One folder's project is looked up once per pass, whichever agents ran there.
    ProjectIdentityMemo identities;
    // A machine without Claude Code still shows the other agents' sessions.
    QList<ConversationInfo> merged
        = readRecentClaudeConversations(cutoff, clock, &identities).value_or(QList<ConversationInfo>());

    const auto appendTrimmed = [&](QList<ConversationInfo> list) {
        sortByModificationDate(list);
        merged << limitAgentSessions(list, perAgentCount);
    };
    if (SettingsManager::isAgentEnabled(QStringLiteral("codex")))
        merged << limitAgentSessions(recentCodexConversations(cutoff, now, identities), perAgentCount);
    if (SettingsManager::isAgentEnabled(QStringLiteral("gemini"))) {
        QList<ConversationInfo> gemini = readGeminiConversations(cutoff, now);
        gemini.removeIf([](const ConversationInfo& info) { return info.projectName == QLatin1String("Gemini"); });
        appendTrimmed(gemini);
    }
    appendTrimmed(readCopilotConversations(cutoff, now));
    appendTrimmed(readDroidConversations(cutoff, now));

    std::stable_sort(merged.begin(), merged.end(), isMoreRecentlyActive);
    return applySessionHistoryLimit(std::move(merged), limit.value_or(SettingsManager::storedSessionHistoryCount()));
}

}  // namespace ConversationReader
