// The delivery strategy: the routes a text may take into a tty, tried in a fixed order, with
// the refusals that keep keystrokes out of every window but the session's own.
#include "terminal/TerminalInputInjector.h"

#include "terminal/DirectTtyInput.h"
#include "terminal/KeyboardInput.h"
#include "terminal/SupersetPanes.h"
#include "terminal/TerminalAppTargets.h"
#include "terminal/TerminalEnvironment.h"
#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TerminalScreenReader.h"
#include "terminal/TtyOwnership.h"

#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/KeyboardEvents.h"
#include "platform/Pasteboard.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "transcripts/ConversationReader.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <thread>

using namespace TerminalInjectorSupport;
using Answer = TerminalAppTargets::Answer;
using RawWrite = SupersetPanes::RawWriteResult;

namespace {

/// One input route of the delivery strategy.
enum class Backend { supersetRawWrite, appSpecificTarget, backgroundOwnerControlKey, focusedKeyboard,
                     activatedTTYApplication };

// What a route is given to work with. The same kind of request serves the routes before and after
// the direct write.
struct Request {
    QString ttyPath;
    QString text;
    // Before the direct write this says "not delivered"; afterwards it holds the failed write, so
    // that a route which stops the chain can pass its error number on.
    TerminalInjectionResult directResult;
    bool allowSupersetFocusedKeyFallback = false;
};

/// What trying one route gave.
struct Outcome {
    // `unavailable` means the route does not apply and the next may be tried. `stop` ends the
    // delivery with the result in this outcome. `failed` depends on the phase: before the direct
    // write the direct write still follows, after it the delivery ends.
    enum class Kind { delivered, stop, unavailable, failed };
    Kind kind = Kind::unavailable;
    int bytes = 0;
    // Read only for `stop`; the other kinds leave it at its default.
    TerminalInjectionResult result;
};

// Terminals with a control interface of their own, tried before direct input.
const QStringList exactTargets{QStringLiteral("ghostty"), QStringLiteral("iterm"), QStringLiteral("wezterm"),
                               QStringLiteral("kitty"), QStringLiteral("tmux")};

// Wording for the log only; no decision depends on it.
QString label(Backend backend)
{
    switch (backend) {
    case Backend::supersetRawWrite: return QStringLiteral("Superset raw write fallback");
    case Backend::appSpecificTarget: return QStringLiteral("targeted terminal-app injection");
    case Backend::backgroundOwnerControlKey: return QStringLiteral("background owner control-key injection");
    case Backend::focusedKeyboard: return QStringLiteral("focused keyboard injection");
    case Backend::activatedTTYApplication: return QStringLiteral("activated tty-app keyboard injection");
    }
    return {};
}

bool mentionsAny(const TtyOwnership::OwnerApplication& owner, const QStringList& markers)
{
    return std::any_of(markers.cbegin(), markers.cend(), [&](const QString& marker) { return owner.mentions(marker); });
}

Outcome delivered(int bytes)
{
    return {Outcome::Kind::delivered, bytes, {}};
}

Outcome unavailable()
{
    return {Outcome::Kind::unavailable, 0, {}};
}

// The order goes from the most exact target to the least: a pane or terminal application addressed
// by itself, then the window in front, then a window that first has to be brought forward. With
// only the Superset switch on, the list is the raw write and the application target; with only the
// two keyboard switches on, it is the application target, the focused keyboard and the activated
// application.
QList<Backend> fallbackBackends(bool allowActivation, bool includeSupersetRawWrite, bool allowFocusedKeyboard)
{
    QList<Backend> backends;
    if (includeSupersetRawWrite)
        backends.append(Backend::supersetRawWrite);
    backends.append(Backend::appSpecificTarget);
    if (allowFocusedKeyboard)
        backends.append(Backend::focusedKeyboard);
    if (allowActivation)
        backends.append(Backend::activatedTTYApplication);
    return backends;
}

}  // namespace

/// The parts, built in the order they lean on each other, and the strategy over them.
class TerminalInputInjector::Private {
public:
    explicit Private(Dependencies dependencies);

    [[nodiscard]] TerminalInjectionResult deliver(const QString& text, const QString& path,
                                                  const InjectionOptions& options);
    [[nodiscard]] QList<Backend> targetedPreDirectBackends(const QString& tty, const QString& text,
                                                           bool allowSuperset);
    [[nodiscard]] Outcome runInputBackend(Backend backend, const Request& request);
    [[nodiscard]] Outcome runSupersetRawWrite(const Request& request);
    [[nodiscard]] Outcome runFocusedKeyboard(const Request& request);

    // C++ initialises members in the order of declaration, whatever the initialiser list says. The
    // parts below are built from `deps` and from parts above them, so moving a member up can hand
    // it something not yet constructed.
    const Dependencies deps;
    TtyOwnership ownership;
    TerminalEnvironment terminals;
    DirectTtyInput direct;
    KeyboardInput keyboard;
    TerminalAppTargets apps;
    SupersetPanes superset;
    TerminalScreenReader screen;
};

// The service pointers are dereferenced here without a check, so the caller must have set each of
// them. `deps` keeps its own copies of them for as long as the parts exist.
TerminalInputInjector::Private::Private(Dependencies dependencies)
    : deps(std::move(dependencies)),
      ownership(*deps.processes, *deps.workspace, *deps.clock),
      terminals(ownership, *deps.processes, *deps.clock, deps.environment),
      direct(*deps.ttys, *deps.processes, deps.pause),
      keyboard(*deps.keyboard, *deps.pasteboard, *deps.trust, *deps.workspace, ownership, deps.pause,
               deps.onMainAfter),
      apps(*deps.commands, ownership, terminals, keyboard, deps.environment, deps.pause),
      superset(deps.environment, *deps.ttys, *deps.commands, ownership, terminals, keyboard, deps.pause),
      screen(*deps.ttys, *deps.clock, ownership, apps, superset, deps.isMainThread)
{
}

// Wires up the real services of the machine. The workspace is the exception: the caller supplies
// it, so it can be shared with other users of the same object.
TerminalInputInjector::Dependencies TerminalInputInjector::Dependencies::system(std::shared_ptr<Workspace> workspace)
{
    Dependencies deps;
    deps.processes = ProcessTable::system();
    deps.commands = CommandRunner::system();
    deps.ttys = TtyDevice::system();
    deps.keyboard = KeyboardEvents::system();
    deps.pasteboard = Pasteboard::system();
    deps.workspace = std::move(workspace);
    deps.trust = AccessibilityTrust::system();
    deps.clock = Clock::system();
    deps.environment = QProcessEnvironment::systemEnvironment();
    // Blocks the calling thread for the whole duration, so waits during a delivery hold up whoever
    // asked for it.
    deps.pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    deps.onMainAfter = [](std::chrono::milliseconds delay, std::function<void()> work) {
        // A single-shot timer needs a thread with a running event loop, so it is started from the
        // main queue and not from the calling thread. The delay counts from the moment the posted
        // job runs there.
        MainQueue::post([delay, work = std::move(work)] {
            QTimer::singleShot(delay, QCoreApplication::instance(), work);
        });
    };
    deps.isMainThread = [] { return MainQueue::isCurrent(); };
    return deps;
}

TerminalInputInjector::TerminalInputInjector(Dependencies dependencies)
    : d(std::make_unique<Private>(std::move(dependencies)))
{
}

// Defined here because `Private` is complete only in this file, and the unique pointer must see
// the whole type to destroy it.
TerminalInputInjector::~TerminalInputInjector() = default;

// This and the accessors below return references to parts owned by the injector, so they must not
// outlive it.
TtyOwnership& TerminalInputInjector::ownership()
{
    return d->ownership;
}

TerminalEnvironment& TerminalInputInjector::terminals()
{
    return d->terminals;
}

TerminalScreenReader& TerminalInputInjector::screen()
{
    return d->screen;
}

DirectTtyInput& TerminalInputInjector::direct()
{
    return d->direct;
}

KeyboardInput& TerminalInputInjector::keyboard()
{
    return d->keyboard;
}

TerminalAppTargets& TerminalInputInjector::apps()
{
    return d->apps;
}

SupersetPanes& TerminalInputInjector::superset()
{
    return d->superset;
}

// ---- The way in -----------------------------------------------------------------------------

TerminalInjectionResult TerminalInputInjector::deliverInput(const QString& text, const QString& tty,
                                                            const InjectionOptions& options)
{
    // The path is normalised once here; the strategy uses it as given in its checks, its routes
    // and its logs.
    return d->deliver(text, normalizedTTY(tty), options);
}

// Chooses the options by agent. Codex may use Superset targets but neither the focused keyboard
// nor activation; for other agents it is the other way round.
TerminalInjectionResult TerminalInputInjector::injectTerminalInput(const QString& text, const QString& tty,
                                                                   ConversationReader::AgentType agent,
                                                                   std::optional<int> expectedProcessGroup)
{
    const bool codex = agent == ConversationReader::AgentType::codex;
    InjectionOptions options;
    options.allowSupersetTargets = codex;
    // Returns before the process group and the fallback switches are set, so the defaults of the
    // options apply to them on this path.
    if (codex && d->ownership.isSupersetTTY(tty))
        return deliverInput(text, tty, options);
    options.expectedForegroundPgrp = expectedProcessGroup;
    options.allowSupersetFocusedKeyFallback = !codex;
    options.allowFocusedKeyboard = !codex;
    options.allowActivation = !codex;
    return deliverInput(text, tty, options);
}

// ---- The strategy ---------------------------------------------------------------------------

TerminalInjectionResult TerminalInputInjector::Private::deliver(const QString& text, const QString& path,
                                                                const InjectionOptions& options)
{
    // Comes before every route, since the later steps act on whatever device the path names.
    if (!deps.ttys->isUserTerminal(path)) {
        log(QStringLiteral("Refusing tty injection: not a terminal device of this user tty=%1").arg(path));
        return TerminalInjectionResult::notDelivered();
    }
    // The text was meant for a certain process. If another group now holds the foreground, the
    // text would reach a different program, for example the shell after the agent has quit.
    // Without an expected group the check is skipped.
    if (options.expectedForegroundPgrp
        && !direct.foregroundProcessGroupMatches(*options.expectedForegroundPgrp, path)) {
        log(QStringLiteral("Refusing stale tty injection tty=%1 expectedPgrp=%2").arg(path).arg(*options.expectedForegroundPgrp));
        return TerminalInjectionResult::notDelivered();
    }
    if (options.tryAppSpecificFirst) {
        // Only a delivery ends the chain here. A failure is logged and a target that does not
        // apply is passed over, and both go on to the routes below.
        const Answer answer = apps.inject(path, text);
        if (answer == Answer::delivered) {
            log(QStringLiteral("%1 visible app-specific injection OK").arg(path));
            return {true, utf8Length(text), std::nullopt};
        }
        if (answer == Answer::failed)
            log(QStringLiteral("%1 visible app-specific injection failed; falling back to direct tty").arg(path));
    }

    const QList<Backend> targeted = targetedPreDirectBackends(path, text, options.allowSupersetTargets);
    // Nothing has been written directly yet, so the request carries an undelivered result with no
    // write behind it.
    const Request before{path, text, TerminalInjectionResult::notDelivered(), options.allowSupersetFocusedKeyFallback};
    for (const Backend backend : targeted) {
        const Outcome outcome = runInputBackend(backend, before);
        switch (outcome.kind) {
        case Outcome::Kind::delivered:
            log(QStringLiteral("%1 %2 OK before direct tty").arg(path, label(backend)));
            return {true, outcome.bytes, std::nullopt};
        case Outcome::Kind::stop: return outcome.result;
        case Outcome::Kind::failed:
            log(QStringLiteral("%1 targeted pre-direct injection failed; trying direct tty").arg(path));
            // This leaves the switch and not the loop. As at most one route is chosen before the
            // direct write, the direct write comes next.
            break;
        case Outcome::Kind::unavailable: break;
        }
    }

    // Stands after the targeted routes on purpose: they may still deliver when direct input is
    // disabled. The fallbacks further down are given up along with the direct write.
    if (options.directInputDisabled) {
        log(QStringLiteral("%1 direct tty input disabled for this request").arg(path));
        return TerminalInjectionResult::notDelivered();
    }
    const TerminalInjectionResult written = direct.writeWithRetry(path, text);
    if (written.success) {
        log(QStringLiteral("%1 direct tty input injection OK").arg(path));
        return written;
    }

    // Part of the text already reached the terminal: no other route may type it again.
    if (written.bytesInjected == 0) {
        // Carries the failed write along, so its error number is not lost if a route stops the
        // chain.
        const Request after{path, text, written, options.allowSupersetFocusedKeyFallback};
        for (const Backend backend :
             fallbackBackends(options.allowActivation, options.allowSupersetTargets, options.allowFocusedKeyboard)) {
            const Outcome outcome = runInputBackend(backend, after);
            if (outcome.kind == Outcome::Kind::delivered) {
                log(QStringLiteral("%1 %2 OK").arg(path, label(backend)));
                // A success that still holds the error number of the direct write, which tells the
                // caller that a fallback did the work.
                return {true, outcome.bytes, written.errnoCode};
            }
            if (outcome.kind == Outcome::Kind::stop)
                return outcome.result;
            // The right application was found but did not take the text. Keyboard routes may
            // remain in the list, but they would type without knowing what the target did with it,
            // so the direct write's result is returned instead.
            if (outcome.kind == Outcome::Kind::failed) {
                log(QStringLiteral("%1 targeted terminal-app injection failed; refusing blind keyboard fallback").arg(path));
                return written;
            }
        }
    }
    // Decides only whether to log; the result is the failed write either way.
    const auto owner = ownership.ownerApplication(path);
    if (!owner || !owner->isTerminalHost())
        log(QStringLiteral("%1 direct tty input injection failed; focused fallback unavailable").arg(path));
    return written;
}

// Picks at most one route to try ahead of the direct write, going by the application that owns the
// tty. With no known owner the list is empty and the direct write comes first.
QList<Backend> TerminalInputInjector::Private::targetedPreDirectBackends(const QString& tty, const QString& text,
                                                                         bool allowSuperset)
{
    const auto owner = ownership.ownerApplication(tty);
    if (!owner)
        return {};
    // Tested ahead of the other owners, so an allowed Superset pane gets the raw write even if its
    // owner would match a later test as well.
    if (allowSuperset && owner->mentions(QStringLiteral("superset")))
        return {Backend::supersetRawWrite};
    if (owner->isAppleTerminal()) {
        // Only a control key standing alone takes the background route. Text followed by a control
        // key leaves a literal part, so the list stays empty and the direct write gets the whole
        // input.
        const TerminalKeys::SplitText split = TerminalKeys::splitTrailingControlKey(text);
        // Any other input for Terminal goes to direct input first.
        return split.key && split.literal.isEmpty() ? QList<Backend>{Backend::backgroundOwnerControlKey}
                                                    : QList<Backend>{};
    }
    if (mentionsAny(*owner, exactTargets))
        return {Backend::appSpecificTarget};
    return {};
}

// Turns the different answers of the parts into one `Outcome`, so that both loops of the strategy
// can treat the routes alike.
Outcome TerminalInputInjector::Private::runInputBackend(Backend backend, const Request& request)
{
    // These routes answer only yes or no, so a success is counted as the whole text in UTF-8
    // bytes. "né" counts as 3 bytes, although it has two characters.
    const int bytes = utf8Length(request.text);
    switch (backend) {
    case Backend::supersetRawWrite: return runSupersetRawWrite(request);
    case Backend::appSpecificTarget:
        switch (apps.inject(request.ttyPath, request.text)) {
        case Answer::delivered: return delivered(bytes);
        // Kept apart from a failure, because after the direct write a failure ends the chain while
        // this lets the next route try.
        case Answer::notApplicable: return unavailable();
        case Answer::failed: return {Outcome::Kind::failed, 0, {}};
        }
        return unavailable();
    case Backend::backgroundOwnerControlKey:
        // A refusal counts as unavailable and not as failed, so it does not bar the routes that
        // come after.
        return keyboard.injectBackgroundControlKey(request.ttyPath, request.text) ? delivered(bytes) : unavailable();
    case Backend::focusedKeyboard: return runFocusedKeyboard(request);
    case Backend::activatedTTYApplication:
        return keyboard.injectViaActivatedOwner(request.ttyPath, request.text) ? delivered(bytes) : unavailable();
    }
    return unavailable();
}

// A session that cannot be found leaves the way open for other routes. A write that was begun and
// failed does not, because the pane may already hold part of the text.
Outcome TerminalInputInjector::Private::runSupersetRawWrite(const Request& request)
{
    const RawWrite write =
        superset.rawWrite(request.ttyPath, request.text, request.allowSupersetFocusedKeyFallback, false);
    switch (write.kind) {
    case RawWrite::Kind::written: return delivered(write.bytes);
    case RawWrite::Kind::writeFailed:
        log(QStringLiteral("%1 Superset raw write fallback failed; refusing app-wide keyboard fallback").arg(request.ttyPath));
        // Reports the bytes this write got through, but the error number of the direct attempt,
        // since the raw write's own result is not asked for one.
        return {Outcome::Kind::stop, 0, {false, write.bytes, request.directResult.errnoCode}};
    case RawWrite::Kind::unavailable:
    case RawWrite::Kind::noMatchingSession: return unavailable();
    }
    return unavailable();
}

// Real keystrokes go to whatever has the focus, not to a named tty, so each condition is checked
// before the first key is sent. A refusal is reported as unavailable, which still lets the
// activating route try.
Outcome TerminalInputInjector::Private::runFocusedKeyboard(const Request& request)
{
    // With nothing to type there is nothing to misdirect, so the checks are skipped and zero bytes
    // count as delivered.
    if (request.text.isEmpty())
        return delivered(0);
    if (!keyboard.frontmostAppOwnsTTY(request.ttyPath)) {
        log(QStringLiteral("focused fallback refused: frontmost app does not own tty=%1").arg(request.ttyPath));
        return unavailable();
    }
    // The right application in front is not enough, as one application can hold several terminals;
    // it must also be clear which of them would receive the keys.
    if (!keyboard.hasUnambiguousKeyboardTarget(request.ttyPath, std::nullopt))
        return unavailable();
    // The system lets a program send keystrokes to others only with the accessibility permission.
    // It is checked last, so the question comes up only when the keys could otherwise be typed.
    if (!keyboard.checkAccessibilityTrust(true)) {
        log(QStringLiteral("focused fallback refused: accessibility permission missing"));
        return unavailable();
    }
    // The owner's process id goes along with the text, looked up at this point and not taken from
    // an earlier check.
    return keyboard.typeText(request.text, ownership.ownerAppPID(request.ttyPath)) ? delivered(utf8Length(request.text))
                                                                                  : unavailable();
}
