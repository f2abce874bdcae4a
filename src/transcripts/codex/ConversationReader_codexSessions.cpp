#include "transcripts/codex/CodexRollouts.h"

#include "platform/HeldFolders.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/Liveness.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/ReadDependencies.h"
#include "transcripts/ReadTogether.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexTurnsInternal.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <mutex>

namespace ConversationReader {
namespace {

constexpr qint64 kOpenFilesLifetimeMs = 5'000;
constexpr qint64 kOpenRolloutWindowSeconds = 3'600;
constexpr int kMostDayFolders = 14;
constexpr double kRecentlyCompletedSeconds = 600.0;

struct OpenFilesCache {
    std::mutex mutex;
    QHash<QString, QSet<QString>> answers;
    QDateTime cachedAt;  // invalid: the distant past
};

OpenFilesCache& openFilesCache()
{
    static OpenFilesCache cache;
    return cache;
}

// Sorted by name; a folder is listed again only once its entries changed.
QStringList listEntries(const QString& folder)
{
    QStringList names = detail::cachedFolderNames(folder).value_or(QStringList());
    names.sort();
    return names;
}

SessionState stateWithoutRequest(const CodexMessageState& parsed, double age, bool open)
{
    if (parsed.wasCancelled || parsed.isDone)
        return age >= -kRecentlyCompletedSeconds ? SessionState::completed : SessionState::idle;
    if (age > -kQuietTurn || open)
        return SessionState::active;
    return SessionState::idle;
}

// A day folder's rollouts as last sorted, and the listing they were sorted from.
struct SortedRollouts {
    QList<detail::FolderFile> listed;
    QList<detail::FolderFile> sorted;
};

detail::FileCache<SortedRollouts>& sortedRolloutsCache()
{
    static detail::FileCache<SortedRollouts> cache(2 << 20);
    return cache;
}

// A day folder's rollouts by name, each with its date and size. A listing that stayed as it was
// comes back as the same shared list, and its order is kept: a pass over thousands of rollouts
// does not sort them again.
QList<detail::FolderFile> sortedRollouts(const QString& folder)
{
    QList<detail::FolderFile> files
        = detail::folderFiles(folder, QStringLiteral(".jsonl"), regularFileAttributes).value_or(QList<detail::FolderFile>());
    if (const auto kept = sortedRolloutsCache().find(folder);
        kept && kept->value->listed.constData() == files.constData() && kept->value->listed.size() == files.size())
        return kept->value->sorted;
    QList<detail::FolderFile> sorted = files;
    std::sort(sorted.begin(), sorted.end(),
              [](const detail::FolderFile& a, const detail::FolderFile& b) { return a.name < b.name; });
    const qint64 bytes = sorted.size() * qint64(sizeof(detail::FolderFile));
    sortedRolloutsCache().store(folder, {{}, {std::move(files), sorted}}, bytes);
    return sorted;
}

QStringView withoutExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? QStringView(fileName).left(dot) : QStringView(fileName);
}

// What a rollout's records show that the file alone does not say: the state its age and the
// running Codex give it, and its folder's project and branch.
struct RolloutShown {
    SessionState state = SessionState::idle;  ///< before any waiting request
    QString projectName;
    GitInfo git;

    bool operator==(const RolloutShown&) const = default;
};

// The records last built for a rollout, kept while the file stays as it was read: a pass builds
// them again only once what they show reads differently.
struct BuiltRollout {
    std::shared_ptr<const CodexSessionMeta> meta;
    std::shared_ptr<const CodexMessageState> parsed;
    RolloutShown shown;
    QList<ConversationInfo> records;
};

// A record's own fields; its texts are the parse's, shared with the readers' caches.
detail::FileCache<BuiltRollout>& builtRollouts()
{
    static detail::FileCache<BuiltRollout> cache(8 << 20);
    return cache;
}

// The project and branch of each working folder, asked once per pass: rollouts of many
// projects come interleaved.
class ShownByFolder {
public:
    explicit ShownByFolder(ProjectIdentityMemo& identities) : m_identities(identities) { }

    RolloutShown shown(const std::optional<QString>& cwd, SessionState state)
    {
        RolloutShown shown;
        if (!cwd) {
            shown.projectName = codexProjectName(cwd, m_identities);
        } else {
            auto it = m_byFolder.constFind(*cwd);
            if (it == m_byFolder.constEnd())
                it = m_byFolder.insert(*cwd, {.state = state,
                                              .projectName = codexProjectName(cwd, m_identities),
                                              .git = m_identities.gitInfo(cwd, QString())});
            shown = *it;
        }
        shown.state = state;
        return shown;
    }

private:
    ProjectIdentityMemo& m_identities;
    QHash<QString, RolloutShown> m_byFolder;
};

struct RolloutFindings {
    detail::FileStamp stamp;
    std::shared_ptr<const CodexSessionMeta> meta;
    std::shared_ptr<const CodexMessageState> parsed;  ///< read once the metadata has passed the filter
    std::shared_ptr<const BuiltRollout> built;  ///< null when the file changed since its records were built
};

// A rollout a read selected, with what is known of it before its body is read.
struct SelectedRollout {
    detail::FolderFile file;
    bool isOpen = false;
    RolloutFindings found;
};

// Held, not copied: the findings are shared with the caches. With nothing to filter out, the
// body is read while the rollout is open for its head.
RolloutFindings rolloutFindings(const QString& path, const detail::FileStamp& stamp, bool readBody,
                                const QDateTime& now)
{
    if (auto built = builtRollouts().findCurrent(path, stamp))
        return {stamp, built->meta, built->parsed, std::move(built)};
    detail::RolloutFile rollout(path);
    RolloutFindings found{stamp, detail::parseCodexSessionMeta(rollout, stamp), nullptr, nullptr};
    if (readBody)
        found.parsed = detail::parseCodexMessages(rollout, now, stamp, nullptr);
    return found;
}

// "rollout-YYYY-MM-DDThh-mm-ss-<uuid>": the UUID is the five pieces after the sixth "-". Found
// without splitting the name: a pass asks it of every rollout.
std::optional<QStringView> uuidOfRolloutName(const QString& fileName)
{
    const QStringView stem = withoutExtension(fileName);
    qsizetype start = 0;
    qsizetype end = stem.size();
    int dashes = 0;
    for (qsizetype i = 0; i < stem.size(); ++i) {
        if (stem[i] != QLatin1Char('-'))
            continue;
        if (++dashes == 6)
            start = i + 1;
        else if (dashes == 11) {
            end = i;
            break;
        }
    }
    if (dashes < 10)
        return std::nullopt;
    return stem.sliced(start, end - start);
}

// codexSessionIdFromFileName, sharing the text of the session record's own id where the two
// agree, as they mostly do: every record a pass builds keeps one.
QString rolloutSessionId(const QString& fileName, const CodexSessionMeta& meta)
{
    if (const std::optional<QStringView> uuid = uuidOfRolloutName(fileName);
        uuid && meta.fullThreadId && *meta.fullThreadId == *uuid)
        return *meta.fullThreadId;
    return codexSessionIdFromFileName(fileName);
}

// One record per session, or one per escalation request still waiting.
QList<ConversationInfo> rolloutRecords(const detail::FolderFile& file, const CodexSessionMeta& meta,
                                       const CodexMessageState& parsed, const RolloutShown& shown)
{
    const std::optional<QString>& cwd = parsed.cwd ? parsed.cwd : meta.cwd;
    const std::optional<QString>& originator = parsed.originator ? parsed.originator : meta.originator;
    const QString lastMsgType = parsed.wasCancelled ? QStringLiteral("cancelled")
                                : parsed.isDone     ? QStringLiteral("done")
                                                    : QStringLiteral("working");
    ConversationInfo base{
        .projectName = shown.projectName,
        .projectPath = cwd.value_or(QString()),
        .lastUserMessage = parsed.user,
        .lastAssistantMessage = parsed.assistant,
        .sessionFile = file.path,
        .sessionId = rolloutSessionId(file.name, meta),
        .lastModified = file.attributes.modificationDate,
        .isWorktree = shown.git.isWorktree,
        .worktreeName = shown.git.worktreeName,
        .branchName = shown.git.branchName,
        .state = shown.state,
        .agentType = AgentType::codex,
        .lastToolUse = std::nullopt,
        .subagentCount = 0,
        .runningSubagentCount = 0,
        .lastMsgType = lastMsgType,
        .lastUserMessageTime = parsed.lastUserMessageTime,
        .lastEntryIsUser = false,
        .originator = originator,
        .codexParentSessionId = meta.parentSessionId,
        .isPeersMessage = false,
        .isAgentInvokedSkill = false,
        .claudeSubAgents = {},
        .inputTokens = parsed.inputTokens,
        .outputTokens = parsed.outputTokens,
        .cacheReadTokens = parsed.cachedInputTokens,
        .cacheCreationTokens = 0,
        .modelName = parsed.modelName,
        .contextWindowSize = parsed.contextWindowSize,
        .thinkingEffort = std::nullopt,
        .permissionTool = std::nullopt,
        .permissionDescription = std::nullopt,
        .permissionRequestId = std::nullopt,
        .completedAt = std::nullopt,
        .isProgrammaticallySpawned = originator && *originator != QLatin1String("codex-tui"),
    };

    const QList<CodexPermissionPending> requests = codexPendingRequests(parsed);
    QList<ConversationInfo> records;
    if (requests.isEmpty())
        records.append(std::move(base));
    for (const CodexPermissionPending& request : requests) {
        ConversationInfo record = base;
        record.state = SessionState::permission;
        record.permissionTool = QStringLiteral("Bash");
        record.permissionDescription = codexPermissionDescription(request);
        record.permissionRequestId = request.callId;
        records.append(std::move(record));
    }
    detail::countBuiltRecords(records.size());
    return records;
}

void keepRolloutRecords(const QString& path, const RolloutFindings& found, const RolloutShown& shown,
                        const QList<ConversationInfo>& records)
{
    const qint64 bytes = records.size() * qint64(sizeof(ConversationInfo)) + detail::textBytes(shown.projectName);
    builtRollouts().store(path, {found.stamp, {found.meta, found.parsed, shown, records}}, bytes);
}

// The day folders a rollout changed after `since` can lie in. A session
// writes on into the folder of the day it began, so one begun before the midnight that `since`
// passed lies in the day before's. Those begun days earlier are found only while open: each
// further folder is listed by every pass.
QStringList recentDayDirectories(const QDateTime& since, const QDateTime& now, const QSet<QString>& open)
{
    return codexDayDirectories(since.toLocalTime().addDays(-1), now, open);
}

// The rollouts of `folders` changed after `since` (or open) that the filter keeps. Their heads
// are read together: each is read on its own, and those not read before cost a cold pass much.
QList<SelectedRollout> selectRollouts(const QStringList& folders, const QDateTime& since, const QSet<QString>& open,
                                      const CodexRolloutFilter& filter, const QDateTime& now)
{
    QList<detail::FolderFile> changed;
    QStringList foldersRead;
    for (const QString& folder : folders) {
        const qsizetype before = changed.size();
        for (const detail::FolderFile& file : sortedRollouts(folder)) {
            if (!since.isValid() || file.attributes.modificationDate > since || open.contains(file.path))
                changed << file;
        }
        if (changed.size() > before)
            foldersRead << folder;
    }
    // Each rollout is then opened by its own name, not by the day's three folders again.
    const HeldFolders heldDays(foldersRead);
    const HeldFolders::Use held(&heldDays);
    QList<RolloutFindings> heads = detail::readEach(changed, [&](const detail::FolderFile& file) {
        return rolloutFindings(file.path, detail::fileStamp(file.attributes), !filter, now);
    });
    QList<SelectedRollout> selected;
    for (qsizetype index = 0; index < changed.size(); ++index) {
        const detail::FolderFile& file = changed.at(index);
        if (!filter || filter(file.path, file.attributes.modificationDate, *heads.at(index).meta))
            selected.append({file, open.contains(file.path), std::move(heads[index])});
    }
    return selected;
}

}  // namespace

QString codexPermissionDescription(const CodexPermissionPending& request)
{
    if (request.justification && !request.justification->isEmpty())
        return *request.justification + QStringLiteral("\n$ ") + request.command;
    return request.command;
}

QList<CodexPermissionPending> codexPendingRequests(const CodexMessageState& parsed)
{
    if (!parsed.pendingPermissions.isEmpty())
        return parsed.pendingPermissions;
    if (parsed.pendingPermission)
        return {*parsed.pendingPermission};
    return {};
}

QString codexSessionsDirectory()
{
    return Paths::home(QStringLiteral(".codex/sessions"));
}

QSet<QString> openFilesOfProcess(const QString& name, const QDateTime& now)
{
    auto& cache = openFilesCache();
    {
        std::lock_guard lock(cache.mutex);
        if (!cache.cachedAt.isValid() || cache.cachedAt.msecsTo(now) > kOpenFilesLifetimeMs) {
            cache.answers.clear();
            cache.cachedAt = now;
        }
        const auto it = cache.answers.constFind(name);
        if (it != cache.answers.constEnd())
            return *it;
    }
    QSet<QString> files;
    if (!name.isEmpty()) {
        // The names alone find the agent: no listing with every process's arguments and
        // executable is read each pass for this. Read now, as this answer is kept for a while;
        // the pass's other probes are answered from this read.
        const auto table = ProcessTable::system();
        for (const pid_t pid : table->names(std::chrono::milliseconds(0))->namedLike(name))
            for (const QString& path : table->openFiles(pid))
                if (path.startsWith(QLatin1Char('/')))
                    files.insert(path);
    }
    std::lock_guard lock(cache.mutex);
    cache.answers.insert(name, files);
    return files;
}

QSet<QString> openRecentCodexRollouts(const QDateTime& now)
{
    QSet<QString> open;
    const QSet<QString> files = openFilesOfProcess(QStringLiteral("codex"), now);
    if (files.isEmpty())
        return open;
    // A process's open files are named by their resolved paths. Under a home reached through a
    // symbolic link, a rollout is named as the day folders list it, or its folder would be read
    // a second time under the other name, and its sessions listed twice.
    const QString root = codexSessionsDirectory();
    const QString resolvedRoot = QFileInfo(root).canonicalFilePath();
    const bool renamed = !resolvedRoot.isEmpty() && resolvedRoot != root;
    const QDateTime cutoff = now.addSecs(-kOpenRolloutWindowSeconds);
    for (const QString& file : files) {
        const bool underRoot = renamed && file.startsWith(resolvedRoot) && file.sliced(resolvedRoot.size()).startsWith(u'/');
        const QString path = underRoot ? root + file.sliced(resolvedRoot.size()) : file;
        if (isRecentCodexRollout(path, cutoff))
            open.insert(path);
    }
    return open;
}

QStringList codexDayDirectories(const QDateTime& from, const QDateTime& to, const QSet<QString>& openFiles)
{
    QSet<QString> folders;
    QDate day = from.toLocalTime().date();
    const QDate end = to.toLocalTime().date();
    const QString root = codexSessionsDirectory();
    for (int taken = 0; taken < kMostDayFolders && day.isValid() && end.isValid() && day <= end; ++taken) {
        folders.insert(QStringLiteral("%1/%2/%3/%4")
                           .arg(root)
                           .arg(day.year(), 4, 10, QLatin1Char('0'))
                           .arg(day.month(), 2, 10, QLatin1Char('0'))
                           .arg(day.day(), 2, 10, QLatin1Char('0')));
        day = day.addDays(1);
    }
    for (const QString& path : openFiles)
        folders.insert(detail::deletingLastPathComponent(path));
    QStringList sorted(folders.cbegin(), folders.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

QList<QDateTime> recentCodexRolloutDates(const QDateTime& since, const QDateTime& now)
{
    QList<QDateTime> dates;
    for (const QString& folder : recentDayDirectories(since, now, {}))
        for (const detail::FolderFile& file : sortedRollouts(folder))
            if (file.attributes.modificationDate > since)
                dates << file.attributes.modificationDate;
    return dates;
}

QStringList allCodexDayDirectories()
{
    QStringList folders;
    const QString root = codexSessionsDirectory();
    for (const QString& year : listEntries(root)) {
        const QString yearPath = root + QLatin1Char('/') + year;
        for (const QString& month : listEntries(yearPath)) {
            const QString monthPath = yearPath + QLatin1Char('/') + month;
            for (const QString& day : listEntries(monthPath))
                folders.append(monthPath + QLatin1Char('/') + day);
        }
    }
    return folders;
}

QString codexProjectName(const std::optional<QString>& cwd)
{
    ProjectIdentityMemo once;
    return codexProjectName(cwd, once);
}

QString codexProjectName(const std::optional<QString>& cwd, ProjectIdentityMemo& identities)
{
    if (!cwd || cwd->isEmpty())
        return QStringLiteral("Codex");
    // Named as a Claude session in the same folder is, so one folder shows one project name.
    return identities.projectNameOfPath(*cwd);
}

QString codexSessionIdFromFileName(const QString& fileName)
{
    if (const std::optional<QStringView> uuid = uuidOfRolloutName(fileName))
        return uuid->toString();
    return TextUtil::firstCharacters(fileName, 8);
}

QList<ConversationInfo> readCodexConversations(const QDateTime& since, bool includeOpenFiles,
                                               const CodexRolloutFilter& filter, const QDateTime& now,
                                               ProjectIdentityMemo* sharedIdentities,
                                               const std::optional<QDateTime>& dayFoldersFrom)
{
    QSet<QString> open;
    if (includeOpenFiles) {
        open = openRecentCodexRollouts(now);
        detail::noteOutsideFact(QStringLiteral("codex open rollouts"),
                                [open](const QDateTime& at) { return openRecentCodexRollouts(at) == open; });
    }

    const bool everything = !since.isValid() || since.toMSecsSinceEpoch() <= 0;
    const QStringList folders
        = everything ? allCodexDayDirectories() : recentDayDirectories(dayFoldersFrom.value_or(since), now, open);

    QList<SelectedRollout> selected = selectRollouts(folders, since, open, filter, now);
    // The bodies not read before are most of a cold pass, and each is read on its own.
    SelectedRollout* const rollouts = selected.data();
    detail::readTogether(selected.size(), [&](qsizetype index) {
        RolloutFindings& found = rollouts[index].found;
        if (!found.parsed) {
            detail::RolloutFile rollout(rollouts[index].file.path);
            found.parsed = detail::parseCodexMessages(rollout, now, found.stamp, nullptr);
        }
    });

    QList<ConversationInfo> conversations;
    // Most rollouts give one record: the list is not moved to ever larger room as it fills.
    conversations.reserve(selected.size());
    ProjectIdentityMemo ownIdentities;
    ProjectIdentityMemo& identities = sharedIdentities ? *sharedIdentities : ownIdentities;
    ShownByFolder folderShown(identities);
    for (const auto& [file, isOpen, found] : std::as_const(selected)) {
        const CodexMessageState& parsed = *found.parsed;
        // An empty top-level rollout says nothing yet; a sub-agent's always shows.
        if (!parsed.user && !parsed.assistant && !found.meta->parentSessionId)
            continue;
        const std::optional<QString>& cwd = parsed.cwd ? parsed.cwd : found.meta->cwd;
        const double age = double(now.msecsTo(file.attributes.modificationDate)) / 1000.0;
        const RolloutShown shown = folderShown.shown(cwd, stateWithoutRequest(parsed, age, isOpen));
        if (found.built && found.built->shown == shown) {
            conversations.append(found.built->records);
            continue;
        }
        const QList<ConversationInfo> records = rolloutRecords(file, *found.meta, parsed, shown);
        conversations.append(records);
        keepRolloutRecords(file.path, found, shown, records);
    }
    return conversations;
}

namespace detail {

void resetCodexOpenFilesCache()
{
    std::lock_guard lock(openFilesCache().mutex);
    openFilesCache().answers.clear();
    openFilesCache().cachedAt = QDateTime();
}

void resetCodexCaches()
{
    builtRollouts().clear();
    sortedRolloutsCache().clear();
    resetCodexMessageCache();
    resetCodexMetaCache();
    resetCodexOpenFilesCache();
    resetCodexTurnCache();
    resetCodexElicitationCache();
}

}  // namespace detail
}  // namespace ConversationReader
