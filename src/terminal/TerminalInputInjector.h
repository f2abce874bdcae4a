#pragma once

#include "terminal/TimedCache.h"

#include <QDateTime>
#include <QMap>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

class AccessibilityTrust;
class Clock;
class CommandRunner;
class KeyboardEvents;
class Pasteboard;
class ProcessTable;
class SupersetConnection;
class TmuxPanes;
class TtyDevice;
class Workspace;
struct ProcessInfo;
struct ProcessSnapshot;
namespace ConversationReader {
enum class AgentType;
}

/// What one delivery into a terminal did.
struct TerminalInjectionResult {
    bool success = false;
    /// UTF-8 bytes delivered; for a direct write that broke off, the bytes before the failing one.
    int bytesInjected = 0;
    /// errno of a failed direct open or input call.
    std::optional<int> errnoCode;

    bool operator==(const TerminalInjectionResult&) const = default;
};

/// The one component that types text and keys into the terminal of a session, known only by
/// its tty, and reads that terminal's visible text. It picks among the terminal's own control
/// interface (tmux, kitty, WezTerm, the Superset host, the AppleScript of macOS terminals),
/// direct tty input and synthetic keyboard events, and refuses whatever could reach another
/// window. Every operation blocks its thread and is called off the main thread. Each cache
/// has its own lock, never nested and never held while another program runs.
class TerminalInputInjector final {
public:
    // ── Shared value types ────────────────────────────────────────────────────────────────

    /// Visible text of the terminal showing a tty, and when it was read.
    struct VisibleScreenSnapshot {
        QDateTime capturedAt;
        QString text;
        bool operator==(const VisibleScreenSnapshot&) const = default;
    };

    /// A key that is not typed as text.
    enum class ControlKey { newline, returnKey, escape, controlU, controlA, controlK };

    struct SplitText {
        QString literal;
        std::optional<ControlKey> key;
        bool operator==(const SplitText&) const = default;
    };

    /// A terminal application target's answer.
    enum class AppTargetAnswer { delivered = 0, notApplicable = 1, failed = 2 };

    /// The program that shows a tty, as its routes are chosen: name and identifier lower-cased.
    struct OwnerApplication {
        pid_t pid = 0;
        QString name;
        QString bundle;
        [[nodiscard]] bool mentions(const QString& marker) const { return name.contains(marker) || bundle.contains(marker); }
        [[nodiscard]] bool isAppleTerminal() const
        {
            return name == QLatin1String("terminal") || bundle == QLatin1String("com.apple.terminal");
        }
    };

    /// The caller's choices for one delivery.
    struct InjectionOptions {
        /// When set, a tty whose foreground process group differs is refused as stale.
        std::optional<int> expectedForegroundPgrp;
        bool tryAppSpecificFirst = false;
        bool allowSupersetTargets = false;
        bool directInputDisabled = false;
        bool allowSupersetFocusedKeyFallback = false;
        bool allowFocusedKeyboard = false;
        bool allowActivation = false;
    };

    /// One input route of the delivery strategy.
    enum class InputBackend { supersetRawWrite, appSpecificTarget, backgroundOwnerControlKey, focusedKeyboard,
                              activatedTTYApplication };

    struct InputBackendRequest {
        QString ttyPath;
        QString text;
        TerminalInjectionResult directResult;
        bool allowSupersetFocusedKeyFallback = false;
    };

    /// What trying one route gave.
    struct InputBackendOutcome {
        enum class Kind { delivered, stop, unavailable, failed };
        Kind kind = Kind::unavailable;
        int bytes = 0;
        TerminalInjectionResult result;
    };

    struct SupersetRawWriteResult {
        enum class Kind { written, writeFailed, unavailable, noMatchingSession };
        Kind kind = Kind::unavailable;
        int bytes = 0;
        bool operator==(const SupersetRawWriteResult&) const = default;
    };

    struct SupersetLaunchResult {
        QString sessionId;
        QString tty;
        int pid = 0;
        bool operator==(const SupersetLaunchResult&) const = default;
    };

    /// Everything outside the process that the injector reaches, so that tests can replace it.
    struct Dependencies {
        std::shared_ptr<ProcessTable> processes;
        std::shared_ptr<CommandRunner> commands;
        std::shared_ptr<TtyDevice> ttys;
        std::shared_ptr<KeyboardEvents> keyboard;
        std::shared_ptr<Pasteboard> pasteboard;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<AccessibilityTrust> trust;
        std::shared_ptr<Clock> clock;
        /// The application's own environment (PATH, SUPERSET_HOME, TMUX_TMPDIR).
        QProcessEnvironment environment;
        /// Blocks the calling thread.
        std::function<void(std::chrono::milliseconds)> pause;
        /// Runs work on the main thread after a delay.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> onMainAfter;
        std::function<bool()> isMainThread;

        [[nodiscard]] static Dependencies system();
    };

    // ── The instance ──────────────────────────────────────────────────────────────────────

    /// The process-wide injector over the real system, made on first use.
    [[nodiscard]] static TerminalInputInjector& shared();

    explicit TerminalInputInjector(Dependencies dependencies);
    ~TerminalInputInjector();
    Q_DISABLE_COPY_MOVE(TerminalInputInjector)

    // ── Delivery strategy: the way in ─────────────────────────────────────────────────────

    [[nodiscard]] TerminalInjectionResult deliverInput(const QString& text, const QString& tty,
                                                       const InjectionOptions& options);
    /// A permission decision typed into an agent's terminal, with the options its agent needs.
    [[nodiscard]] TerminalInjectionResult injectTerminalInput(const QString& text, const QString& tty,
                                                              ConversationReader::AgentType agent,
                                                              std::optional<int> expectedProcessGroup);
    /// Whether the tty's owner is a known terminal or editor that no exact route addresses.
    [[nodiscard]] bool ttyOwnerIsTerminalHostApp(const QString& tty);

    // ── Visible screen ────────────────────────────────────────────────────────────────────

    /// The terminal's visible text; none on the main thread. A `maxAge` above 0 accepts and
    /// stores a cached answer of at most that many seconds.
    [[nodiscard]] std::optional<VisibleScreenSnapshot> captureVisibleScreen(const QString& tty, double maxAge);
    [[nodiscard]] bool isSupersetTTY(const QString& tty);
    [[nodiscard]] bool isAppleTerminalTTY(const QString& tty);
    void storeVisibleScreenSnapshot(const std::optional<QString>& text, const QString& tty, const QDateTime& capturedAt);

    // ── Text ──────────────────────────────────────────────────────────────────────────────

    [[nodiscard]] static SplitText splitTrailingControlKey(const QString& text);
    /// One chunk per character, a cursor-key sequence (ESC "[" A-D) being one chunk.
    [[nodiscard]] static QStringList supersetKeyChunks(const QString& text);

    // ── Direct tty input and the foreground-group guard ──────────────────────────────────

    [[nodiscard]] TerminalInjectionResult writeToTTY(const QString& tty, const QString& text);
    [[nodiscard]] TerminalInjectionResult writeToTTYWithRetry(const QString& tty, const QString& text);
    [[nodiscard]] bool foregroundProcessGroupMatches(int expected, const QString& tty);

    // ── Keyboard events and the Accessibility gate ────────────────────────────────────────

    [[nodiscard]] bool checkAccessibilityTrust(bool prompt);
    /// Pastes the literal part, then presses the trailing control key.
    [[nodiscard]] bool typeTextViaKeyboard(const QString& text, std::optional<pid_t> pid);
    [[nodiscard]] bool pasteTextViaKeyboard(const QString& literal, std::optional<pid_t> pid);
    [[nodiscard]] bool postControlKey(ControlKey key, std::optional<pid_t> pid);
    /// Types text as key events, without the clipboard; line ends and cursor keys as keys.
    [[nodiscard]] bool typeUnicodeKeystrokes(const QString& text, std::optional<pid_t> pid);
    [[nodiscard]] bool injectBackgroundControlKey(const QString& tty, const QString& text);
    [[nodiscard]] bool injectViaActivatedOwner(const QString& tty, const QString& text);
    [[nodiscard]] bool hasUnambiguousKeyboardTarget(const QString& tty, std::optional<pid_t> owner);
    [[nodiscard]] bool frontmostAppOwnsTTY(const QString& tty);
    [[nodiscard]] bool waitForFrontmostOwner(const QString& tty);

    // ── Process table and tty ownership ───────────────────────────────────────────────────

    [[nodiscard]] std::shared_ptr<const ProcessSnapshot> processTable();
    /// The process of the program that shows the tty; remembered for 30 s while it runs, an
    /// absent one too.
    [[nodiscard]] std::optional<pid_t> ownerAppPID(const QString& tty);
    [[nodiscard]] std::optional<OwnerApplication> ownerApplication(const QString& tty);
    [[nodiscard]] std::optional<pid_t> appAncestorPID(pid_t pid, const ProcessSnapshot& table);
    /// Processes whose controlling terminal is the tty, in pid order.
    [[nodiscard]] QList<pid_t> processesOnTTY(const QString& tty);
    /// Names (without "/dev/") of the ttys of every process the owner shows.
    [[nodiscard]] QSet<QString> ownedTTYsOfApp(pid_t owner, const ProcessSnapshot& table);
    /// The terminal of a process as a "/dev/" path; absent without one.
    [[nodiscard]] std::optional<QString> ttyOfProcess(pid_t pid);
    /// osascript with the script and its arguments; its output when it exits with status 0.
    [[nodiscard]] std::optional<QString> runAppleScript(const QString& script, const QStringList& arguments);

    // ── Terminal application targets ──────────────────────────────────────────────────────

    [[nodiscard]] AppTargetAnswer injectViaITerm(const QString& tty, const QString& text);
    [[nodiscard]] AppTargetAnswer injectViaTerminalApp(const QString& tty, const QString& text);
    [[nodiscard]] AppTargetAnswer injectViaWezTerm(const QString& tty, const QString& text);
    [[nodiscard]] AppTargetAnswer injectViaKitty(const QString& tty, const QString& text);
    [[nodiscard]] AppTargetAnswer injectViaGhostty(const QString& tty, const QString& text, pid_t owner);
    [[nodiscard]] AppTargetAnswer injectViaTmux(const QString& tty, const QString& text);
    /// A variable of the environment of the processes on the tty; remembered for 30 s.
    [[nodiscard]] std::optional<QString> terminalEnvironmentValue(const QString& tty, const QString& key);
    [[nodiscard]] std::optional<QString> findTerminalCLI(const QString& name, const QStringList& candidates);
    /// Working directory of the tty's shell; remembered for 30 s.
    [[nodiscard]] std::optional<QString> terminalCWD(const QString& tty);
    [[nodiscard]] std::optional<QString> ghosttyTerminalID(const QString& tty, pid_t owner);

    // ── Superset panes ────────────────────────────────────────────────────────────────────

    [[nodiscard]] std::optional<QString> supersetSessionIDForTTY(const QString& tty);
    [[nodiscard]] std::optional<QString> supersetTTYForSession(const QString& sessionId);
    [[nodiscard]] SupersetRawWriteResult supersetRawWrite(const QString& tty, const QString& text, bool allowFocusedKey,
                                                          bool perKeystroke);
    [[nodiscard]] bool isSupersetPaneFocused(const QString& paneId);
    [[nodiscard]] bool sendSupersetFocusedKey(ControlKey key, const QString& sessionId);
    [[nodiscard]] TerminalInjectionResult injectSupersetTargetedTuiInput(const QString& text, const QString& tty);
    [[nodiscard]] TerminalInjectionResult injectSupersetFocusedTuiInput(const QString& text, const QString& tty);
    [[nodiscard]] TerminalInjectionResult injectTargetedKeyboardInput(const QString& tty, const QString& text);
    [[nodiscard]] std::optional<SupersetLaunchResult> launchInSuperset(const QString& command, const QString& directory,
                                                                       const QMap<QString, QString>& environment,
                                                                       int columns, int rows);

private:
    // Delivery strategy
    [[nodiscard]] QList<InputBackend> targetedPreDirectBackends(const QString& tty, const QString& text,
                                                                bool allowSuperset);
    [[nodiscard]] static QList<InputBackend> fallbackBackends(bool allowActivation, bool includeSupersetRawWrite,
                                                              bool allowFocusedKeyboard);
    [[nodiscard]] InputBackendOutcome runInputBackend(InputBackend backend, const InputBackendRequest& request);
    [[nodiscard]] InputBackendOutcome runFocusedKeyboard(const InputBackendRequest& request);
    [[nodiscard]] AppTargetAnswer injectViaAppSpecificTarget(const QString& tty, const QString& text);

    // Screen capture by owner
    [[nodiscard]] std::optional<QString> captureByOwner(const QString& tty);
    [[nodiscard]] std::optional<QString> captureByScript(const QString& script, const QString& tty);
    [[nodiscard]] std::optional<QString> captureSupersetScreen(const QString& tty);
    [[nodiscard]] std::optional<QString> captureKittyScreen(const QString& tty);
    [[nodiscard]] std::optional<QString> captureWezTermScreen(const QString& tty);

    // Keyboard and terminal tools
    void requestAccessibilityOnce();
    [[nodiscard]] QStringList kittyRemoteArguments(const QString& tty, const QStringList& command);
    [[nodiscard]] QProcessEnvironment wezTermEnvironment(const QString& tty);
    [[nodiscard]] std::optional<pid_t> appAncestor(pid_t pid, const ProcessSnapshot& table,
                                                   std::optional<QSet<pid_t>>& windowOwners);
    [[nodiscard]] bool isWindowOwner(pid_t pid, std::optional<QSet<pid_t>>& windowOwners) const;
    [[nodiscard]] QSet<pid_t> windowOwnerPids() const;
    [[nodiscard]] std::optional<OwnerApplication> describeOwner(pid_t pid);
    [[nodiscard]] std::optional<pid_t> ownerInTable(const QString& tty, const ProcessSnapshot& table);
    [[nodiscard]] bool isRunning(pid_t pid) const;

    // Superset
    [[nodiscard]] std::function<std::optional<QString>(pid_t)> ttyLookup();
    [[nodiscard]] bool sendSupersetWrite(SupersetConnection& host, const QString& sessionId, const QString& text,
                                         const QString& tty);
    [[nodiscard]] SupersetRawWriteResult writeSupersetKeystrokes(SupersetConnection& host, const QString& sessionId,
                                                                 const QString& text, const QString& tty);
    [[nodiscard]] SupersetRawWriteResult writeSupersetLiteralAndKey(SupersetConnection& host, const QString& sessionId,
                                                                    const QString& text, const QString& tty,
                                                                    bool allowFocusedKey);

    Dependencies m_deps;
    std::unique_ptr<TmuxPanes> m_tmux;
    std::atomic<bool> m_didRequestAccessibilityTrust{false};
    TimedCache<QString> m_visibleScreenCache;
    TimedCache<std::optional<pid_t>> m_ttyOwnerCache;
    TimedCache<std::optional<QString>> m_terminalEnvCache;
    TimedCache<std::optional<QString>> m_terminalCWDCache;
};
