#include "transcripts/claude/ClaudeTranscripts.h"

#include "platform/Clock.h"
#include "platform/DirectoryListing.h"
#include "platform/Log.h"
#include "services/SettingsManager.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/Liveness.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/ReadDependencies.h"
#include "transcripts/ReadTogether.h"
#include "transcripts/RecentConversations.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/claude/ClaudeInternal.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace ConversationReader {
namespace {

// The longest a tool call of a live agent process still counts as running.
constexpr double kLongestToolCall = 21'600.0;

const QString kClaudeProcess = QStringLiteral("claude");

// Views, not copies: the state lines of a first pass name every recent session.
QStringView shortId(const QString& sessionId)
{
    return QStringView(sessionId).left(8);
}

QLatin1String flagText(bool value)
{
    return QLatin1String(value ? "1" : "0");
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

// What the line of one kind last written for each session said, without its age. The age moves
// with every pass, so a session that stands still would log a line per pass; its line is written
// again once anything else in it reads differently. Sessions no pass saw within the look-back are
// forgotten.
template <typename Line>
class WrittenSessionLines {
public:
    /// Whether `line` differs from the last one written for the session; remembers it.
    bool changed(const QString& sessionId, const Line& line, const QDateTime& now)
    {
        const std::lock_guard lock(m_mutex);
        Written& written = m_lines[sessionId];
        written.seenAt = now;
        if (written.said && written.line == line)
            return false;
        written.line = line;
        written.said = true;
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
        Line line{};
        bool said = false;
        QDateTime seenAt;
    };
    std::mutex m_mutex;
    QHash<QString, Written> m_lines;
};

// The facts a state line prints, compared without building its text: a pass asks it of every
// recent session.
struct StateLine {
    SessionState state = SessionState::idle;
    QString lastMsgType;
    bool lastEntryIsUser = false;
    bool toolUse = false;

    bool operator==(const StateLine&) const = default;
};

WrittenSessionLines<StateLine>& writtenStateLines()
{
    static WrittenSessionLines<StateLine> lines;
    return lines;
}

WrittenSessionLines<QString>& writtenDecisionLines()
{
    static WrittenSessionLines<QString> lines;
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

void logStateLine(const QString& sessionId, const StateLine& line, double age, const QDateTime& now)
{
    if (!lcTranscripts().isInfoEnabled() || !writtenStateLines().changed(sessionId, line, now))
        return;
    // Tagged as Log::console(category, tag, message) tags it, in the one text the line is.
    Log::console(lcTranscripts,
                 QStringLiteral("[State] session=") + shortId(sessionId) + QStringLiteral(" state=")
                     + SessionStates::name(line.state) + QStringLiteral(" msgType=") + line.lastMsgType
                     + QStringLiteral(" age=") + age0(age) + QStringLiteral(" lastEntryIsUser=")
                     + flagText(line.lastEntryIsUser) + QStringLiteral(" toolUse=") + flagText(line.toolUse));
}

using SharedFacts = std::shared_ptr<const detail::RecentTranscriptFacts>;

SharedFacts recentTranscriptFacts(const detail::ListedTranscript& file, bool hasSessionFolder)
{
    const detail::FileStamp stamp = detail::fileStamp(file.attributes);
    return detail::recentTranscriptFactsCache().readThrough(
        file.path, stamp,
        [&] {
            detail::RecentTranscriptFacts facts{
                .parsed = detail::parseListedClaudeMessages(file.path, file.attributes.modificationDate,
                                                            file.attributes.size, hasSessionFolder),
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

// Without a working folder the path is decoded from the folder's name against the disk, which
// no watcher vouches for: a later read asks it again.
QString recentProjectPath(const std::optional<QString>& cwd, const QString& folder)
{
    QString path = detail::claudeProjectPath(cwd, folder);
    if (!cwd && detail::readDependenciesNoted())
        detail::noteOutsideFact(QStringLiteral("path\n") + folder, [folder, path](const QDateTime&) {
            return detail::claudeProjectPath(std::nullopt, folder) == path;
        });
    return path;
}

std::optional<QList<detail::ListedTranscript>> listRecentTranscripts(const QDateTime& cutoff, const Clock& time)
{
    return detail::listChangedTranscripts(
        {.root = claudeProjectsDirectory(),
         .suffix = QStringLiteral(".jsonl"),
         .changedAfter = cutoff,
         .attributes = [&time](const QString& path) { return cachedFileAttributes(path, time.now()); },
         .newestPerFolder = detail::kRecentTranscriptsPerFolder});
}

// A listed transcript with the state a pass decided for it, before its record is built.
struct DecidedTranscript {
    detail::ListedTranscript file;
    QString sessionId;
    SharedFacts facts;
    double age = 0;
    RecentDecision decision{};
    QString lastMsgType{};
    bool lastEntryIsUser = false;
};

// The state a pass decides for a listed transcript, logged as it is decided; none for an observer's.
std::optional<DecidedTranscript> decidedTranscript(const detail::ListedTranscript& file, const QString& sessionId,
                                                   SharedFacts facts, const QDateTime& now)
{
    if (facts->isObserver)
        return std::nullopt;
    DecidedTranscript transcript{.file = file, .sessionId = sessionId, .facts = std::move(facts)};
    const ParsedMessages& parsed = transcript.facts->parsed;
    const double age = transcriptActivityAge(now, file.attributes.modificationDate, parsed.lastActivityTimestamp);
    transcript.age = age;
    transcript.decision = decideRecentClaudeState(file, parsed, transcript.facts->endsWithPrompt, age, now);
    logDecisionNote(transcript.sessionId, transcript.decision.note, age, now);
    transcript.lastMsgType = transcript.decision.finished ? QStringLiteral("done") : parsed.lastMsgType;
    transcript.lastEntryIsUser
        = transcript.decision.interrupted || parsed.lastEntryIsUser || transcript.decision.endsWithPrompt;
    logStateLine(transcript.sessionId,
                 {transcript.decision.state, transcript.lastMsgType, transcript.lastEntryIsUser,
                  parsed.lastAssistantHadToolUse},
                 age, now);
    return transcript;
}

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
    // Each date read once, not at every comparison.
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(size_t(decided.size()));
    for (qsizetype index = 0; index < decided.size(); ++index)
        order.emplace_back(lastActivity(decided.at(index)), index);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QList<HistoryEntry> entries;
    entries.reserve(decided.size());
    for (const auto& [_, index] : order)
        entries.append({decided.at(index).sessionId, SessionStates::isLive(decided.at(index).decision.state)});
    return sessionIdsWithinHistoryLimit(entries, limit);
}

// What a record shows besides its transcript's findings: the state the pass decided, the
// folder's project and branch, the sub-agents seen now.
struct TranscriptShown {
    SessionState state = SessionState::idle;
    QString lastMsgType;
    bool interrupted = false;
    bool lastEntryIsUser = false;
    QString projectName;
    QString projectPath;
    GitInfo git;
    QList<SubAgentInfo> subAgents;

    bool operator==(const TranscriptShown&) const = default;
};

// The record last built for a transcript, kept while the file stays as it was read: a pass
// builds it again only once what it shows reads differently.
struct BuiltTranscript {
    std::shared_ptr<const detail::RecentTranscriptFacts> facts;
    TranscriptShown shown;
    ConversationInfo record;
};

detail::FileCache<BuiltTranscript>& builtTranscripts()
{
    static detail::FileCache<BuiltTranscript> cache(4 << 20);
    return cache;
}

ConversationInfo transcriptRecord(const DecidedTranscript& transcript, TranscriptShown shown)
{
    const detail::ListedTranscript& file = transcript.file;
    const detail::FileStamp stamp = detail::fileStamp(file.attributes);
    if (const auto built = builtTranscripts().findCurrent(file.path, stamp);
        built && built->facts == transcript.facts && built->shown == shown)
        return built->record;
    // The sub-agents come read with what the record shows, not a second time here.
    ConversationInfo record = detail::claudeConversationInfo(transcript.facts->parsed,
                                                             {.path = file.path,
                                                              .folderPath = file.folderPath,
                                                              .sessionId = transcript.sessionId,
                                                              .projectName = shown.projectName,
                                                              .projectPath = shown.projectPath,
                                                              .modified = file.attributes.modificationDate,
                                                              .git = shown.git,
                                                              .state = shown.state,
                                                              .lastMsgType = shown.lastMsgType,
                                                              .interrupted = shown.interrupted,
                                                              .lastEntryIsUser = shown.lastEntryIsUser,
                                                              .originator = std::nullopt,
                                                              .hasSessionFolder = false},
                                                             nullptr);
    record.claudeSubAgents = shown.subAgents;
    detail::countBuiltRecords(1);
    const qint64 bytes = qint64(sizeof(ConversationInfo)) + detail::textBytes(shown.projectName)
        + detail::textBytes(shown.projectPath);
    builtTranscripts().store(file.path, {stamp, {transcript.facts, std::move(shown), record}}, bytes);
    return record;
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
    // Asked of the listings here, once per folder: the readers then look for no sub-agent folder
    // that the listing shows absent.
    FolderEntries folderEntries;
    QList<QString> sessionIds;
    sessionIds.reserve(listed->size());
    QList<bool> hasSessionFolder;
    hasSessionFolder.reserve(listed->size());
    for (const detail::ListedTranscript& file : std::as_const(*listed)) {
        sessionIds << file.name.chopped(6);
        hasSessionFolder << folderEntries.contains(file.folderPath, sessionIds.last());
    }
    // Transcripts not read before are most of a cold pass, and each is read on its own; its state
    // is decided (and its lines logged, a first pass's thousands of them) on the thread that read it.
    QList<std::optional<DecidedTranscript>> read(listed->size());
    std::optional<DecidedTranscript>* const out = read.data();
    detail::readTogether(listed->size(), [&](qsizetype index) {
        const detail::ListedTranscript& file = listed->at(index);
        out[index] = decidedTranscript(file, sessionIds.at(index), recentTranscriptFacts(file, hasSessionFolder.at(index)),
                                       now);
    });
    QList<DecidedTranscript> decided;
    decided.reserve(listed->size());
    for (std::optional<DecidedTranscript>& transcript : read)
        if (transcript)
            decided << std::move(*transcript);

    const std::optional<QSet<QString>> kept = historyLimit ? keptSessionIds(decided, *historyLimit) : std::nullopt;
    QList<ConversationInfo> records;
    // Records are large: the list is not moved to ever larger room as it fills.
    records.reserve(kept ? kept->size() : decided.size());
    ProjectIdentityMemo ownIdentities;
    ProjectIdentityMemo& identities = sharedIdentities ? *sharedIdentities : ownIdentities;
    for (const DecidedTranscript& transcript : std::as_const(decided)) {
        // A session the limit cuts stays cut as it ages (age only ever ends a live state), so
        // only the ages of those kept can move what a kept read gives.
        if (kept && !kept->contains(transcript.sessionId))
            continue;
        detail::noteAge(transcript.age, now);
        const detail::ListedTranscript& file = transcript.file;
        const std::optional<QString>& cwd = transcript.facts->cwd;
        TranscriptShown shown{
            .state = transcript.decision.state,
            .lastMsgType = transcript.lastMsgType,
            .interrupted = transcript.decision.interrupted,
            .lastEntryIsUser = transcript.lastEntryIsUser,
            .projectName = identities.projectName(file.folder, cwd),
            .projectPath = recentProjectPath(cwd, file.folder),
            .git = identities.gitInfo(cwd, file.folder),
            .subAgents = folderEntries.contains(file.folderPath, transcript.sessionId)
                ? readClaudeSubAgents(file.folderPath, transcript.sessionId,
                                      transcript.facts->parsed.lastUserMessageTime, clock)
                : QList<SubAgentInfo>()};
        records << transcriptRecord(transcript, std::move(shown));
    }
    writtenStateLines().forgetUnseenSince(cutoff);
    writtenDecisionLines().forgetUnseenSince(cutoff);
    return records;
}

void detail::resetClaudeRecentReads()
{
    builtTranscripts().clear();
    writtenStateLines().clear();
    writtenDecisionLines().clear();
}

}  // namespace ConversationReader
