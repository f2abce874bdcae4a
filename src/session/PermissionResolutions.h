#pragma once

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class SessionStore;

/// What the session's requests were answered with, and when: the resolved request keys and the
/// resolved Codex shell commands, both kept in the session's notes for a while, and the
/// resolutions' section of the notes: whether one came since the session's last card. Main
/// thread only.
class PermissionResolutions {
public:
    PermissionResolutions(std::shared_ptr<Clock> clock, SessionStore& store);

    /// Marks the session as having had a request resolved since its last card.
    void record(const QString& sessionId, const QString& dedupKey, const QDateTime& at);
    [[nodiscard]] bool wasRecentlyResolved(const QString& sessionId, const QString& dedupKey, double windowSecs);
    [[nodiscard]] bool wasResolvedSince(const QString& sessionId, const QString& dedupKey, const QDateTime& since,
                                        double toleranceSecs) const;
    /// The request, known by tool, description and request id, under either key form of the detectors.
    [[nodiscard]] bool wasRequestRecentlyResolved(const QString& sessionId, const QString& tool,
                                                  const QString& description, const std::optional<QString>& requestId,
                                                  double windowSecs);
    void forget(const QString& sessionId);
    /// The request shows again as pending, so its resolution no longer holds.
    void forgetRequest(const QString& sessionId, const QString& dedupKey);
    /// The session shows a card again, or still waits on one: nothing is resolved since.
    void startOver(const QString& sessionId);
    /// A request of the session was answered without a card of its own.
    void noteResolved(const QString& sessionId);

    /// Keyed by the command without any white space or screen decoration; kept 90 s.
    void recordCodexBashCommand(const QString& sessionId, const QString& command, const QDateTime& at);
    void pruneCodexBashCommands(double windowSecs);
    [[nodiscard]] bool wasCodexBashCommandRecentlyResolved(const QString& sessionId, const QString& command,
                                                           double windowSecs);

private:
    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
};
