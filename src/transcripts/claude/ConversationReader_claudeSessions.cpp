/*
 * Builds conversation records from JSONL transcripts on disk. Collecting lists the changed
 * transcripts, reads the working folder from the head of each and drops observer sessions;
 * building then parses a candidate's messages, probes its tail, looks up git facts and weighs all
 * that against the transcript's age to choose a session state. Head fields are kept in caches
 * under the file's stamp, and a caller that already holds the head bytes can fill the
 * working-folder cache without a second read. A separate lookup walks the projects folder to find
 * the transcript for a session id.
 */
#include "transcripts/claude/ClaudeTranscripts.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/JsonScan.h"
#include "transcripts/Liveness.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/claude/ClaudeInternal.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>

namespace ConversationReader {
namespace {

// The head is read in pieces of 16,384 bytes up to 262,144, so a field that is absent costs at
// most sixteen reads.
constexpr qint64 kHeadBytes = 262'144;
constexpr qint64 kHeadChunk = 16'384;
// Counted back from the end of the file: a stop marker written before the last 8,192 bytes is not
// seen.
constexpr qint64 kStopConfirmationWindow = 8'192;
// headFieldEntry compares against this key to pick the cache, so an ordinary lookup and
// rememberWorkingFolder meet in the same entry.
const QString kWorkingFolderKey = QStringLiteral("cwd");

// The value of `"key" : "..."` found anywhere in text that is not valid JSON line by line.
std::optional<QString> scanStringFieldInText(const QString& text, const QString& key)
{
    const QString quotedKey = QLatin1Char('"') + key + QLatin1Char('"');
    qsizetype from = 0;
    // Each turn tries one occurrence of the quoted key and moves on when no colon or no string
    // follows it. In `"cwd": null, "cwd": "/a"` the first occurrence fails at the `n` and the
    // second gives /a.
    while (true) {
        const qsizetype at = text.indexOf(quotedKey, from);
        if (at < 0)
            return std::nullopt;
        // The next search starts one character past this match, so a rejected occurrence cannot be
        // found again and the loop must end.
        from = at + 1;
        qsizetype i = at + quotedKey.size();
        while (i < text.size() && text.at(i).isSpace())
            ++i;
        if (i >= text.size() || text.at(i) != QLatin1Char(':'))
            continue;
        ++i;
        while (i < text.size() && text.at(i).isSpace())
            ++i;
        if (i >= text.size() || text.at(i) != QLatin1Char('"'))
            continue;
        ++i;
        QString collected;
        while (i < text.size() && text.at(i) != QLatin1Char('"')) {
            // A backslash is copied together with the character after it, so an escaped quote does
            // not end the value early.
            if (text.at(i) == QLatin1Char('\\') && i + 1 < text.size()) {
                collected += text.at(i);
                ++i;
            }
            collected += text.at(i);
            ++i;
        }
        const QByteArray fragment = "[\"" + collected.toUtf8() + "\"]";
        const QJsonDocument document = QJsonDocument::fromJson(fragment);
        const QString value = document.isArray() ? document.array().at(0).toString() : QString();
        // An empty or undecodable value ends the search: later occurrences of the key are not
        // tried.
        if (value.isEmpty())
            return std::nullopt;
        return value;
    }
}

struct ClaudeDecision {
    SessionState state = SessionState::idle;
    QString lastMsgType;
    bool interrupted = false;
};

// Chooses by the type of the last message first and by age in seconds second. "done" splits into
// completed or idle by age; "working" may still turn out to be interrupted, abandoned, active or
// over; other types rest on age, on who wrote last and, in one case, on a process lookup. The two
// prompt flags matter only for "working".
ClaudeDecision decideClaudeState(const ParsedMessages& parsed, double age, bool endsWithPrompt, bool interrupted)
{
    const QString& type = parsed.lastMsgType;
    ClaudeDecision decision{SessionState::idle, type, false};
    // Closes the turn: besides the state it rewrites the reported type to "done", so a "working"
    // transcript judged to be over is not shown as still at work. `mark` says whether the record
    // should read as interrupted.
    const auto finished = [&](SessionState state, bool mark) {
        decision.state = state;
        decision.lastMsgType = QStringLiteral("done");
        decision.interrupted = mark;
    };
    if (type == QLatin1String("done")) {
        finished(age <= kRecentlyFinished ? SessionState::completed : SessionState::idle, false);
    } else if (type == QLatin1String("working")) {
        // Tested before the ages below, because an interrupted turn is over at once, however fresh
        // the file is.
        if (interrupted) {
            finished(age <= kRecentlyFinished ? SessionState::completed : SessionState::idle, true);
        } else if (endsWithPrompt && !parsed.lastAssistantHadToolUse && age > kRecentlyFinished) {
            // A prompt left unanswered this long was abandoned.
            finished(SessionState::idle, true);
        } else if (age <= kQuietTurn) {
            decision.state = SessionState::active;
        } else {
            // When the user wrote last and there is no assistant text, nothing was completed, so
            // such a turn goes to idle even if it is recent.
            const bool noReply = parsed.lastEntryIsUser && (!parsed.assistant || parsed.assistant->trimmed().isEmpty());
            // The || binds tighter than the ?:, so either condition alone gives idle, and
            // completed needs a recent transcript that has a reply or does not end with the user.
            finished(age > kRecentlyFinished || noReply ? SessionState::idle : SessionState::completed, false);
        }
    } else if (age < kQuietTurn) {
        decision.state = SessionState::active;
    } else if (age > kQuietTurn && parsed.lastEntryIsUser) {
        decision.state = SessionState::completed;
    } else if (age < kRecentlyFinished) {
        // Age and last writer have not settled the case here, so a running process decides. The
        // lookup is made in this branch alone, which spares it for the other outcomes.
        decision.state = isAgentProcessRunning(QStringLiteral("claude")) ? SessionState::active : SessionState::idle;
    } else {
        decision.state = SessionState::idle;
    }
    // Comes last so that a pending permission overrides whichever state was chosen above; the type
    // and the interrupted mark stay as they were set.
    if (parsed.permissionTool)
        decision.state = SessionState::permission;
    return decision;
}

// The string value of `key` in the first of `lines` that holds it.
std::optional<QString> firstStringField(const QString& key, QByteArrayView name, QByteArrayView lines)
{
    std::optional<QString> found;
    // The callback returns true to go on to the next line and false to stop the walk.
    detail::forEachLine(lines, [&](QByteArrayView line) {
        // Read in place where that reads as the decoder does: the key is on the first line, of
        // some kilobytes.
        if (auto scanned = detail::scanStringMember(line, name)) {
            // The scan result is an optional inside an optional. An outer value means this line is
            // settled without a JSON parse; if the inner one is empty the line has no usable
            // value, and `!found` lets the walk go on.
            found = std::move(*scanned);
            return !found;
        }
        const auto entry = detail::parseJsonObjectLine(line);
        if (!entry)
            return true;
        const QJsonValue value = entry->value(key);
        // A value that is not a string, such as null, counts as missing, so a later line can still
        // supply the field.
        if (!value.isString())
            return true;
        found = value.toString();
        return false;
    });
    return found;
}

// The value when the key is on none of the head's lines: the line holding it may be the one
// the byte limit cut, and its text still names it.
std::optional<QString> stringFieldInCutHead(const QString& key, QByteArrayView head)
{
    return scanStringFieldInText(TextUtil::decodeLenient(head.toByteArray()), key);
}

// Returns nothing both when the file cannot be opened and when the field is not in the head.
// headStringField wraps this in a cache; calling it directly reads the file again.
std::optional<QString> readHeadStringFieldUncached(const QString& key, const QString& path)
{
    const std::optional<RegularFile> file = RegularFile::open(path);
    if (!file)
        return std::nullopt;
    // Read a piece at a time: the key is on one of the first lines, and the rest of the head is
    // what the message parse reads anyway.
    const QByteArray name = key.toUtf8();
    QByteArray head;
    qsizetype searched = 0;
    std::optional<QString> found;
    while (!found && head.size() < kHeadBytes) {
        // The loop condition keeps this above zero, so a piece shorter than `wanted` can be taken
        // as the end of the file.
        const qint64 wanted = std::min<qint64>(kHeadChunk, kHeadBytes - head.size());
        // A failed read becomes an empty piece. That is shorter than `wanted`, so the loop ends
        // after searching what was read before.
        const QByteArray piece = file->read(head.size(), wanted).value_or(QByteArray());
        head += piece;
        const bool atEnd = piece.size() < wanted || head.size() >= kHeadBytes;
        // Whole lines only, but for the last piece, whose cut line is searched as the whole read did.
        const qsizetype end = atEnd ? head.size() : head.lastIndexOf('\n') + 1;
        // Only bytes not searched yet are passed on. If the first 16,384 bytes have their last
        // newline at 16,000, bytes 0 to 16,000 are searched now and the next round starts at
        // 16,001. With no newline yet, `end` is 0 and the slice is empty; later it cannot drop
        // below `searched`, since the earlier newline stays in `head`.
        found = firstStringField(key, name, QByteArrayView(head).sliced(searched, end - searched));
        searched = end;
        if (atEnd)
            break;
    }
    return found ? found : stringFieldInCutHead(key, head);
}

}  // namespace

// A failed listing and an empty one both give an empty list, so the caller cannot tell them apart.
QList<ClaudeSessionCandidate> collectClaudeSessionCandidates(const std::optional<QDateTime>& since)
{
    const auto listed = detail::listChangedTranscripts(
        {.root = claudeProjectsDirectory(), .suffix = QStringLiteral(".jsonl"), .changedAfter = since});
    if (!listed)
        return {};
    QList<ClaudeSessionCandidate> candidates;
    for (const detail::ListedTranscript& file : *listed) {
        // Read before the observer test, which needs it, and then kept in the candidate so that
        // the build step need not ask again.
        const auto cwd = readJSONLHeadStringField(QStringLiteral("cwd"), file.path);
        if (isObserverSession(cwd, file.path))
            continue;
        candidates << ClaudeSessionCandidate{file.folder, file.folderPath, file.name, file.path,
                                             file.attributes.modificationDate, cwd,
                                             detail::claudeProjectPath(cwd, file.folder),
                                             resolveProjectName(file.folder, cwd)};
    }
    return candidates;
}

// Expects a candidate from collectClaudeSessionCandidates. The message parse, the tail probes and
// the head lookup are separate reads by path, while the age comes from the date noted when the
// transcript was listed.
ConversationInfo buildClaudeConversation(const ClaudeSessionCandidate& candidate, const std::shared_ptr<Clock>& clock)
{
    // Six is the length of ".jsonl": "abc.jsonl" becomes "abc". The qMin keeps the count within
    // the name, as QString::chopped requires.
    const QString sessionId = candidate.jsonl.chopped(qMin<qsizetype>(candidate.jsonl.size(), 6));
    const ParsedMessages parsed = parseClaudeMessages(candidate.path);
    // Without a known working folder the encoded folder name is all there is to find the
    // repository by.
    const GitInfo git = candidate.cwd ? gitBranchInfo(*candidate.cwd) : gitInfoForEncodedFolder(candidate.dir);
    // Seconds with a fraction: 1,500 ms gives 1.5. A file dated ahead of the clock gives a
    // negative age, which passes the upper age limits and so counts as fresh.
    const double age = double(candidate.modDate.msecsTo(detail::clockOrSystem(clock).now())) / 1000.0;
    const bool endsWithPrompt = claudeTranscriptEndsWithUserPrompt(candidate.path);
    // decideClaudeState reads this flag only for "working", so the && spares other transcripts the
    // probe.
    const bool interrupted
        = parsed.lastMsgType == QLatin1String("working") && claudeTranscriptEndsInterrupted(candidate.path);
    const ClaudeDecision decision = decideClaudeState(parsed, age, endsWithPrompt, interrupted);

    // The type and the mark come from the decision, not the parse, so a turn judged to be over is
    // reported as done. The user counts as the last writer if the decision, the parse or the tail
    // probe says so.
    return detail::claudeConversationInfo(parsed,
                                          {.path = candidate.path,
                                           .folderPath = candidate.fullDir,
                                           .sessionId = sessionId,
                                           .projectName = candidate.projectName,
                                           .projectPath = candidate.projectPath,
                                           .modified = candidate.modDate,
                                           .git = git,
                                           .state = decision.state,
                                           .lastMsgType = decision.lastMsgType,
                                           .interrupted = decision.interrupted,
                                           .lastEntryIsUser = decision.interrupted || parsed.lastEntryIsUser || endsWithPrompt,
                                           .originator = readJSONLHeadStringField(QStringLiteral("entrypoint"), candidate.path)},
                                          clock);
}

// Either sign is enough: the working folder lies in an observer folder, or the transcript's own
// path does. The second check still works for a transcript whose head names no working folder.
bool isObserverSession(const std::optional<QString>& cwd, const QString& transcriptPath)
{
    static const QStringList cwdParts{QStringLiteral("/.claude-mem/observer-sessions"),
                                      QStringLiteral("/.claude/mem/observer/sessions"),
                                      QStringLiteral("/.claude/observer-sessions")};
    // The same places as they look in an encoded folder name, where "/" and "." have both become
    // "-", hence the leading double hyphen. A part ending in "/" matches where the folder name
    // stops there, one ending in "-" where the name goes on.
    static const QStringList folderParts{
        QStringLiteral("--claude-mem-observer-sessions/"), QStringLiteral("--claude-mem-observer-sessions-"),
        QStringLiteral("--claude-observer-sessions/"), QStringLiteral("--claude-observer-sessions-")};
    // Every part holds "observer", which standardizing a path brings in only with the home folder:
    // one search spares nearly every transcript a pass reads the others.
    const auto holdsAny = [](const QString& path, const QStringList& parts) {
        if (!path.startsWith(QLatin1Char('~')) && !containsText(path, QLatin1StringView("observer")))
            return false;
        const QString standardized = Paths::standardized(path);
        return std::any_of(parts.begin(), parts.end(), [&](const QString& part) { return standardized.contains(part); });
    };
    return holdsAny(cwd.value_or(QString()), cwdParts) || holdsAny(transcriptPath, folderParts);
}

// The markers are looked for in the window as a whole, not line by line, so one counts even when
// other entries follow it. An unreadable tail answers false.
bool claudeTailHasStopConfirmation(const QString& path)
{
    if (path.isEmpty())
        return false;
    return detail::cachedTailAnswer(detail::TailQuestion::hasStopConfirmation, path, detail::fileStamp(path), [&] {
        const auto tail = detail::readClaudeTail(path, kStopConfirmationWindow);
        return tail && lineContainsAnyMarker(detail::claudeStopMarkers(), tail->bytes);
    });
}

// Takes the file's stamp at the time of the call; code that already has one can call
// detail::headStringField and save that step.
std::optional<QString> readJSONLHeadStringField(const QString& key, const QString& path)
{
    return detail::headStringField(key, path, detail::fileStamp(path));
}

namespace {

// Where a head field is kept: the working folder, which a pass asks of every transcript, by path
// alone; any other key by path and key.
struct HeadFieldEntry {
    // Held by reference, so readThrough works on the shared cache and not on a copy.
    detail::FileCache<std::optional<QString>>& cache;
    QString key;
};

HeadFieldEntry headFieldEntry(const QString& key, const QString& path)
{
    // The bare path must stay the key here, because rememberWorkingFolder and
    // keepWorkingFolderAfterAppend file their answers under it.
    if (key == kWorkingFolderKey)
        return {detail::workingFolderCache(), path};
    // The key is part of the name, so several fields of one file do not collide: "/p/a.jsonl" and
    // "entrypoint" give "/p/a.jsonl#entrypoint".
    return {detail::headFieldCache(), path + QLatin1Char('#') + key};
}

}  // namespace

// The cached value is itself an optional, so "no such field" is an answer the cache can hold. The
// last callback reports the text's size as the cost of the entry.
std::optional<QString> detail::headStringField(const QString& key, const QString& path,
                                               const std::optional<FileStamp>& stamp)
{
    const HeadFieldEntry entry = headFieldEntry(key, path);
    return *entry.cache.readThrough(
        entry.key, stamp, [&] { return readHeadStringFieldUncached(key, path); },
        [](const std::optional<QString>& value) { return textBytes(value); });
}

// `head` must begin at the file's first byte and `stamp` must describe the file those bytes came
// from, or a wrong folder would be filed for that stamp.
void detail::rememberWorkingFolder(const QString& path, const FileStamp& stamp, QByteArrayView head)
{
    // As the head read sees the file: its first bytes only, each line searched whole.
    head = head.first(std::min<qsizetype>(head.size(), kHeadBytes));
    (void)workingFolderCache().readThrough(
        path, stamp,
        [&] {
            // The same two steps in the same order as readHeadStringFieldUncached: lines first,
            // then the cut text. If they drifted apart, the answer would depend on who filled the
            // cache.
            auto found = firstStringField(kWorkingFolderKey, "cwd"_bytes, head);
            return found ? found : stringFieldInCutHead(kWorkingFolderKey, head);
        },
        [](const std::optional<QString>& value) { return textBytes(value); });
}

// Carries a known folder over to the new stamp without reading the file. The caller must know that
// the file only grew: with its earlier bytes unchanged, the first match in the head is unchanged
// too.
void detail::keepWorkingFolderAfterAppend(const QString& path, const FileStamp& earlier, const FileStamp& stamp)
{
    const auto known = workingFolderCache().find(path);
    // An absent answer may be found in a longer head: only one found stays what it was.
    if (!known || known->stamp != earlier || !*known->value)
        return;
    // Copied out first, because the call below files a new answer under the same path.
    const std::optional<QString> folder = *known->value;
    (void)workingFolderCache().readThrough(
        path, stamp, [&] { return folder; }, [](const std::optional<QString>& value) { return textBytes(value); });
}

// Finds the transcript whose name is the id or begins with it; if several fit, the one modified
// last wins.
std::optional<QString> findClaudeTranscriptPath(const QString& sessionId)
{
    const QString id = sessionId.trimmed();
    // This also turns away an empty id, which as a prefix would match each transcript in the tree.
    if (!detail::isSafeSessionId(id))
        return std::nullopt;
    const QString root = Paths::home(QStringLiteral(".claude/projects"));
    if (!QFileInfo(root).isDir())
        return std::nullopt;

    struct Match {
        QString path;
        QDateTime modified;
    };
    QList<Match> matches;
    // Without the FollowSymlinks flag the walk does not enter linked folders, so it cannot leave
    // the tree or loop through a link.
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.suffix() != QLatin1String("jsonl"))
            continue;
        // Drops the last suffix only, so "abc.x.jsonl" is compared as "abc.x".
        const QString base = info.completeBaseName();
        // For the id "abc" both "abc.jsonl" and "abc-1.jsonl" pass, while "ab.jsonl" does not.
        if (base != id && !(base.size() > id.size() && base.startsWith(id)))
            continue;
        // A folder can carry the suffix too, and links are left out, so only regular files in the
        // tree itself remain.
        if (!info.isFile() || info.isSymLink())
            continue;
        const QDateTime modified = info.lastModified();
        // A file without a usable date gets the epoch, which puts it behind files with ordinary
        // dates but keeps it as a last resort.
        matches << Match{path, modified.isValid() ? modified : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)};
    }
    // Newest first, with ties left in walk order. An exact name gets no preference over a longer
    // one: the date alone decides.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.modified > b.modified; });
    if (matches.isEmpty())
        return std::nullopt;
    return matches.first().path;
}

namespace detail {

// Goes from surest to weakest: the folder the transcript names, then a folder on disk that the
// encoded name resolves to, then plain decoding. The last can be ambiguous, as "-" may stand for a
// separator or for itself.
QString claudeProjectPath(const std::optional<QString>& cwd, const QString& encodedFolder)
{
    if (cwd)
        return *cwd;
    if (const auto resolved = resolveEncodedPathOnDisk(encodedFolder))
        return *resolved;
    return plainDecodedProjectPath(encodedFolder);
}

ConversationInfo claudeConversationInfo(const ParsedMessages& parsed, const ClaudeRecordFacts& facts,
                                        const std::shared_ptr<Clock>& clock)
{
    // An interrupted turn shows a fixed notice as the user's message and hides the reply and the
    // last tool, which would otherwise look like the outcome. Token counts and the model are kept
    // from the parse.
    const bool mark = facts.interrupted;
    // Designated initializers must follow the order in which the struct declares its members, so a
    // new field has to be put in at its declared place.
    return ConversationInfo{
        .projectName = facts.projectName,
        .projectPath = facts.projectPath,
        .lastUserMessage = mark ? std::optional(QStringLiteral("[Request interrupted by user]")) : parsed.user,
        .lastAssistantMessage = mark ? std::nullopt : parsed.assistant,
        .sessionFile = facts.path,
        .sessionId = facts.sessionId,
        .lastModified = facts.modified,
        .isWorktree = facts.git.isWorktree,
        .worktreeName = facts.git.worktreeName,
        .branchName = facts.git.branchName,
        .state = facts.state,
        .agentType = AgentType::claude,
        .lastToolUse = mark ? std::nullopt : parsed.lastToolUse,
        .subagentCount = parsed.subagentCount,
        .runningSubagentCount = 0,
        .lastMsgType = facts.lastMsgType,
        .lastUserMessageTime = parsed.lastUserMessageTime,
        .lastEntryIsUser = facts.lastEntryIsUser,
        .originator = facts.originator,
        .codexParentSessionId = std::nullopt,
        .isPeersMessage = parsed.isPeersMessage,
        .isAgentInvokedSkill = parsed.isAgentInvokedSkill,
        .claudeSubAgents = facts.hasSessionFolder
            ? readClaudeSubAgents(facts.folderPath, facts.sessionId, parsed.lastUserMessageTime, clock)
            : QList<SubAgentInfo>(),
        .inputTokens = parsed.inputTokens,
        .outputTokens = parsed.outputTokens,
        .cacheReadTokens = parsed.cacheReadTokens,
        .cacheCreationTokens = parsed.cacheCreationTokens,
        .modelName = parsed.modelName,
        .contextWindowSize = 0,
        .thinkingEffort = parsed.thinkingEffort,
        .permissionTool = parsed.permissionTool,
        .permissionDescription = parsed.permissionDescription,
        .permissionRequestId = parsed.permissionRequestId,
        .completedAt = std::nullopt,
        .isProgrammaticallySpawned = false,
    };
}

}  // namespace detail

}  // namespace ConversationReader

