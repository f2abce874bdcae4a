/*
 * Answers which terminal an interactive Claude session occupies by joining outside sources on a
 * process id. The Claude tool's agent list or the Superset host supplies a pid, and the process
 * table turns that pid into a tty. Lookups by session id share one cached agent list, guarded by a
 * mutex, while the lookup by project runs the tool afresh. The fork-chain lookup starts from
 * process command lines and ends in the agent list, and the pane-title lookup goes from layout
 * file to pane id to pid. A missing link in a chain ends it with an empty optional.
 */
#include "terminal/SessionTTYDiscovery.h"

#include "platform/Paths.h"
#include "terminal/SupersetHost.h"
#include "terminal/TerminalInjectorSupport.h"

#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

using namespace TerminalInjectorSupport;

namespace {

// Long enough for lookups that follow one another closely, as in one session's resolution, to
// share a single run of the tool.
constexpr qint64 agentsListLifetimeMs = 750;
constexpr auto paneLookupTimeout = std::chrono::seconds(3);
// A UUID in text form: 32 hexadecimal digits and 4 hyphens.
constexpr qsizetype uuidLength = 36;

// All or nothing: one element that is not an object discards the list, so callers can convert
// elements without checking them. Malformed JSON gives a document that is no array and is refused
// too, while an empty array is a valid answer.
std::optional<QJsonArray> arrayOfObjects(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isArray())
        return std::nullopt;
    for (const QJsonValue& value : document.array())
        if (!value.isObject())
            return std::nullopt;
    return document.array();
}

// The agents list writes a pid as a number or as decimal text.
std::optional<pid_t> agentPid(const QJsonValue& value)
{
    if (value.isDouble())
        return SupersetHost::pidMember(QJsonObject{{QStringLiteral("pid"), value}});
    // At most ten digits, so the conversion to 64 bits cannot overflow; the range check below does
    // the rest. "+12" gives 12, "-5" fails the lower bound, and "4000000000" passes the pattern
    // but exceeds a 32-bit pid_t.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]{1,10}$"));
    if (!value.isString() || !decimal.match(value.toString()).hasMatch())
        return std::nullopt;
    const qint64 pid = value.toString().toLongLong();
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return pid_t(pid);
}

bool isInteractive(const QJsonObject& agent)
{
    return agent.value(QStringLiteral("kind")).toString().toLower() == QLatin1String("interactive");
}

qsizetype componentCount(const QString& path)
{
    // Empty parts are dropped, so "/a/b" and "/a/b/" both count 2.
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size();
}

// The title without what Superset puts before it (status glyphs, blanks).
QString normalizedPaneTitle(const QString& name)
{
    // Skips to the first letter or digit, so "* Fix tests" gives "Fix tests"; a title without
    // either becomes empty.
    qsizetype start = 0;
    while (start < name.size() && !name[start].isLetterOrNumber())
        ++start;
    return name.mid(start).trimmed();
}

// The resumed session id in a pseudo-terminal host's command line, when it names one.
std::optional<QString> resumedSessionId(const QString& line)
{
    const qsizetype at = line.indexOf(QLatin1String("--resume "));
    if (at < 0)
        return std::nullopt;
    // Nine is the length of "--resume " with its blank. From "--resume /p/ID.jsonl --x" the first
    // word is taken, then its last path component, then the suffix is cut, leaving ID if it has 36
    // characters. A bare id without ".jsonl" gives none.
    const QString rest = line.mid(at + 9);
    const QString token = rest.section(QRegularExpression(QStringLiteral("\\s")), 0, 0, QString::SectionSkipEmpty);
    QString name = token.section(QLatin1Char('/'), -1);
    if (!name.endsWith(QLatin1String(".jsonl")))
        return std::nullopt;
    name.chop(6);
    if (name.size() != uuidLength)
        return std::nullopt;
    return name;
}

}  // namespace

SessionTTYDiscovery::Dependencies SessionTTYDiscovery::Dependencies::system()
{
    return {ProcessTable::system(), CommandRunner::system(), Clock::system()};
}

SessionTTYDiscovery::SessionTTYDiscovery(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

std::optional<QString> SessionTTYDiscovery::ttyOfProcess(pid_t pid) const
{
    const auto process = m_deps.processes->process(pid);
    return process ? process->tty : std::nullopt;
}

std::optional<QString> SessionTTYDiscovery::claudeExecutablePath() const
{
    const QFileInfo local(Paths::home(QStringLiteral(".local/bin/claude")));
    if (local.isFile() && local.isExecutable())
        return local.filePath();
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("claude"));
    return onPath.isEmpty() ? std::nullopt : std::optional(onPath);
}

std::optional<QJsonArray> SessionTTYDiscovery::runAgentsList() const
{
    // Runs the tool on each call and stores nothing; claudeAgentsList adds the cache. A missing
    // tool, a failed run and unusable output all give the same empty answer.
    const auto tool = claudeExecutablePath();
    if (!tool)
        return std::nullopt;
    const ProcessResult result =
        m_deps.commands->run(ProcessRequest(*tool, {QStringLiteral("agents"), QStringLiteral("--json")}));
    if (!result.succeeded())
        return std::nullopt;
    return arrayOfObjects(result.standardOutput);
}

std::optional<QJsonArray> SessionTTYDiscovery::claudeAgentsList()
{
    {
        std::lock_guard lock(m_agentsMutex);
        if (m_agents && m_agentsFetchedAt.msecsTo(m_deps.clock->now()) < agentsListLifetimeMs)
            return m_agents;
    }
    // The tool runs without the lock; a concurrent miss runs it too and the later answer stays.
    auto agents = runAgentsList();
    // A failed run is not stored, so the next caller tries again instead of reusing the failure.
    // This caller gets the failure too, not the expired list.
    if (agents) {
        std::lock_guard lock(m_agentsMutex);
        m_agents = agents;
        // The age counts from the end of the run, so a slow tool does not use up the list's
        // lifetime.
        m_agentsFetchedAt = m_deps.clock->now();
    }
    return agents;
}

std::optional<QJsonObject> SessionTTYDiscovery::claudeAgentRecord(const QString& sessionId)
{
    const auto agents = claudeAgentsList();
    if (!agents)
        return std::nullopt;
    for (const QJsonValue& value : *agents) {
        const QJsonObject agent = value.toObject();
        const QJsonValue id = agent.value(QStringLiteral("sessionId"));
        // Compared in full, so a shortened id has to be resolved to the full one before it is
        // passed in.
        if (id.isString() && id.toString() == sessionId)
            return agent;
    }
    return std::nullopt;
}

std::optional<QString> SessionTTYDiscovery::claudeInteractiveAgentTTY(const QString& sessionId)
{
    const auto agent = claudeAgentRecord(sessionId);
    if (!agent || !isInteractive(*agent))
        return std::nullopt;
    const auto pid = agentPid(agent->value(QStringLiteral("pid")));
    return pid ? ttyOfProcess(*pid) : std::nullopt;
}

std::optional<QString> SessionTTYDiscovery::ttyViaForkChain(const QString& sessionId)
{
    const QString shortId = sessionId.left(8);
    const auto table = m_deps.processes->snapshot(std::chrono::milliseconds::zero());
    for (const ProcessInfo& process : table->processes) {
        const QString line = process.commandLine().trimmed();
        if (!line.contains(QLatin1String("--bg-pty-host")))
            continue;
        // A host belongs to the session if its socket is named after the id's first 8 characters,
        // as in "pty/0123abcd.sock", or if it was started with the full id.
        if (!line.contains(QStringLiteral("pty/") + shortId + QStringLiteral(".sock"))
            && !line.contains(QStringLiteral("--session-id ") + sessionId))
            continue;
        const auto resumed = resumedSessionId(line);
        if (!resumed)
            continue;
        // The host resumed this very session, so there is no other session to follow. Otherwise
        // one step is taken to the resumed session, and the first host that names one decides,
        // even when that session has no interactive agent.
        if (*resumed == sessionId)
            return std::nullopt;
        return claudeInteractiveAgentTTY(*resumed);
    }
    return std::nullopt;
}

std::optional<pid_t> SessionTTYDiscovery::supersetPanePID(const QString& paneId)
{
    const QString pane = paneId.trimmed();
    if (pane.isEmpty())
        return std::nullopt;
    const auto access = SupersetHost::access(SupersetHost::homePaths());
    const auto sessions = access ? SupersetHost::listSessions(*access, {QStringLiteral("vb_auth_pane"),
                                                                        QStringLiteral("vestibrook-pane-lookup-"),
                                                                        QStringLiteral("vb_pane_lookup"), paneLookupTimeout,
                                                                        false})
                                 : std::nullopt;
    if (!sessions)
        return std::nullopt;
    for (const QJsonValue& value : *sessions) {
        const QJsonObject session = value.toObject();
        if (session.value(QStringLiteral("paneId")).toString() != pane)
            continue;
        // A matching entry without a usable pid does not end the search; a later entry for the
        // same pane may have one.
        if (const auto pid = SupersetHost::pidMember(session))
            return pid;
    }
    return std::nullopt;
}

std::optional<QString> SessionTTYDiscovery::ttyForSupersetPaneName(const QString& title)
{
    const QString wanted = title.trimmed();
    if (wanted.isEmpty())
        return std::nullopt;
    const auto tabs = SupersetHost::layoutTabsState();
    if (!tabs || !tabs->value(QStringLiteral("panes")).isObject())
        return std::nullopt;
    const QJsonObject panes = tabs->value(QStringLiteral("panes")).toObject();
    std::optional<QString> paneId;
    // Stops at the first pane whose title matches, so of several panes with the same title a
    // single one is asked for its process.
    for (auto it = panes.constBegin(); it != panes.constEnd() && !paneId; ++it) {
        const QJsonValue name = it.value().toObject().value(QStringLiteral("name"));
        if (name.isString() && normalizedPaneTitle(name.toString()) == wanted)
            paneId = it.key();
    }
    const auto pid = paneId ? supersetPanePID(*paneId) : std::nullopt;
    return pid ? ttyOfProcess(*pid) : std::nullopt;
}

bool SessionTTYDiscovery::directoryHasGitEntry(const QString& path)
{
    // Existence is enough: in a linked Git worktree ".git" is a file, not a directory.
    return QFileInfo::exists(QDir(path).filePath(QStringLiteral(".git")));
}

std::optional<QString> SessionTTYDiscovery::claudeInteractiveTTYForProject(const std::optional<QString>& projectPath)
{
    if (!projectPath || projectPath->isEmpty())
        return std::nullopt;
    const QString target = Paths::standardized(*projectPath);
    // Nearly every working directory lies below the home directory or the root, so an agent
    // anywhere would count as being inside the project.
    if (target == Paths::standardized(Paths::home()) || target == QLatin1String("/"))
        return std::nullopt;
    const auto agents = runAgentsList();
    if (!agents)
        return std::nullopt;

    // Strongest sign first. For target /w/app, an agent in /w/app goes to the first list, one in
    // /w/app/src to the second, and one in /w to the third if /w has a ".git" entry, being one
    // component up (2 - 1). The slash added before comparing keeps /w/app2 out.
    QStringList sameDirectory, insideProject, parentRepository;
    for (const QJsonValue& value : *agents) {
        const QJsonObject agent = value.toObject();
        const auto pid = SupersetHost::pidMember(agent);
        const QString cwdText = agent.value(QStringLiteral("cwd")).toString().trimmed();
        if (!isInteractive(agent) || !pid || cwdText.isEmpty())
            continue;
        const QString cwd = Paths::standardized(cwdText);
        const auto tty = ttyOfProcess(*pid);
        // An agent without a terminal is dropped here, so it cannot make the answer ambiguous.
        if (!tty)
            continue;
        if (cwd == target)
            sameDirectory.append(*tty);
        else if (cwd.startsWith(target + QLatin1Char('/')))
            insideProject.append(*tty);
        else if (target.startsWith(cwd + QLatin1Char('/')) && componentCount(target) - componentCount(cwd) <= 1
                 && directoryHasGitEntry(cwd))
            parentRepository.append(*tty);
    }
    // The first list that is not empty decides alone: two terminals in the directory itself give
    // none, and the weaker lists are not consulted. Duplicates go first, so two agents on one tty
    // count as one terminal.
    for (QStringList* found : {&sameDirectory, &insideProject, &parentRepository}) {
        if (found->isEmpty())
            continue;
        found->removeDuplicates();
        return found->size() == 1 ? std::optional<QString>(found->first()) : std::nullopt;
    }
    return std::nullopt;
}
