#include "session/TerminalBindings.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SoftAssert.h"
#include "platform/TtyDevice.h"
#include "session/BackgroundSteps.h"
#include "session/HookPayloads.h"
#include "session/SessionHelpers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "shared/SessionIds.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"

namespace {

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

/// `shortened` is `full`'s short or compact form. Both forms are pieces of the id, so an id that
/// does not contain `shortened` is passed over without building them: every hook event compares
/// its session with each listed one.
bool isShortFormOf(const QString& shortened, const QString& full)
{
    return full.contains(shortened) &&
           (SessionIds::shortSessionId(full) == shortened || SessionIds::compactSessionId(full) == shortened);
}

/// The conversation id names the wanted session: equal, or either one's short or compact form
/// equals the other.
bool sessionIdMatchesHost(const QString& conversationId, const QString& wanted)
{
    return conversationId == wanted || isShortFormOf(wanted, conversationId) || isShortFormOf(conversationId, wanted);
}

bool isIDEOrDesktopRollout(const QString& path)
{
    return !path.isEmpty() && isCodexIDEOrDesktopOriginator(ConversationReader::parseCodexSessionMeta(path).originator);
}

bool isCodexHost(const QJsonObject& payload, const std::optional<AgentType>& agent)
{
    return agent ? *agent == AgentType::codex
                 : HookPayloads::stringValue(payload, QStringLiteral("transcript_path")).contains(QLatin1String("/.codex/"));
}

/// The files that tell where a session is hosted, named on the main thread and read off it.
struct HostRead {
    QString sessionId;
    bool codex = false;
    /// The transcript the hook names, or the one found before.
    QString transcript;
    /// The rollout of the listed Codex session.
    QString listedRollout;
};

struct HostReadResult {
    bool hostedOutside = false;
    /// The Claude transcript found by session id, kept so the search runs once.
    QString foundTranscript{};
};

HostReadResult readHost(const HostRead& read)
{
    if (read.codex)
        return {.hostedOutside = isIDEOrDesktopRollout(read.transcript) || isIDEOrDesktopRollout(read.listedRollout)};
    HostReadResult result;
    QString path = read.transcript;
    if (path.isEmpty()) {
        const auto found = ConversationReader::findClaudeTranscriptPath(read.sessionId);
        if (!found)
            return result;
        path = result.foundTranscript = *found;
    }
    const auto entrypoint = ConversationReader::readJSONLHeadStringField(QStringLiteral("entrypoint"), path);
    result.hostedOutside = entrypoint && entrypoint->trimmed().toLower() == QLatin1String("claude-vscode");
    return result;
}

}  // namespace

TerminalBindings::TerminalBindings(std::shared_ptr<Clock> clock, std::shared_ptr<TtyDevice> ttys, SessionStore& store,
                                   PublishedConversations published, QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_published(std::move(published)),
      m_ttyDevice(std::move(ttys)),
      m_stored(m_clock, [this](const QDateTime& now) { return persistable(now); })
{
    connect(&m_store, &SessionStore::forgotten, this, &TerminalBindings::forget);
    connect(&m_stored, &StoredTerminalBindings::restored, this, &TerminalBindings::adoptRestored);
}

TerminalBindings::~TerminalBindings() = default;

bool TerminalBindings::isCurrent(const TerminalSessionInfo& info, const QDateTime& now)
{
    return HookPayloads::isUsableTTY(info.tty) && info.lastSeen.msecsTo(now) < qint64(lifetimeSecs * 1000);
}

QSet<QString> TerminalBindings::otherHolders(const QHash<QString, TerminalSessionInfo>& sessions,
                                             const QStringList& noted, const QString& sessionId,
                                             const QString& tty)
{
    QSet<QString> holders(noted.cbegin(), noted.cend());
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
        if (it->tty == tty)
            holders.insert(it.key());
    holders.remove(sessionId);
    return holders;
}

// The payload and the published list answer at once; what the transcripts say is read off the
// main thread (a working folder may hang) and counts from when it lands.
bool TerminalBindings::isHostedOutsideTerminal(const QString& sessionId, const QJsonObject& payload,
                                               const std::optional<AgentType>& agent) const
{
    if (isCodexHost(payload, agent)) {
        if (const QJsonValue given = payload.value(QLatin1String("originator"));
            given.isString() && isCodexIDEOrDesktopOriginator(given.toString()))
            return true;
        const auto listed = listedCodexSession(sessionId);
        if (listed && isCodexIDEOrDesktopOriginator(listed->originator))
            return true;
    } else if (agent && *agent != AgentType::claude) {
        return false;
    }
    return m_hostedByTranscript.value(sessionId, false);
}

std::optional<ConversationReader::ConversationInfo> TerminalBindings::listedCodexSession(const QString& sessionId) const
{
    const auto& list = m_published();
    const auto known = std::find_if(list.begin(), list.end(), [&](const ConversationReader::ConversationInfo& c) {
        return sessionIdMatchesHost(c.sessionId, sessionId);
    });
    if (known == list.end() || known->agentType != AgentType::codex)
        return std::nullopt;
    return *known;
}

void TerminalBindings::readTranscriptHost(const QString& sessionId, const QJsonObject& payload,
                                          const std::optional<AgentType>& agent)
{
    const bool codex = isCodexHost(payload, agent);
    if ((!codex && agent && *agent != AgentType::claude) || m_hostReads.contains(sessionId))
        return;
    // The path a hook names is remembered for the checks that come without a payload.
    const QString given = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    if (!given.isEmpty())
        m_transcriptPaths.insert(sessionId, given);
    else if (m_hostedByTranscript.contains(sessionId))
        return;
    const auto listed = codex ? listedCodexSession(sessionId) : std::nullopt;
    const HostRead read{.sessionId = sessionId,
                        .codex = codex,
                        .transcript = m_transcriptPaths.value(sessionId),
                        .listedRollout = listed ? listed->sessionFile : QString()};
    m_hostReads.insert(sessionId);
    runInBackgroundFor<TerminalBindings>(this, [read](const auto& post) {
        post([sessionId = read.sessionId, result = readHost(read)](TerminalBindings& bindings) {
            bindings.applyTranscriptHost(sessionId, result.hostedOutside, result.foundTranscript);
        });
    });
}

void TerminalBindings::applyTranscriptHost(const QString& sessionId, bool hostedOutside, const QString& foundTranscript)
{
    // A session forgotten meanwhile keeps nothing.
    if (!m_hostReads.remove(sessionId))
        return;
    if (!foundTranscript.isEmpty())
        m_transcriptPaths.insert(sessionId, foundTranscript);
    m_hostedByTranscript.insert(sessionId, hostedOutside);
    if (hostedOutside && m_sessions.contains(sessionId))
        unbind(sessionId);
}

void TerminalBindings::record(const QString& sessionId, const QJsonObject& payload,
                              const std::optional<AgentType>& agent)
{
    VB_ASSERT_MAIN_THREAD(return);
    if (sessionId.isEmpty())
        return;
    const auto pane = payloadPane(payload);
    const std::optional<QString> tty = payloadTTY(payload);
    if (!tty && pane && m_terminals) {
        recordPaneTerminal(sessionId, payload, agent, *pane);
        return;
    }
    if (!tty || tty->isEmpty())
        return;
    if (!m_ttyDevice->isUserTerminal(*tty)) {
        debugLog(QStringLiteral("TERMINAL-TTY-REJECTED sid=") + sessionId);
        return;
    }
    if (isHostedOutsideTerminal(sessionId, payload, agent)) {
        unbind(sessionId);
        return;
    }
    for (const QString& holder : otherHolders(m_sessions, m_store.sessionsOnTerminal(*tty), sessionId, *tty)) {
        m_sessions.remove(holder);
        m_store.reset(holder, &TerminalNotes::tty);
    }
    m_store.set(sessionId, &TerminalNotes::tty, *tty);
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
    readTranscriptHost(sessionId, payload, agent);
}

// Asking the terminal host for its pane's tty goes through its socket: off the main thread, then
// recorded as if the hook had named that tty.
void TerminalBindings::recordPaneTerminal(const QString& sessionId, const QJsonObject& payload,
                                          const std::optional<ConversationReader::AgentType>& agent, const QString& pane)
{
    runInBackgroundFor<TerminalBindings>(this, [terminals = m_terminals, sessionId, payload, agent,
                                                pane](const auto& post) {
        const std::optional<QString> tty = terminals->supersetTTYForPane(pane);
        if (!tty || tty->isEmpty())
            return;
        QJsonObject named = payload;
        named.insert(QStringLiteral("terminal_tty"), *tty);
        post([sessionId, named, agent](TerminalBindings& bindings) { bindings.record(sessionId, named, agent); });
    });
}

std::optional<TerminalSessionInfo> TerminalBindings::valid(const QString& sessionId)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    // On the main thread the agent process is not probed: bindings restored from the store were
    // probed before they came back, and a live one stands until it ages out.
    const auto found = m_sessions.constFind(sessionId);
    if (found == m_sessions.cend())
        return std::nullopt;
    if (!isCurrent(*found, m_clock->now())) {
        forget(sessionId);
        return std::nullopt;
    }
    if (isHostedOutsideTerminal(sessionId, {}, found->agentType)) {
        unbind(sessionId);
        return std::nullopt;
    }
    // A binding restored from the store has not had its transcript read yet.
    readTranscriptHost(sessionId, {}, found->agentType);
    return *found;
}

void TerminalBindings::forget(const QString& sessionId)
{
    // Only a binding's checks come without a payload that names the transcript.
    m_transcriptPaths.remove(sessionId);
    m_hostedByTranscript.remove(sessionId);
    m_hostReads.remove(sessionId);
    unbind(sessionId);
}

void TerminalBindings::noteSeenIn(const QString& sessionId, const QString& tty)
{
    m_store.set(sessionId, &TerminalNotes::tty, tty);
}

void TerminalBindings::noteScreen(const QString& sessionId, const CodexVisibleScreenSnapshot& screen)
{
    if (sessionId.isEmpty() || screen.tty.isEmpty() || screen.screenText.trimmed().isEmpty())
        return;
    m_store.update(sessionId, [&](SessionNotes& notes) {
        notes.terminal.tty = screen.tty;
        notes.terminal.codexScreen = screen;
    });
}

void TerminalBindings::forgetScreen(const QString& sessionId)
{
    m_store.reset(sessionId, &TerminalNotes::codexScreen);
}

void TerminalBindings::unbind(const QString& sessionId)
{
    m_sessions.remove(sessionId);
    m_store.reset(sessionId, &TerminalNotes::tty);
    persist();
}

void TerminalBindings::release(const QString& sessionId)
{
    if (m_sessions.remove(sessionId))
        emit changed();
    m_store.reset(sessionId, &TerminalNotes::tty);
}

QHash<QString, TerminalSessionInfo> TerminalBindings::snapshot() const
{
    VB_ASSERT_MAIN_THREAD(return {});
    return m_sessions;
}

QList<TerminalSessionInfo> TerminalBindings::persistable(const QDateTime& now) const
{
    QList<TerminalSessionInfo> kept;
    for (const TerminalSessionInfo& info : m_sessions)
        if (!isHostedOutsideTerminal(info.sessionId, {}, info.agentType) &&
            info.lastSeen.msecsTo(now) < qint64(lifetimeSecs * 1000))
            kept << info;
    return kept;
}

void TerminalBindings::persist()
{
    emit changed();
    m_stored.scheduleWrite();
}

void TerminalBindings::restore()
{
    m_stored.restore();
}

void TerminalBindings::adoptRestored(const QList<TerminalSessionInfo>& alive)
{
    for (const TerminalSessionInfo& info : alive) {
        // A hook that bound the session since start knows better.
        if (m_sessions.contains(info.sessionId) ||
            !otherHolders(m_sessions, m_store.sessionsOnTerminal(info.tty), info.sessionId, info.tty).isEmpty())
            continue;
        m_sessions.insert(info.sessionId, info);
        m_store.set(info.sessionId, &TerminalNotes::tty, info.tty);
    }
    persist();
}
