#pragma once

#include "session/DecisionKeystrokes.h"
#include "session/SessionTypes.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class IslandViewModel;
class PermissionHookLink;
class TerminalInputInjector;
class Workspace;

/// Turns a press on a permission card's option into a decision and delivers it to the agent:
/// guards against repeats, drops answers to Codex prompts that are already gone, then takes the
/// agent's road (its blocking hook, a desktop channel, or keystrokes into its terminal). A
/// delivery that succeeds takes the card away; one that fails leaves it for another press.
/// Main thread; blocking work runs on the thread pool.
class PermissionDecider final : public QObject {
public:
    /// How long an attempt throttles a repeated decision for the same request (the same card).
    static constexpr std::chrono::seconds attemptWindow{10};

    /// The ways a decision reaches an agent.
    enum class Road { claudeDesktopAccess, claudeHook, codexDesktopIPC, codexKeystrokesThenIPC, keystrokes };

    /// The channels of the roads. A road whose channel is unset does not exist on this machine.
    using TtyResolver = std::function<std::optional<QString>(const QString& sessionId)>;
    struct Roads {
        /// Answers the blocking hook of the card; false when no hook waits for it. Main thread.
        std::function<bool(const PermissionInfo&, const QString& decision)> claudeHook{};
        /// Answers the desktop app's computer-use access request. Blocking, off the main thread.
        std::function<bool(const PermissionInfo&, const QString& decision)> claudeDesktopAccess{};
        /// Answers a Codex desktop approval over its IPC socket. Blocking, off the main thread.
        std::function<bool(const PermissionInfo&, const QString& decision)> codexDesktopIPC{};
        /// Types the decision into the hidden terminal of a Codex resume this app runs, once its
        /// output shows this prompt; false at once for other sessions. Tried first for Codex.
        /// Blocking, off the main thread.
        std::function<bool(const PermissionInfo&, const QString& decision)> codexResumePTY{};
        /// Replies to the approval request of a Codex app server this app runs; false when the
        /// card is no such request. Tried after the resume terminal. Blocking, off the main thread.
        std::function<bool(const PermissionInfo&, const QString& decision)> codexAppServer{};
        /// Types the decision into a terminal that shows the remote terminal interface of a
        /// Codex session an app server of this app runs, once its screen shows this prompt;
        /// false at once for other sessions. Tried after the app server. Blocking, off the main thread.
        std::function<bool(const PermissionInfo&, const QString& decision)> codexRemoteTUI{};
        std::shared_ptr<KeystrokeDelivery> keystrokes{};
        /// The tty the controller finds for a session; asked off the main thread.
        TtyResolver ttyResolver{};
        std::function<void()> beep{};

        /// The waiting hooks of `link`, the desktop app's access requests (the app found in
        /// `workspace`), keystrokes through `injector` into the terminals found first by
        /// `ttyResolver`, and the system beep; the Codex channels come with their owners.
        [[nodiscard]] static Roads standard(PermissionHookLink& link, TerminalInputInjector& injector,
                                            std::shared_ptr<Workspace> workspace, TtyResolver ttyResolver);
    };

    PermissionDecider(IslandViewModel& model, Roads roads, std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~PermissionDecider() override;

    /// The option `optionKey` of the card was pressed; `finished` runs on the main thread once
    /// the decision was delivered, refused, throttled or found stale.
    void submit(const PermissionInfo& permission, const QString& optionKey, std::function<void()> finished);

    /// What became of a decision made elsewhere (on the paired phone): delivered; failed (the
    /// request may still wait, so the phone may answer again); or notPending, the request is gone
    /// (answered here, its prompt gone, or the session holds no request any more).
    enum class RemoteResult { delivered, failed, notPending };
    /// Delivers `decision` ("allow" or "deny") by the road a press on its card takes, to the card
    /// of the session (known by its full, compact or short id) with this tool and description,
    /// compared trimmed and with unified line ends; else to the session's only card of the tool,
    /// else to its only card. Without a card, to the request the session's transcript shows it
    /// waiting on (an allow that reaches it puts the session back to work). Codex sessions are
    /// rechecked after every phone decision, whatever became of it.
    void submitRemote(const QString& sessionId, const QString& tool, const QString& description,
                      const QString& decision, std::function<void(RemoteResult)> done);

    /// Adds the road into the hidden terminals of Codex resumes once their owner exists.
    void setCodexResumePTYRoad(std::function<bool(const PermissionInfo&, const QString& decision)> road)
    {
        m_roads.codexResumePTY = std::move(road);
    }
    /// Adds the Codex app-server road once its owner exists.
    void setCodexAppServerRoad(std::function<bool(const PermissionInfo&, const QString& decision)> road)
    {
        m_roads.codexAppServer = std::move(road);
    }
    /// Adds the Codex desktop app's IPC socket, the road of desktop and editor sessions and of
    /// terminal sessions whose keystrokes fail, once its owner exists.
    void setCodexDesktopIPCRoad(std::function<bool(const PermissionInfo&, const QString& decision)> road)
    {
        m_roads.codexDesktopIPC = std::move(road);
    }
    /// Adds the road into the Codex remote terminal interfaces once the registry exists.
    void setCodexRemoteTUIRoad(std::function<bool(const PermissionInfo&, const QString& decision)> road)
    {
        m_roads.codexRemoteTUI = std::move(road);
    }

    /// The names of the roads still without a channel; empty once their owners all exist.
    [[nodiscard]] QStringList unfilledRoads() const;

    /// The road of a card's decision, by its agent, tool and the channels that exist.
    [[nodiscard]] Road roadFor(const PermissionInfo& permission) const;
    /// A Codex session run in a terminal, not by the desktop app or the editor extension.
    [[nodiscard]] bool isCodexTerminalPermission(const PermissionInfo& permission) const;
    /// The ids under which the hook side may know the card's session: the id, for Codex its
    /// compact form, and its short form, without repeats.
    [[nodiscard]] static QStringList responseSessionIds(const PermissionInfo& permission);

private:
    struct Attempt;
    /// Where a decision comes from: the island, the phone for a card, or the phone for a request
    /// that only the session's transcript shows.
    enum class Origin { island, phoneCard, phoneTranscript };
    /// Delivers `decision` as the option `optionKey`; `finished` tells whether it reached the
    /// agent, or found its prompt already gone.
    void decide(const PermissionInfo& permission, const QString& optionKey, const QString& decision, Origin origin,
                std::function<void(RemoteResult)> finished);
    /// Whether the Codex prompt the decision answers is already gone, as far as the main thread
    /// can tell; absent when only the session's transcript can tell.
    [[nodiscard]] std::optional<bool> isStaleCodexPermissionDecision(const PermissionInfo& permission) const;
    void skipStale(const Attempt& attempt);
    [[nodiscard]] std::optional<bool> verifyCodexPromptBeforeInjection(const PermissionInfo& permission) const;
    /// The Codex channels from `channel` on, then the agent's road.
    void route(const std::shared_ptr<Attempt>& attempt, std::size_t channel = 0);
    void routeByRoad(const std::shared_ptr<Attempt>& attempt);
    void deliverByKeystrokes(const std::shared_ptr<Attempt>& attempt, bool thenIPC);
    /// After typing into a Codex terminal failed: the desktop channel, else the approved command
    /// already running (the prompt was answered in the terminal) ends the attempt as delivered;
    /// otherwise it fails with a beep. `knownTTY`: the session's terminal as the hooks reported it.
    void fallBackFromCodexKeystrokes(const std::shared_ptr<Attempt>& attempt, const std::optional<QString>& knownTTY);
    /// Sends by `channel`; a send that fails runs `otherwise`, or fails the attempt without one.
    void deliverByChannel(const std::shared_ptr<Attempt>& attempt,
                          const std::function<bool(const PermissionInfo&, const QString&)>& channel, const char* sentTag,
                          std::function<void()> otherwise = {});
    void succeed(const Attempt& attempt, RemoteResult result = RemoteResult::delivered);
    void fail(const Attempt& attempt);
    /// Runs `work` on the thread pool and `then` with its answer on the main thread, while this lives.
    void runOffMain(std::function<bool()> work, std::function<void(bool)> then);
    void applyKeystrokeOutcome(const Attempt& attempt, const KeystrokeDelivery::Outcome& outcome);

    IslandViewModel& m_model;
    Roads m_roads;
    std::shared_ptr<Clock> m_clock;
    /// Decisions under way or just made, by request: a repeat within `attemptWindow` is dropped.
    QHash<QString, QDateTime> m_requestAttempts;
    QHash<QString, std::shared_ptr<ClockTimer>> m_expiryTimers;
    /// Cards typed into a terminal before, by card key: never typed again blind.
    QSet<QString> m_typedCards;
};
