#include "transcripts/claude/ClaudeTranscripts.h"

#include "platform/Clock.h"
#include "platform/DirectoryListing.h"
#include "platform/Log.h"
#include "services/SettingsManager.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/Liveness.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/RecentConversations.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/claude/ClaudeInternal.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <numeric>

namespace ConversationReader {
namespace {

// The longest a tool call of a live agent process still counts as running.
constexpr double kLongestToolCall = 21'600.0;

const QString kClaudeProcess = QStringLiteral("claude");

QString shortId(const QString& sessionId)
{
    return sessionId.left(8);
}

QString age0(double age)
{
    return QString::number(age, 'f', 0);
}

int flag(bool value)
{
    return value ? 1 : 0;
}

/// Why a turn the transcript shows as working was judged otherwise, or kept working.
struct DecisionNote {
    const char* tag;
    QString verdict;  ///< without the age, which moves with every pass
    bool showsAge;
};

struct RecentDecision {
    SessionState state = SessionState::idle;
    bool finished = false;     // D
    bool interrupted = false;  // M
    bool endsWithPrompt = false;
    std::optional<DecisionNote> note{};
};

RecentDecision decideRecentClaudeState(const detail::ListedTranscript& file, const ParsedMessages& parsed, bool prompt,
                                       double age, const QDateTime& now)
{
    RecentDecision decision;
    const QString& path = file.path;
    const bool working = parsed.lastMsgType == QLatin1String("working");
    const bool endsInterrupted = working && claudeTranscriptEndsInterrupted(path);
    const bool interrupted
        = working && (endsInterrupted || (prompt && !parsed.lastAssistantHadToolUse && age > kRecentlyFinished));
    bool finished = parsed.lastMsgType == QLatin1String("done") || interrupted;
    bool stillWorking = working && !interrupted;
    // Asked only where the answer counts: the open-file probe reads every process's descriptors.
    const auto open = [&] { return isFileOpenByProcess(path, now); };
    const auto alive = [&] { return isAgentProcessRunning(kClaudeProcess, now); };

    if (interrupted) {
        decision.note
            = DecisionNote{"ClaudeInterrupt", QStringLiteral("transcript tail interrupted -> marking done"), false};
    } else if (stillWorking && !parsed.lastEntryIsUser) {
        if (parsed.lastAssistantHadToolUse) {
            const bool running = age <= kQuietTurn || open() || (age <= kLongestToolCall && alive());
            if (!running) {
                decision.note = DecisionNote{
                    "StaleWorking", QStringLiteral("mid-tool dead (fd=closed proc=dead) -> marking done"), true};
                stillWorking = false;
                finished = true;
            }
        } else if (age > kQuietTurn) {
            const bool isOpen = open();
            const bool isAlive = alive();
            if (!prompt && !isOpen && !isAlive) {
                decision.note = DecisionNote{"StaleWorking", QStringLiteral("streaming stale -> marking done"), true};
                stillWorking = false;
                finished = true;
            } else {
                decision.note = DecisionNote{"StaleWorking",
                                             QStringLiteral("silent but alive (fd=%1 proc=%2) -> keep working")
                                                 .arg(flag(isOpen))
                                                 .arg(flag(isAlive)),
                                             true};
            }
        }
    }

    if (parsed.permissionTool) {
        decision.state = SessionState::permission;
    } else if (finished) {
        decision.state = age <= kRecentlyFinished ? SessionState::completed : SessionState::idle;
    } else if (age > kQuietTurn && parsed.lastEntryIsUser) {
        if (!stillWorking)
            decision.state = SessionState::completed;
        else if (open() || alive())
            decision.state = SessionState::active;
        else
            decision.state = SessionState::completed;
    } else if (age < kQuietTurn) {
        decision.state = SessionState::active;
    } else if (age >= kRecentlyFinished) {
        decision.state = stillWorking ? SessionState::active : SessionState::idle;
    } else if (stillWorking || alive()) {
        decision.state = SessionState::active;
    } else {
        decision.state = SessionState::idle;
    }
    decision.finished = finished;
    decision.interrupted = interrupted;
    decision.endsWithPrompt = prompt;
    return decision;
}

// The entries of each project folder as a set, built once per folder and pass from its cached
// listing: sessions without a folder of their own have no sub-agents to list.
class FolderEntries {
public:
    bool contains(const QString& folderPath, const QString& name)
    {
        auto it = m_entries.find(folderPath);
        if (it == m_entries.end()) {
            const QStringList names = detail::cachedFolderNames(folderPath).value_or(QStringList());
            it = m_entries.insert(folderPath, QSet<QString>(names.cbegin(), names.cend()));
        }
        return it->contains(name);
    }

private:
    QHash<QString, QSet<QString>> m_entries;
};

// The line of one kind last written for each session, without its age. The age moves with every
// pass, so a session that stands still would log a line per pass; its line is written again once
// anything else in it reads differently. Sessions no pass saw within the look-back are forgotten.
class WrittenSessionLines {
public:
    /// Whether `line` differs from the last one written for the session; remembers it.
    bool changed(const QString& sessionId, const QString& line, const QDateTime& now)
    {
        const std::lock_guard lock(m_mutex);
        Written& written = m_lines[sessionId];
        written.seenAt = now;
        if (written.line == line)
            return false;
        written.line = line;
        return true;
    }
    void forgetUnseenSince(const QDateTime& since)
    {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_lines.begin(); it != m_lines.end();)
            it = it->seenAt < since ? m_lines.erase(it) : std::next(it);
    }
    void clear()
    {
        const std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    struct Written {
        QString line;
        QDateTime seenAt;
    };
    std::mutex m_mutex;
    QHash<QString, Written> m_lines;
};

WrittenSessionLines& writtenStateLines()
{
    static WrittenSessionLines lines;
    return lines;
}

WrittenSessionLines& writtenDecisionLines()
{
    static WrittenSessionLines lines;
    return lines;
}

// A session without a note this pass is remembered as such, so the same note coming back is told again.
void logDecisionNote(const QString& sessionId, const std::optional<DecisionNote>& note, double age,
                     const QDateTime& now)
{
    if (!lcTranscripts().isInfoEnabled())
        return;
    const QString line = note ? QLatin1String(note->tag) + QLatin1Char(' ') + note->verdict : QString();
    if (!writtenDecisionLines().changed(sessionId, line, now) || !note)
        return;
    const QString shownAge = note->showsAge ? QStringLiteral(" age=") + age0(age) : QString();
    Log::console(lcTranscripts, note->tag,
                 QStringLiteral("sid=") + shortId(sessionId) + shownAge + QLatin1Char(' ') + note->verdict);
}

void logStateLine(const QString& sessionId, SessionState state, const QString& lastMsgType, double age,
                  bool lastEntryIsUser, bool toolUse, const QDateTime& now)
{
    if (!lcTranscripts().isInfoEnabled())
        return;
    const QString head = QStringLiteral("session=") + shortId(sessionId) + QStringLiteral(" state=")
        + SessionStates::name(state) + QStringLiteral(" msgType=") + lastMsgType;
    const QString tail = QStringLiteral(" lastEntryIsUser=") + QString::number(flag(lastEntryIsUser))
        + QStringLiteral(" toolUse=") + QString::number(flag(toolUse));
    if (writtenStateLines().changed(sessionId, head + tail, now))
        Log::console(lcTranscripts, "State", head + QStringLiteral(" age=") + age0(age) + tail);
}

std::shared_ptr<const detail::RecentTranscriptFacts> recentTranscriptFacts(const detail::ListedTranscript& file)
{
    const detail::FileStamp stamp = detail::fileStamp(file.attributes);
    return detail::recentTranscriptFactsCache().readThrough(
        file.path, stamp,
        [&] {
            detail::RecentTranscriptFacts facts{
                .parsed = parseClaudeMessages(file.path, file.attributes.modificationDate, file.attributes.size, false),
                .cwd = detail::headStringField(QStringLiteral("cwd"), file.path, stamp),
                .isObserver = false,
                .endsWithPrompt = false};
            facts.isObserver = isObserverSession(facts.cwd, file.path);
            // An observer's transcript is skipped before any probe of its tail.
            facts.endsWithPrompt = !facts.isObserver && detail::endsWithUserPrompt(file.path, stamp);
            return facts;
        },
        [](const detail::RecentTranscriptFacts& facts) {
            return detail::parsedMessagesBytes(facts.parsed) + detail::textBytes(facts.cwd);
        });
}

std::optional<QList<detail::ListedTranscript>> listRecentTranscripts(const QDateTime& cutoff, const Clock& time)
{
    return detail::listChangedTranscripts(
        {.root = claudeProjectsDirectory(),
         .suffix = QStringLiteral(".jsonl"),
         .changedAfter = cutoff,
         .attributes = [&time](const QString& path) { return cachedFileAttributes(path, time.now()); }});
}

// A listed transcript with the state a pass decided for it, before its record is built.
struct DecidedTranscript {
    detail::ListedTranscript file;
    QString sessionId;
    std::shared_ptr<const detail::RecentTranscriptFacts> facts;
    RecentDecision decision{};
    QString lastMsgType{};
    bool lastEntryIsUser = false;
};

// The sessions the history limit could keep once every agent's records join the list: a record
// it cuts from the Claude ones alone, newest activity first as the merged list is sorted, is cut
// from the merged list too. Building only these spares a pass thousands of records it would drop.
std::optional<QSet<QString>> keptSessionIds(const QList<DecidedTranscript>& decided, int limit)
{
    const auto lastActivity = [](const DecidedTranscript& transcript) {
        const QDateTime date = transcript.facts->parsed.lastUserMessageTime.value_or(
            transcript.file.attributes.modificationDate);
        return date.isValid() ? date.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    };
    QList<qsizetype> order(decided.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        return lastActivity(decided.at(a)) > lastActivity(decided.at(b));
    });
    QList<HistoryEntry> entries;
    entries.reserve(order.size());
    for (const qsizetype index : std::as_const(order))
        entries.append({decided.at(index).sessionId, SessionStates::isLive(decided.at(index).decision.state)});
    return sessionIdsWithinHistoryLimit(entries, limit);
}

}  // namespace

QList<QDateTime> recentClaudeTranscriptDates(const QDateTime& cutoff, const std::shared_ptr<Clock>& clock)
{
    QList<QDateTime> dates;
    if (!SettingsManager::isAgentEnabled(QStringLiteral("claude")))
        return dates;
    for (const detail::ListedTranscript& file :
         listRecentTranscripts(cutoff, detail::clockOrSystem(clock)).value_or(QList<detail::ListedTranscript>()))
        dates << file.attributes.modificationDate;
    return dates;
}

std::optional<QList<ConversationInfo>> readRecentClaudeConversations(const QDateTime& cutoff,
                                                                     const std::shared_ptr<Clock>& clock,
                                                                     ProjectIdentityMemo* sharedIdentities,
                                                                     std::optional<int> historyLimit)
{
    // Switched off: nothing to show, yet a folder that cannot be listed still reads as absent.
    if (!SettingsManager::isAgentEnabled(QStringLiteral("claude"))) {
        if (!DirectoryListing::names(claudeProjectsDirectory()))
            return std::nullopt;
        return QList<ConversationInfo>();
    }
    const Clock& time = detail::clockOrSystem(clock);
    const auto listed = listRecentTranscripts(cutoff, time);
    if (!listed)
        return std::nullopt;

    // One instant for the whole pass, as the other agents' readers take it, and in UTC: the
    // system clock's local time looks the zone up on every reading and every comparison.
    const QDateTime now = time.now().toUTC();
    QList<DecidedTranscript> decided;
    decided.reserve(listed->size());
    for (const detail::ListedTranscript& file : *listed) {
        DecidedTranscript transcript{.file = file, .sessionId = file.name.chopped(6), .facts = recentTranscriptFacts(file)};
        if (transcript.facts->isObserver)
            continue;
        const ParsedMessages& parsed = transcript.facts->parsed;
        const double age = transcriptActivityAge(now, file.attributes.modificationDate, parsed.lastActivityTimestamp);
        transcript.decision = decideRecentClaudeState(file, parsed, transcript.facts->endsWithPrompt, age, now);
        logDecisionNote(transcript.sessionId, transcript.decision.note, age, now);
        transcript.lastMsgType = transcript.decision.finished ? QStringLiteral("done") : parsed.lastMsgType;
        transcript.lastEntryIsUser
            = transcript.decision.interrupted || parsed.lastEntryIsUser || transcript.decision.endsWithPrompt;
        logStateLine(transcript.sessionId, transcript.decision.state, transcript.lastMsgType, age,
                     transcript.lastEntryIsUser, parsed.lastAssistantHadToolUse, now);
        decided << std::move(transcript);
    }

    const std::optional<QSet<QString>> kept = historyLimit ? keptSessionIds(decided, *historyLimit) : std::nullopt;
    QList<ConversationInfo> records;
    ProjectIdentityMemo ownIdentities;
    ProjectIdentityMemo& identities = sharedIdentities ? *sharedIdentities : ownIdentities;
    FolderEntries folderEntries;
    for (const DecidedTranscript& transcript : std::as_const(decided)) {
        if (kept && !kept->contains(transcript.sessionId))
            continue;
        const detail::ListedTranscript& file = transcript.file;
        const std::optional<QString>& cwd = transcript.facts->cwd;
        records << detail::claudeConversationInfo(
            transcript.facts->parsed,
            {.path = file.path,
             .folderPath = file.folderPath,
             .sessionId = transcript.sessionId,
             .projectName = identities.projectName(file.folder, cwd),
             .projectPath = detail::claudeProjectPath(cwd, file.folder),
             .modified = file.attributes.modificationDate,
             .git = identities.gitInfo(cwd, file.folder),
             .state = transcript.decision.state,
             .lastMsgType = transcript.lastMsgType,
             .interrupted = transcript.decision.interrupted,
             .lastEntryIsUser = transcript.lastEntryIsUser,
             .originator = std::nullopt,
             .hasSessionFolder = folderEntries.contains(file.folderPath, transcript.sessionId)},
            clock);
    }
    writtenStateLines().forgetUnseenSince(cutoff);
    writtenDecisionLines().forgetUnseenSince(cutoff);
    return records;
}

void detail::resetClaudeStateLines()
{
    writtenStateLines().clear();
    writtenDecisionLines().clear();
}

}  // namespace ConversationReader
