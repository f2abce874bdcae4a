#include "session/TerminalBindings.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Defaults.h"
#include "platform/ProcessTable.h"
#include "platform/SoftAssert.h"
#include "platform/TtyDevice.h"
#include "session/BackgroundSteps.h"
#include "session/HookPayloads.h"
#include "session/SessionHelpers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalLiveness.h"
#include "shared/SessionIds.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"

using ConversationReader::AgentType;

namespace {

const QString kTerminalSessionsKey = QStringLiteral("Vestibrook.TerminalSessions.v1");
constexpr std::chrono::seconds kPersistDelay{1};

/// The payload's tty, or none for the "no terminal" spellings.
std::optional<QString> payloadTTY(const QJsonObject& payload)
{
    const QString tty = HookPayloads::stringValue(payload, QStringLiteral("terminal_tty")).trimmed();
    return HookPayloads::isUsableTTY(tty) ? std::optional(tty) : std::nullopt;
}

std::optional<QString> payloadPane(const QJsonObject& payload)
{
    const QString pane = HookPayloads::stringValue(payload, QStringLiteral("superset_pane_id")).trimmed();
    return pane.isEmpty() ? std::nullopt : std::optional(pane);
}

/// The conversation id names the wanted session: equal, or either one's short or compact form
/// equals the other.
bool sessionIdMatchesHost(const QString& conversationId, const QString& wanted)
{
    using SessionIds::compactSessionId;
    using SessionIds::shortSessionId;
    return conversationId == wanted || shortSessionId(conversationId) == wanted ||
           compactSessionId(conversationId) == wanted || shortSessionId(wanted) == conversationId ||
           compactSessionId(wanted) == conversationId;
}

std::optional<QString> rolloutOriginator(const QString& path)
{
    return ConversationReader::parseCodexSessionMeta(path).originator;
}

}  // namespace

TerminalBindings::TerminalBindings(std::shared_ptr<Clock> clock, SessionStore& store, PublishedConversations published,
                                   QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_published(std::move(published)),
      m_ttyDevice(TtyDevice::system())
{
}

TerminalBindings::~TerminalBindings() = default;

bool TerminalBindings::isHostedOutsideTerminal(const QString& sessionId, const QJsonObject& payload,
                                               const std::optional<AgentType>& agent) const
{
    const bool codex = agent ? *agent == AgentType::codex
                             : HookPayloads::stringValue(payload, QStringLiteral("transcript_path"))
                                   .contains(QLatin1String("/.codex/"));
    if (codex)
        return isCodexSessionHostedOutsideTerminal(sessionId, payload);
    if (agent && *agent != AgentType::claude)
        return false;
    const auto entrypoint = claudeSessionEntrypoint(payload, sessionId);
    return entrypoint && entrypoint->trimmed().toLower() == QLatin1String("claude-vscode");
}

std::optional<QString> TerminalBindings::claudeSessionEntrypoint(const QJsonObject& payload,
                                                                 const QString& sessionId) const
{
    // Head reads are cached per file and modification time by the reader; the search is not, so
    // the path a hook names is remembered for the checks that come without a payload.
    QString path = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    if (!path.isEmpty())
        m_claudeTranscriptPaths.insert(sessionId, path);
    else
        path = m_claudeTranscriptPaths.value(sessionId);
    if (path.isEmpty()) {
        const auto found = ConversationReader::findClaudeTranscriptPath(sessionId);
        if (!found)
            return std::nullopt;
        path = *found;
        m_claudeTranscriptPaths.insert(sessionId, path);
    }
    return ConversationReader::readJSONLHeadStringField(QStringLiteral("entrypoint"), path);
}

bool TerminalBindings::isCodexSessionHostedOutsideTerminal(const QString& sessionId, const QJsonObject& payload) const
{
    if (const QJsonValue given = payload.value(QLatin1String("originator"));
        given.isString() && isCodexIDEOrDesktopOriginator(given.toString()))
        return true;
    const QString transcript = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    if (!transcript.isEmpty() && isCodexIDEOrDesktopOriginator(rolloutOriginator(transcript)))
        return true;
    const auto& list = m_published();
    const auto known = std::find_if(list.begin(), list.end(), [&](const ConversationReader::ConversationInfo& c) {
        return sessionIdMatchesHost(c.sessionId, sessionId);
    });
    if (known == list.end() || known->agentType != AgentType::codex)
        return false;
    if (isCodexIDEOrDesktopOriginator(known->originator))
        return true;
    return !known->sessionFile.isEmpty() && isCodexIDEOrDesktopOriginator(rolloutOriginator(known->sessionFile));
}

void TerminalBindings::record(const QString& sessionId, const QJsonObject& payload,
                              const std::optional<AgentType>& agent)
{
    VB_ASSERT_MAIN_THREAD(return);
    if (sessionId.isEmpty())
        return;
    const auto pane = payloadPane(payload);
    std::optional<QString> tty = payloadTTY(payload);
    if (!tty && pane && m_terminals)
        tty = m_terminals->supersetTTYForPane(*pane);
    if (!tty || tty->isEmpty())
        return;
    if (!m_ttyDevice->isUserTerminal(*tty)) {
        debugLog(QStringLiteral("TERMINAL-TTY-REJECTED sid=") + sessionId);
        return;
    }
    if (isHostedOutsideTerminal(sessionId, payload, agent)) {
        forget(sessionId);
        return;
    }
    for (const QString& holder : otherHolders(m_sessions, m_store.terminalTtys(), sessionId, *tty)) {
        m_sessions.remove(holder);
        m_store.reset(holder, &SessionNotes::terminalTty);
    }
    m_store.set(sessionId, &SessionNotes::terminalTty, *tty);
    const QString cwd = HookPayloads::stringValue(payload, QStringLiteral("cwd"));
    m_sessions.insert(sessionId, {.sessionId = sessionId,
                                  .tty = *tty,
                                  .processGroup = HookPayloads::terminalProcessGroupFromPayload(payload),
                                  .cwd = payload.value(QLatin1String("cwd")).isString() ? std::optional(cwd)
                                                                                        : std::nullopt,
                                  .agentType = agent,
                                  .supersetPaneId = pane,
                                  .lastSeen = m_clock->now()});
    persist();
}

std::optional<TerminalSessionInfo> TerminalBindings::valid(const QString& sessionId)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    // On the main thread the agent process is not probed: bindings restored from the store were
    // probed before they came back, and a live one stands until it ages out.
    const auto found = m_sessions.constFind(sessionId);
    if (found == m_sessions.cend())
        return std::nullopt;
    if (isCurrent(*found, m_clock->now()) && !isHostedOutsideTerminal(sessionId, {}, found->agentType))
        return *found;
    forget(sessionId);
    return std::nullopt;
}

void TerminalBindings::forget(const QString& sessionId)
{
    m_sessions.remove(sessionId);
    // Only a binding's checks come without a payload that names the transcript.
    m_claudeTranscriptPaths.remove(sessionId);
    m_store.reset(sessionId, &SessionNotes::terminalTty);
    persist();
}

void TerminalBindings::release(const QString& sessionId)
{
    if (m_sessions.remove(sessionId))
        emit changed();
    m_store.reset(sessionId, &SessionNotes::terminalTty);
}

QHash<QString, TerminalSessionInfo> TerminalBindings::snapshot() const
{
    VB_ASSERT_MAIN_THREAD(return {});
    return m_sessions;
}

bool TerminalBindings::isPersistable(const TerminalSessionInfo& info, const QDateTime& now) const
{
    return !isHostedOutsideTerminal(info.sessionId, {}, info.agentType) &&
           info.lastSeen.msecsTo(now) < qint64(lifetimeSecs * 1000);
}

void TerminalBindings::persist()
{
    emit changed();
    // Hook events come in bursts: the list is rewritten at most once a second, after the burst.
    if (m_write && m_write->isActive())
        return;
    m_write = m_clock->startTimer(kPersistDelay, false, [this] {
        const QDateTime now = m_clock->now();
        QList<TerminalSessionInfo> kept;
        for (const TerminalSessionInfo& info : std::as_const(m_sessions))
            if (isPersistable(info, now))
                kept << info;
        Defaults::standard()->set(kTerminalSessionsKey, encode(kept));
    });
}

void TerminalBindings::restore()
{
    const auto stored = decode(Defaults::standard()->data(kTerminalSessionsKey));
    if (!stored || stored->isEmpty())
        return;
    // A binding whose agent has gone must not come back: probe them all before any is used.
    runInBackgroundFor<TerminalBindings>(this, [candidates = currentById(*stored, m_clock->now())](const auto& post) {
        const auto processes = ProcessTable::system();
        QList<TerminalSessionInfo> alive;
        for (const TerminalSessionInfo& info : candidates)
            if (TerminalLiveness::isTerminalProcessAlive(info, *processes))
                alive << info;
        post([alive](TerminalBindings& bindings) { bindings.adoptRestored(alive); });
    });
}

void TerminalBindings::adoptRestored(const QList<TerminalSessionInfo>& alive)
{
    for (const TerminalSessionInfo& info : alive) {
        // A hook that bound the session since start knows better.
        if (m_sessions.contains(info.sessionId) ||
            !otherHolders(m_sessions, m_store.terminalTtys(), info.sessionId, info.tty).isEmpty())
            continue;
        m_sessions.insert(info.sessionId, info);
        m_store.set(info.sessionId, &SessionNotes::terminalTty, info.tty);
    }
    persist();
}
