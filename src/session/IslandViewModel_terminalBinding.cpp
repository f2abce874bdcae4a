#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Defaults.h"
#include "platform/SoftAssert.h"
#include "platform/TtyDevice.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/SessionHelpers.h"
#include "session/SessionServices.h"
#include "session/TerminalBindings.h"

#include <QJsonArray>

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

}  // namespace

bool IslandViewModel::isHostedOutsideTerminal(const QString& sessionId, const QJsonObject& payload,
                                              const std::optional<AgentType>& agent) const
{
    const QString transcript = HookPayloads::stringValue(payload, QStringLiteral("transcript_path"));
    const bool codex = agent ? *agent == AgentType::codex : transcript.contains(QLatin1String("/.codex/"));
    const auto index = firstIndexOfSession(conversations(), sessionId);
    if (codex) {
        std::optional<QString> originator;
        if (const QString given = HookPayloads::stringValue(payload, QStringLiteral("originator")); !given.isEmpty())
            originator = given;
        else if (const auto meta = m_codexMetas.constFind(transcript); meta != m_codexMetas.cend() && meta->originator)
            originator = meta->originator;
        else if (index)
            originator = conversations().at(*index).originator;
        return isDesktopPermissionSource(originator);
    }
    const bool claude = agent ? *agent == AgentType::claude : true;
    return claude && HookPayloads::stringValue(payload, QStringLiteral("entrypoint")) == QLatin1String("claude-vscode");
}

void IslandViewModel::recordTerminalSession(const QString& sessionId, const QJsonObject& payload,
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
        forgetTerminalSession(sessionId);
        return;
    }
    for (const QString& holder : TerminalBindings::otherHolders(m_terminalSessions, m_book.terminalTTYs, sessionId, *tty)) {
        m_terminalSessions.remove(holder);
        m_book.terminalTTYs.remove(holder);
    }
    m_book.terminalTTYs.insert(sessionId, *tty);
    const QString cwd = HookPayloads::stringValue(payload, QStringLiteral("cwd"));
    m_terminalSessions.insert(sessionId, {.sessionId = sessionId,
                                          .tty = *tty,
                                          .processGroup = HookPayloads::terminalProcessGroupFromPayload(payload),
                                          .cwd = payload.value(QLatin1String("cwd")).isString()
                                                     ? std::optional(cwd)
                                                     : std::nullopt,
                                          .agentType = agent,
                                          .supersetPaneId = pane,
                                          .lastSeen = m_clock->now()});
    persistTerminalSessions();
}

std::optional<TerminalSessionInfo> IslandViewModel::validTerminalSession(const QString& sessionId)
{
    VB_ASSERT_MAIN_THREAD(return std::nullopt);
    // On the main thread the agent process is not probed; a binding stands until it ages out.
    const auto usable = [&](const TerminalSessionInfo& info) {
        return TerminalBindings::isCurrent(info, m_clock->now()) &&
               !isHostedOutsideTerminal(sessionId, {}, info.agentType);
    };
    if (const auto found = m_terminalSessions.constFind(sessionId); found != m_terminalSessions.cend()) {
        if (usable(*found))
            return *found;
        forgetTerminalSession(sessionId);
        return std::nullopt;
    }
    const auto persisted = TerminalBindings::fromJson(
        Defaults::standard()->object(kTerminalSessionsKey).toJsonArray());
    const auto found = persisted.constFind(sessionId);
    if (found == persisted.cend() || !usable(*found))
        return std::nullopt;
    m_terminalSessions.insert(sessionId, *found);
    m_book.terminalTTYs.insert(sessionId, found->tty);
    return *found;
}

void IslandViewModel::forgetTerminalSession(const QString& sessionId)
{
    m_terminalSessions.remove(sessionId);
    m_book.terminalTTYs.remove(sessionId);
    persistTerminalSessions();
}

QHash<QString, TerminalSessionInfo> IslandViewModel::terminalSessionsSnapshot() const
{
    VB_ASSERT_MAIN_THREAD(return {});
    return m_terminalSessions;
}

void IslandViewModel::persistTerminalSessions()
{
    // Hook events come in bursts: the list is rewritten at most once a second, after the burst.
    if (m_terminalSessionsWrite && m_terminalSessionsWrite->isActive())
        return;
    m_terminalSessionsWrite = m_clock->startTimer(kPersistDelay, false, [this] {
        QList<TerminalSessionInfo> kept;
        // Bindings of sessions hosted outside a terminal never enter the map.
        for (const TerminalSessionInfo& info : std::as_const(m_terminalSessions))
            if (TerminalBindings::isCurrent(info, m_clock->now()))
                kept << info;
        Defaults::standard()->set(kTerminalSessionsKey, TerminalBindings::toJson(kept));
    });
}
