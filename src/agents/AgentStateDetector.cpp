/*
 * Turns process starts, stops and log lines into status updates. Each report goes through
 * publishStatus, which stores the new status and then calls the listener. Status, session id and
 * recovery timer live in separate maps keyed by agent, so agents do not affect each other. A timer
 * is started on entering blocked and dropped when a report moves the agent on.
 */
#include "agents/AgentStateDetector.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"
#include "platform/TextUtil.h"

#include <QUuid>

namespace {

constexpr qsizetype kMaxDetailsCharacters = 500;

QString newSessionId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool isLineBreakOrControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || u == 0x85 || u == 0x2028 || u == 0x2029;
}

}  // namespace

AgentStateDetector::AgentStateDetector(std::shared_ptr<Clock> clock)
    : m_clock(std::move(clock)),
      m_blockedRegexes(AgentPatterns::compile(AgentPatterns::blockedPatterns())),
      m_doneRegexes(AgentPatterns::compile(AgentPatterns::donePatterns()))
{
}

// Defined here because the header only declares ClockTimer, and destroying the timers needs the
// full type.
AgentStateDetector::~AgentStateDetector() = default;

std::optional<AgentStatus> AgentStateDetector::status(Agent agent) const
{
    const auto it = m_states.find(agent);
    return it == m_states.end() ? std::nullopt : std::optional(it->second);
}

void AgentStateDetector::agentStarted(Agent agent)
{
    VB_ASSERT_MAIN_THREAD(return);
    cancelBlockedTimer(agent);
    m_sessionIds[agent] = newSessionId();
    publishStatus(agent, AgentStatus::running, std::nullopt);
}

void AgentStateDetector::agentStopped(Agent agent)
{
    VB_ASSERT_MAIN_THREAD(return);
    cancelBlockedTimer(agent);
    // Published before the id is erased, so the idle update carries the run's own id; afterwards
    // publishStatus would make up a new one.
    publishStatus(agent, AgentStatus::idle, std::nullopt);
    m_sessionIds.erase(agent);
}

// Done holds against further lines until a start or stop is reported. While blocked, a line that
// matches no done pattern returns the agent to running.
void AgentStateDetector::processLogLine(const QString& line, Agent agent)
{
    VB_ASSERT_MAIN_THREAD(return);
    const auto current = status(agent);
    if (!current || *current == AgentStatus::done)
        return;
    const bool blocked = *current == AgentStatus::blocked;

    // Another blocked line while blocked is read as fresh output, not a new block.
    if (!blocked && AgentPatterns::matchesAny(m_blockedRegexes, line)) {
        publishStatus(agent, AgentStatus::blocked, line.trimmed());
        startBlockedTimer(agent);
        return;
    }
    // A line matching both pattern sets means blocked for a running agent, but done for one
    // already blocked.
    if (AgentPatterns::matchesAny(m_doneRegexes, line)) {
        cancelBlockedTimer(agent);
        publishStatus(agent, AgentStatus::done, line.trimmed());
        return;
    }
    if (blocked) {
        cancelBlockedTimer(agent);
        publishStatus(agent, AgentStatus::running, std::nullopt);
    }
}

void AgentStateDetector::publishStatus(Agent agent, AgentStatus status, const std::optional<QString>& message)
{
    // Stored before the callback, so a listener that asks for status() sees the new value.
    m_states[agent] = status;
    const auto id = m_sessionIds.find(agent);
    StatusUpdate update{agent,
                        id != m_sessionIds.end() ? id->second : newSessionId(),
                        status,
                        message ? std::optional(sanitizeStatusMessage(*message)) : std::nullopt,
                        std::nullopt,
                        m_clock->now()};
    if (onStatusUpdate)
        onStatusUpdate(update);
}

void AgentStateDetector::startBlockedTimer(Agent agent)
{
    cancelBlockedTimer(agent);
    m_blockedTimers[agent] = m_clock->startTimer(blockedRecoveryDelay, false, [this, agent] { autoRecoverFromBlocked(agent); });
}

void AgentStateDetector::cancelBlockedTimer(Agent agent)
{
    m_blockedTimers.erase(agent);
}

// The fired timer stays in its map, as erasing it here would destroy it during its own callback.
void AgentStateDetector::autoRecoverFromBlocked(Agent agent)
{
    if (status(agent) == AgentStatus::blocked)
        publishStatus(agent, AgentStatus::running, QStringLiteral("Auto-recovered from blocked"));
}

// Cutting comes before removal, so removed characters count towards the 500. Nothing replaces
// them: "a", tab, "b" becomes "ab".
QString AgentStateDetector::sanitizeStatusMessage(const QString& text)
{
    QString cut = TextUtil::firstCharacters(text.trimmed(), kMaxDetailsCharacters);
    cut.removeIf(isLineBreakOrControl);
    return cut;
}
