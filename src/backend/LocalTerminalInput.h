#pragma once

#include <QString>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

class ClockDelays;
class InputTerminalFinder;
class MirrorHost;
class RemoteCommandRoutesSlot;

/// The island's answers typed into a session's terminal, and the watch for the question an agent
/// asks next. Neither needs the backend: the terminal work goes through the remote-command
/// routes, off the main thread. Started and resumed on the main thread.
class LocalTerminalInput {
public:
    /// How long the watch waits before each look.
    static constexpr std::array<std::chrono::milliseconds, 6> followUpQuestionWaits{
        std::chrono::milliseconds(300),  std::chrono::milliseconds(500),  std::chrono::milliseconds(900),
        std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};

    /// `host` is the mirror's slot for its host; the references must outlive this object.
    LocalTerminalInput(const RemoteCommandRoutesSlot& routes, const std::shared_ptr<MirrorHost>& host,
                       InputTerminalFinder& terminals, ClockDelays& delays);
    ~LocalTerminalInput();
    Q_DISABLE_COPY_MOVE(LocalTerminalInput)

    /// Types an answer or key press into the session's terminal: true when the keys went in and,
    /// for an answer, the question moved on.
    QCoro::Task<bool> send(QString sessionId, QString input, std::optional<QString> projectPath,
                           std::optional<QString> agentName);
    /// Looks at the session's terminal after each of the waits (on the delays' clock) and
    /// publishes the next question it shows.
    QCoro::Task<> watchForFollowUpQuestion(QString sessionId, std::optional<QString> projectPath,
                                           std::optional<QString> agentName);

private:
    /// The watch's terminal, asked on the main thread: the remote prompt's, else the session's.
    [[nodiscard]] std::optional<QString> followUpQuestionTTY(const QString& sessionId,
                                                             const std::optional<QString>& projectPath,
                                                             const QString& agentName) const;
    /// Resumes `delay` later (at once when the delays are gone).
    QCoro::Task<> waitOnClock(std::chrono::milliseconds delay);

    const RemoteCommandRoutesSlot& m_routes;
    const std::shared_ptr<MirrorHost>& m_host;
    InputTerminalFinder& m_terminals;
    ClockDelays& m_delays;
    /// Lent out weakly: a watch that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
