#include "transcripts/RecentConversations.h"

#include "platform/Clock.h"
#include "platform/HeldFolders.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "services/SettingsManager.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/ReadDependencies.h"
#include "transcripts/ReadTogether.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/others/CopilotSessions.h"
#include "transcripts/others/DroidSessions.h"
#include "transcripts/others/GeminiSessions.h"

#include <QFileInfo>
#include <QStringEncoder>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ConversationReader {
namespace {

const QString kCodexDebugFile = QStringLiteral("vestibrook-codex-debug.log");

bool isLive(const ConversationInfo& info)
{
    return SessionStates::isLive(info.state);
}

// Milliseconds since the epoch, an invalid date before every valid one.
qint64 sortKey(const QDateTime& date)
{
    return date.isValid() ? date.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

// A stable sort, latest key first, that moves each record once: records are large, and a pass
// sorts thousands of them.
template <typename Key>
void sortLatestFirst(QList<ConversationInfo>& list, Key key)
{
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(size_t(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i)
        order.emplace_back(key(list.at(i)), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QList<ConversationInfo> sorted;
    sorted.reserve(list.size());
    for (const auto& [_, index] : order)
        sorted.append(std::move(list[index]));
    list = std::move(sorted);
}

// The last prompt, else the file's date.
QDateTime lastActivity(const ConversationInfo& info)
{
    return info.lastUserMessageTime.value_or(info.lastModified);
}

void sortByModificationDate(QList<ConversationInfo>& list)
{
    sortLatestFirst(list, [](const ConversationInfo& info) { return sortKey(info.lastModified); });
}

// Room the lines of one report are built in, text and bytes, so each line costs one copy of
// its own bytes: a first pass builds one per rollout.
struct ReportLineRoom {
    QString text;
    QByteArray bytes;
};

QByteArray codexReportLine(const ConversationInfo& info, ReportLineRoom& room)
{
    const QStringView user = info.lastUserMessage ? TextUtil::firstCharactersOf(*info.lastUserMessage, 30)
                                                  : QStringView(u"nil");
    QString& text = room.text;
    text.resize(0);
    text += QStringLiteral("  sid=") + info.sessionId + QStringLiteral(" state=") + SessionStates::name(info.state)
        + QStringLiteral(" lastMsg=") + info.lastMsgType + QStringLiteral(" lastEntryIsUser=")
        + Log::boolText(info.lastEntryIsUser) + QStringLiteral(" project=") + info.projectName
        + QStringLiteral(" path=") + info.projectPath + QStringLiteral(" user=") + user + QLatin1Char('\n');
    // Kept for as long as the rollout is listed: exactly its bytes, as toUtf8 writes them.
    room.bytes.resize(text.size() * 3);
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    const char* const end = encoder.appendToBuffer(room.bytes.data(), text);
    return QByteArray(room.bytes.constData(), end - room.bytes.constData());
}

// Texts of an unchanged rollout come from the readers' caches and share their data, so most
// comparisons end at the pointer.
bool sameText(const QString& a, const QString& b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

bool sameText(const std::optional<QString>& a, const std::optional<QString>& b)
{
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

// What a line of the Codex debug report shows of its record. Kept for each line in place of the
// whole record, of which it is a small part.
struct ReportedFields {
    SessionState state{};
    bool lastEntryIsUser = false;
    QString sessionId;
    QString lastMsgType;
    QString projectName;
    QString projectPath;
    std::optional<QString> lastUserMessage;
};

ReportedFields reportedFields(const ConversationInfo& info)
{
    return {info.state,       info.lastEntryIsUser, info.sessionId,          info.lastMsgType,
            info.projectName, info.projectPath,     info.lastUserMessage};
}

// Whether a record gives the line that was written for `shown`.
bool sameReportLine(const ReportedFields& shown, const ConversationInfo& info)
{
    return shown.state == info.state && shown.lastEntryIsUser == info.lastEntryIsUser
        && sameText(shown.sessionId, info.sessionId) && sameText(shown.lastMsgType, info.lastMsgType)
        && sameText(shown.projectName, info.projectName) && sameText(shown.projectPath, info.projectPath)
        && sameText(shown.lastUserMessage, info.lastUserMessage);
}

// The Codex debug report as last written, line by line with what each line shows. A pass
// builds again only the lines whose record reads differently, and leaves the file alone when
// none does: the text of thousands of rollouts would cost more than the rest of an unchanged pass.
struct WrittenCodexReport {
    struct Line {
        ReportedFields shown;
        QByteArray text;
    };
    std::mutex mutex;
    QString path;
    qsizetype kept = -1;
    QList<Line> lines;
};

WrittenCodexReport& writtenCodexReport()
{
    static WrittenCodexReport written;
    return written;
}

void writeCodexDebugReport(const QList<ConversationInfo>& raw, qsizetype kept)
{
    const std::optional<QString> path = Paths::runtimeFile(kCodexDebugFile);
    if (!path)
        return;
    WrittenCodexReport& written = writtenCodexReport();
    // The file is checked and written without the lock; the lines are kept under it.
    bool changed = false;
    {
        std::lock_guard lock(written.mutex);
        changed = written.path != *path || written.kept != kept || written.lines.size() != raw.size();
        written.lines.resize(raw.size());
        ReportLineRoom room;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            WrittenCodexReport::Line& line = written.lines[i];
            if (!line.text.isEmpty() && sameReportLine(line.shown, raw.at(i)))
                continue;
            line = {reportedFields(raw.at(i)), codexReportLine(raw.at(i), room)};
            changed = true;
        }
        written.kept = kept;
    }
    if (!changed && QFileInfo::exists(*path))
        return;
    QByteArray report = QStringLiteral("[ConvReader] Codex raw=%1 filtered=%2\n").arg(raw.size()).arg(kept).toUtf8();
    {
        std::lock_guard lock(written.mutex);
        for (const WrittenCodexReport::Line& line : std::as_const(written.lines))
            report += line.text;
    }
    // A failed write is tried again by the next pass.
    const bool saved = Log::overwrite(*path, report);
    std::lock_guard lock(written.mutex);
    written.path = saved ? *path : QString();
}

bool isSpawnedByProgram(const ConversationInfo& info)
{
    // A program's own sessions are not the user's; the sub-agents they spawn still show.
    return info.isProgrammaticallySpawned && !info.codexParentSessionId;
}

// The files a read of the Claude and Codex sessions takes: those changed after `changedAfter`,
// the rollouts among them found in the day folders a rollout changed after `dayFoldersFrom` can
// lie in.
struct ReadWindow {
    QDateTime changedAfter;
    QDateTime dayFoldersFrom;
};

QList<ConversationInfo> recentCodexConversations(const ReadWindow& window, const QDateTime& now,
                                                 ProjectIdentityMemo& identities)
{
    QList<ConversationInfo> records
        = readCodexConversations(window.changedAfter, true, {}, now, &identities, window.dayFoldersFrom);
    writeCodexDebugReport(records, records.size() - std::count_if(records.cbegin(), records.cend(), isSpawnedByProgram));
    records.removeIf(isSpawnedByProgram);
    sortByModificationDate(records);
    return records;
}

}  // namespace

bool isMoreRecentlyActive(const ConversationInfo& a, const ConversationInfo& b)
{
    return lastActivity(a) > lastActivity(b);
}

QList<ConversationInfo> limitAgentSessions(QList<ConversationInfo> list, int count)
{
    if (count < 1)
        return list;
    QList<ConversationInfo> result;
    QSet<QString> liveIds;
    for (ConversationInfo& info : list) {
        if (isLive(info)) {
            liveIds.insert(info.sessionId);
            result << std::move(info);
        }
    }
    if (result.isEmpty() && count >= list.size())
        return list;
    qsizetype room = count - result.size();
    for (ConversationInfo& info : list) {
        if (room <= 0)
            break;
        // A record moved to the result keeps its state, so it is still seen as live here.
        if (isLive(info) || liveIds.contains(info.sessionId))
            continue;
        result << std::move(info);
        --room;
    }
    return result;
}
std::optional<QSet<QString>> sessionIdsWithinHistoryLimit(const QList<HistoryEntry>& list, int limit)
{
    // A limit no shorter than the list keeps every record.
    if (limit < 1 || limit >= list.size())
        return std::nullopt;
    QSet<QString> keepIds;
    for (const HistoryEntry& entry : list)
        if (entry.live)
            keepIds.insert(entry.sessionId);
    qsizetype room = limit - keepIds.size();
    QSet<QString> otherIds;
    for (const HistoryEntry& entry : list) {
        if (room <= 0)
            break;
        if (keepIds.contains(entry.sessionId))
            continue;
        otherIds.insert(entry.sessionId);
        --room;
    }
    return keepIds.unite(otherIds);
}

QList<ConversationInfo> applySessionHistoryLimit(QList<ConversationInfo> list, int limit)
{
    QList<HistoryEntry> entries;
    entries.reserve(list.size());
    for (const ConversationInfo& info : std::as_const(list))
        entries.append({info.sessionId, isLive(info)});
    const std::optional<QSet<QString>> keepIds = sessionIdsWithinHistoryLimit(entries, limit);
    if (!keepIds)
        return list;
    // In place: a pass over thousands of sessions copies none of them.
    list.removeIf([&](const ConversationInfo& info) { return !keepIds->contains(info.sessionId); });
    return list;
}

namespace {

// The folders every Claude transcript and Codex rollout a read of recent sessions lists, stats
// and opens lies below.
HeldFolders heldTranscriptRoots()
{
    return HeldFolders({claudeProjectsDirectory(), codexSessionsDirectory()});
}

// The date after which only the `count` newest Claude and Codex files changed after `cutoff`
// were written; `cutoff` itself when no more than that many were.
QDateTime newestFilesCutoff(const QDateTime& cutoff, const QDateTime& now, int count,
                            const std::shared_ptr<Clock>& clock)
{
    // Listing and dating thousands of files is most of the newest list's wait; the two agents'
    // folders are listed together.
    QList<QDateTime> agentDates[2];
    const std::function<void()> listings[] = {[&] { agentDates[0] = recentClaudeTranscriptDates(cutoff, clock); },
                                              [&] { agentDates[1] = recentCodexRolloutDates(cutoff, now); }};
    const bool codexEnabled = SettingsManager::isAgentEnabled(QStringLiteral("codex"));
    detail::readTogether(codexEnabled ? 2 : 1, [&](qsizetype index) { listings[index](); });
    QList<QDateTime> dates = std::move(agentDates[0]);
    dates << std::move(agentDates[1]);
    if (dates.size() <= count)
        return cutoff;
    std::nth_element(dates.begin(), dates.begin() + count, dates.end(), std::greater<>());
    return dates.at(count);
}

// In UTC: a date in local time looks the zone up again on every comparison, and the readers
// compare each file's date with these.
QDateTime utcNow(const std::shared_ptr<Clock>& clock)
{
    return detail::clockOrSystem(clock).now().toUTC();
}

// The Claude and Codex sessions of one read, the bulk of every pass.
struct AgentSessions {
    QList<ConversationInfo> claude;
    QList<ConversationInfo> codex;
};

// What a read of the Claude and Codex sessions was asked: a later read asked the same may be
// answered with its sessions.
struct AgentReadQuestion {
    qint64 lookBackMs = 0;
    int historyLimit = 0;
    int perAgentCount = 0;
    bool claudeEnabled = false;
    bool codexEnabled = false;
    QString claudeRoot;
    QString codexRoot;

    bool operator==(const AgentReadQuestion&) const = default;
};

// The rollouts the per-agent limit keeps. A rollout the limit drops stays dropped as it ages
// (age only ever ends a live state) and whatever its project folder shows, so a kept read rests
// on the ages and the folders of those kept only.
QList<ConversationInfo> limitedCodexSessions(const ReadWindow& window, const QDateTime& now, int perAgentCount)
{
    detail::ReadDependencies* const read = detail::ReadDependencies::current();
    std::optional<detail::ReadDependencies> ownRead;
    if (read)
        ownRead.emplace(detail::ReadDependencies::BranchOf{*read});
    ProjectIdentityMemo identities;
    QList<ConversationInfo> kept = limitAgentSessions(recentCodexConversations(window, now, identities), perAgentCount);
    QSet<QString> keptFolders;
    for (const ConversationInfo& record : std::as_const(kept)) {
        detail::noteAge(double(record.lastModified.msecsTo(now)) / 1000.0, now);
        keptFolders.insert(record.projectPath);
    }
    if (ownRead) {
        ownRead->close();
        read->absorb(*ownRead, [&keptFolders](const QString& folder) { return keptFolders.contains(folder); });
    }
    return kept;
}

AgentSessions readAgentSessions(const ReadWindow& window, const QDateTime& now, int historyLimit, int perAgentCount,
                                const std::shared_ptr<Clock>& clock)
{
    // The Claude and Codex halves share only thread-safe caches, and are read together. Each
    // looks a folder's project up once.
    const HeldFolders roots = heldTranscriptRoots();
    const HeldFolders::Use held(&roots);
    AgentSessions sessions;
    const std::function<void()> reads[] = {
        [&] {
            ProjectIdentityMemo identities;
            // A machine without Claude Code still shows the other agents' sessions.
            sessions.claude = readRecentClaudeConversations(window.changedAfter, clock, &identities, historyLimit)
                                  .value_or(QList<ConversationInfo>());
        },
        [&] { sessions.codex = limitedCodexSessions(window, now, perAgentCount); }};
    const bool codexEnabled = SettingsManager::isAgentEnabled(QStringLiteral("codex"));
    detail::readTogether(codexEnabled ? 2 : 1, [&](qsizetype index) { reads[index](); });
    return sessions;
}

std::atomic<quint64> g_agentSessionWalks{0};

// The local midnight after `instant`: the Codex day folders read follow the calendar.
QDateTime nextLocalMidnight(const QDateTime& instant)
{
    return QDateTime(instant.toLocalTime().date().addDays(1), QTime(0, 0)).toUTC();
}

// The last read of the Claude and Codex sessions with what it rested on. While an idle minute
// changes none of it (no watched file written, no age across a limit, the same processes and
// projects), a pass gives its sessions again without walking thousands of them.
struct KeptAgentSessions {
    std::mutex mutex;
    std::optional<AgentReadQuestion> question;
    std::unique_ptr<detail::ReadDependencies> restedOn;
    AgentSessions sessions;
};

KeptAgentSessions& keptAgentSessions()
{
    static KeptAgentSessions kept;
    return kept;
}

AgentSessions keptOrReadAgentSessions(const QDateTime& cutoff, const QDateTime& now, int historyLimit,
                                      int perAgentCount, const std::shared_ptr<Clock>& clock)
{
    const AgentReadQuestion question{.lookBackMs = cutoff.msecsTo(now),
                                     .historyLimit = historyLimit,
                                     .perAgentCount = perAgentCount,
                                     .claudeEnabled = SettingsManager::isAgentEnabled(QStringLiteral("claude")),
                                     .codexEnabled = SettingsManager::isAgentEnabled(QStringLiteral("codex")),
                                     .claudeRoot = claudeProjectsDirectory(),
                                     .codexRoot = codexSessionsDirectory()};
    KeptAgentSessions& kept = keptAgentSessions();
    std::lock_guard lock(kept.mutex);
    if (kept.question == question && kept.restedOn && kept.restedOn->stillHold(now))
        return kept.sessions;
    auto restedOn = std::make_unique<detail::ReadDependencies>(now, double(question.lookBackMs) / 1000.0);
    // The day folders read change when now, or the look-back's start, passes a midnight.
    detail::noteChangeAt(nextLocalMidnight(now));
    detail::noteChangeAt(now.addMSecs(cutoff.msecsTo(nextLocalMidnight(cutoff))));
    AgentSessions sessions
        = readAgentSessions({.changedAfter = cutoff, .dayFoldersFrom = cutoff}, now, historyLimit, perAgentCount, clock);
    restedOn->close();
    g_agentSessionWalks.fetch_add(1, std::memory_order_relaxed);
    kept.question = question;
    kept.restedOn = std::move(restedOn);
    kept.sessions = sessions;
    return sessions;
}

// The limit asked, else the one the user set.
int historyLimitOr(std::optional<int> limit)
{
    return limit.value_or(SettingsManager::storedSessionHistoryCount());
}

// The Claude and Codex sessions read, with the other agents' sessions changed after `cutoff`,
// each agent's trimmed, cut to the history size.
QList<ConversationInfo> gatherRecent(AgentSessions sessions, const QDateTime& cutoff, const QDateTime& now,
                                     int historyLimit, int perAgentCount)
{
    QList<ConversationInfo> merged = std::move(sessions.claude);
    merged << std::move(sessions.codex);

    const auto appendTrimmed = [&](QList<ConversationInfo> list) {
        sortByModificationDate(list);
        merged << limitAgentSessions(std::move(list), perAgentCount);
    };
    if (SettingsManager::isAgentEnabled(QStringLiteral("gemini"))) {
        QList<ConversationInfo> gemini = readGeminiConversations(cutoff, now);
        gemini.removeIf([](const ConversationInfo& info) { return info.projectName == QLatin1String("Gemini"); });
        appendTrimmed(std::move(gemini));
    }
    appendTrimmed(readCopilotConversations(cutoff, now));
    appendTrimmed(readDroidConversations(cutoff, now));

    sortLatestFirst(merged, [](const ConversationInfo& info) { return sortKey(lastActivity(info)); });
    return applySessionHistoryLimit(std::move(merged), historyLimit);
}

}  // namespace

QList<ConversationInfo> readRecentConversations(int withinMinutes, std::optional<int> limit, int perAgentCount,
                                                const std::shared_ptr<Clock>& clock)
{
    const QDateTime now = utcNow(clock);
    const QDateTime cutoff = now.addSecs(-qint64(withinMinutes) * 60);
    const int historyLimit = historyLimitOr(limit);
    return gatherRecent(keptOrReadAgentSessions(cutoff, now, historyLimit, perAgentCount, clock), cutoff, now,
                        historyLimit, perAgentCount);
}

QList<ConversationInfo> readNewestConversations(int withinMinutes, int newestFiles, std::optional<int> limit,
                                                int perAgentCount, const std::shared_ptr<Clock>& clock)
{
    const QDateTime now = utcNow(clock);
    // The cutoff is taken from the dates of every file; the gathering then reads the same dates.
    std::optional<detail::FolderFilesReadMemo> oneRead;
    if (!detail::FolderFilesReadMemo::current())
        oneRead.emplace();
    const HeldFolders roots = heldTranscriptRoots();
    const HeldFolders::Use held(&roots);
    const QDateTime lookBackStart = now.addSecs(-qint64(withinMinutes) * 60);
    const QDateTime cutoff = newestFilesCutoff(lookBackStart, now, newestFiles, clock);
    const int historyLimit = historyLimitOr(limit);
    // The rollouts were dated in every day folder a rollout of the look-back can lie in, and are
    // read from the same folders: one written lately may lie in a folder before the cutoff's day.
    const ReadWindow window{.changedAfter = cutoff, .dayFoldersFrom = lookBackStart};
    return gatherRecent(readAgentSessions(window, now, historyLimit, perAgentCount, clock), cutoff, now, historyLimit,
                        perAgentCount);
}

SharedListing::SharedListing() : m_memo(std::make_unique<detail::FolderFilesReadMemo>()) { }

SharedListing::~SharedListing() = default;

namespace detail {

namespace {
std::atomic<quint64> g_builtRecords{0};
}  // namespace

quint64 builtRecordCount()
{
    return g_builtRecords.load(std::memory_order_relaxed);
}

void countBuiltRecords(qsizetype count)
{
    g_builtRecords.fetch_add(quint64(count), std::memory_order_relaxed);
}

quint64 agentSessionWalkCount()
{
    return g_agentSessionWalks.load(std::memory_order_relaxed);
}

void resetKeptAgentSessions()
{
    KeptAgentSessions& kept = keptAgentSessions();
    std::lock_guard lock(kept.mutex);
    kept.question.reset();
    kept.restedOn.reset();
    kept.sessions = {};
}

void resetCodexDebugReport()
{
    WrittenCodexReport& written = writtenCodexReport();
    std::lock_guard lock(written.mutex);
    written.path.clear();
    written.kept = -1;
    written.lines.clear();
}

}  // namespace detail
}  // namespace ConversationReader
