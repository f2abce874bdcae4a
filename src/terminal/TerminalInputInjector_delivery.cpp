// The delivery strategy: the routes a text may take into a tty, tried in a fixed order, with
// the refusals that keep keystrokes out of every window but the session's own.
#include "terminal/TerminalInputInjector.h"

#include "terminal/TerminalInjectorSupport.h"

#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "transcripts/ConversationReader.h"

using namespace TerminalInjectorSupport;
using Backend = TerminalInputInjector::InputBackend;
using Outcome = TerminalInputInjector::InputBackendOutcome;
using Answer = TerminalInputInjector::AppTargetAnswer;

namespace {

// Terminals and editors that host agents' terminals but cannot be addressed exactly.
const QStringList hostMarkers{
    QStringLiteral("superset"), QStringLiteral("ghostty"),   QStringLiteral("warp"),
    QStringLiteral("cursor"),   QStringLiteral("windsurf"),  QStringLiteral("vscode"),
    QStringLiteral("visual studio code"), QStringLiteral("code"), QStringLiteral("zed"),
    QStringLiteral("wezterm"),  QStringLiteral("kitty"),     QStringLiteral("alacritty"),
    QStringLiteral("jetbrains"), QStringLiteral("intellij"), QStringLiteral("webstorm"),
    QStringLiteral("pycharm"),  QStringLiteral("android studio")};

// Terminals with a control interface of their own, tried before direct input.
const QStringList exactTargets{QStringLiteral("ghostty"), QStringLiteral("iterm"), QStringLiteral("wezterm"),
                               QStringLiteral("kitty"), QStringLiteral("tmux")};

// Wording for the log lines of deliverInput; no decision depends on it.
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

bool mentionsAny(const TerminalInputInjector::OwnerApplication& owner, const QStringList& markers)
{
    return std::any_of(markers.cbegin(), markers.cend(), [&](const QString& marker) { return owner.mentions(marker); });
}

Outcome delivered(int bytes)
{
    return {Outcome::Kind::delivered, bytes, {}};
}

// Tells deliverInput that this route did not settle the matter and the next may be tried. That
// differs from failed, which ends the fallback loop, and from stop, which ends the delivery in
// either loop.
Outcome unavailable()
{
    return {Outcome::Kind::unavailable, 0, {}};
}

// The error number stays unset because no write to the tty has been attempted at this point.
TerminalInjectionResult notDelivered()
{
    return {false, 0, std::nullopt};
}

}  // namespace

TerminalInjectionResult TerminalInputInjector::deliverInput(const QString& text, const QString& tty,
                                                            const InjectionOptions& options)
{
    // Normalized once, and the routes below are given this form, so their ownership checks and
    // logs all speak of the same device name.
    const QString path = normalizedTTY(tty);
    // Comes before every route, since the text must not be written to a path that is not a
    // terminal of this user.
    if (!m_deps.ttys->isUserTerminal(path)) {
        log(QStringLiteral("Refusing tty injection: not a terminal device of this user tty=%1").arg(path));
        return notDelivered();
    }
    // A tty name can outlive the program it was noted for. If the caller expected group 812 and
    // another group is now in the foreground, nothing is typed. Without an expected group the
    // check is skipped.
    if (options.expectedForegroundPgrp && !foregroundProcessGroupMatches(*options.expectedForegroundPgrp, path)) {
        log(QStringLiteral("Refusing stale tty injection tty=%1 expectedPgrp=%2").arg(path).arg(*options.expectedForegroundPgrp));
        return notDelivered();
    }
    if (options.tryAppSpecificFirst) {
        // A failure here is not final: control goes on to the targeted routes and direct input. An
        // answer of not applicable does the same without a log line.
        const Answer answer = injectViaAppSpecificTarget(path, text);
        if (answer == Answer::delivered) {
            log(QStringLiteral("%1 visible app-specific injection OK").arg(path));
            return {true, utf8Length(text), std::nullopt};
        }
        if (answer == Answer::failed)
            log(QStringLiteral("%1 visible app-specific injection failed; falling back to direct tty").arg(path));
    }

    const QList<Backend> targeted = targetedPreDirectBackends(path, text, options.allowSupersetTargets);
    // Direct input has not run yet, so an empty result stands in its place, and a route that stops
    // the delivery here reports no error number.
    const InputBackendRequest before{path, text, notDelivered(), options.allowSupersetFocusedKeyFallback};
    for (const Backend backend : targeted) {
        const Outcome outcome = runInputBackend(backend, before);
        // Here both failed and unavailable lead on to direct input, which writes to this tty alone
        // and cannot reach another window. The breaks leave only the switch.
        switch (outcome.kind) {
        case Outcome::Kind::delivered:
            log(QStringLiteral("%1 %2 OK before direct tty").arg(path, label(backend)));
            return {true, outcome.bytes, std::nullopt};
        case Outcome::Kind::stop: return outcome.result;
        case Outcome::Kind::failed:
            log(QStringLiteral("%1 targeted pre-direct injection failed; trying direct tty").arg(path));
            break;
        case Outcome::Kind::unavailable: break;
        }
    }

    // Returning here also cuts off the fallback routes below, so such a request can be delivered
    // only by the app-specific attempt or a targeted route.
    if (options.directInputDisabled) {
        log(QStringLiteral("%1 direct tty input disabled for this request").arg(path));
        return notDelivered();
    }
    const TerminalInjectionResult direct = writeToTTYWithRetry(path, text);
    if (direct.success) {
        log(QStringLiteral("%1 direct tty input injection OK").arg(path));
        return direct;
    }

    // Part of the text already reached the terminal: no other route may type it again.
    if (direct.bytesInjected == 0) {
        // Carries the outcome of the direct write along, so that a route that stops the delivery
        // can still report its error number.
        const InputBackendRequest after{path, text, direct, options.allowSupersetFocusedKeyFallback};
        for (const Backend backend :
             fallbackBackends(options.allowActivation, options.allowSupersetTargets, options.allowFocusedKeyboard)) {
            const Outcome outcome = runInputBackend(backend, after);
            // The caller gets success together with the error number of the direct write, which
            // shows that a fallback did the work.
            if (outcome.kind == Outcome::Kind::delivered) {
                log(QStringLiteral("%1 %2 OK").arg(path, label(backend)));
                return {true, outcome.bytes, direct.errnoCode};
            }
            if (outcome.kind == Outcome::Kind::stop)
                return outcome.result;
            // Stricter than the loop before direct input: the owner was recognized but could not
            // be addressed, so the keyboard routes that come later in the list are not tried. An
            // unavailable route just lets the loop go on.
            if (outcome.kind == Outcome::Kind::failed) {
                log(QStringLiteral("%1 targeted terminal-app injection failed; refusing blind keyboard fallback").arg(path));
                return direct;
            }
        }
    }
    // Affects the log only. The direct result is returned either way, including a partial one: if
    // 3 of 10 bytes arrived, the caller sees a failure with 3 bytes injected.
    if (!ttyOwnerIsTerminalHostApp(path))
        log(QStringLiteral("%1 direct tty input injection failed; focused fallback unavailable").arg(path));
    return direct;
}

TerminalInjectionResult TerminalInputInjector::injectTerminalInput(const QString& text, const QString& tty,
                                                                   ConversationReader::AgentType agent,
                                                                   std::optional<int> expectedProcessGroup)
{
    const bool codex = agent == ConversationReader::AgentType::codex;
    // The switches start as false, so a route is open only where it is enabled below.
    InjectionOptions options;
    options.allowSupersetTargets = codex;
    // Returns before the expected process group is set, so deliverInput makes no foreground check
    // on this path, and the keyboard routes stay closed.
    if (codex && isSupersetTTY(tty))
        return deliverInput(text, tty, options);
    options.expectedForegroundPgrp = expectedProcessGroup;
    // For a codex agent the fallback list is the Superset raw write and then the app-specific
    // target. For any other agent it is the app-specific target, the focused keyboard and then the
    // activated application.
    options.allowSupersetFocusedKeyFallback = !codex;
    options.allowFocusedKeyboard = !codex;
    options.allowActivation = !codex;
    return deliverInput(text, tty, options);
}

bool TerminalInputInjector::ttyOwnerIsTerminalHostApp(const QString& tty)
{
    // An owner that cannot be determined counts as no host.
    const auto owner = ownerApplication(tty);
    return owner && mentionsAny(*owner, hostMarkers);
}

QList<Backend> TerminalInputInjector::targetedPreDirectBackends(const QString& tty, const QString& text,
                                                                bool allowSuperset)
{
    // Gives at most one route. With no known owner there is nothing to aim at, and delivery goes
    // straight to direct input.
    const auto owner = ownerApplication(tty);
    if (!owner)
        return {};
    if (allowSuperset && owner->mentions(QStringLiteral("superset")))
        return {Backend::supersetRawWrite};
    // Only a lone control key takes the background route, for example an escape by itself. The
    // word yes followed by return has a literal part, so the list is empty and direct input comes
    // first.
    if (owner->isAppleTerminal()) {
        const SplitText split = splitTrailingControlKey(text);
        // Any other input for Terminal goes to direct input first.
        return split.key && split.literal.isEmpty() ? QList<Backend>{Backend::backgroundOwnerControlKey}
                                                    : QList<Backend>{};
    }
    if (mentionsAny(*owner, exactTargets))
        return {Backend::appSpecificTarget};
    return {};
}

// The order is the order of trying: routes that name the session come before those that type into
// the frontmost window, and activating another application is the last resort.
QList<Backend> TerminalInputInjector::fallbackBackends(bool allowActivation, bool includeSupersetRawWrite,
                                                       bool allowFocusedKeyboard)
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

// Translates each route's own kind of answer into the one vocabulary that both loops of
// deliverInput understand.
Outcome TerminalInputInjector::runInputBackend(Backend backend, const InputBackendRequest& request)
{
    const int bytes = utf8Length(request.text);
    switch (backend) {
    case Backend::supersetRawWrite: {
        const SupersetRawWriteResult write =
            supersetRawWrite(request.ttyPath, request.text, request.allowSupersetFocusedKeyFallback, false);
        switch (write.kind) {
        case SupersetRawWriteResult::Kind::written: return delivered(write.bytes);
        // A session was found but the write broke off, and part of the text may have arrived.
        // Stopping keeps later routes from typing it again, and the count of bytes written is
        // passed on to the caller.
        case SupersetRawWriteResult::Kind::writeFailed:
            log(QStringLiteral("%1 Superset raw write fallback failed; refusing app-wide keyboard fallback").arg(request.ttyPath));
            return {Outcome::Kind::stop, 0, {false, write.bytes, request.directResult.errnoCode}};
        // Neither case wrote anything through Superset, so other routes may still be tried.
        case SupersetRawWriteResult::Kind::unavailable:
        case SupersetRawWriteResult::Kind::noMatchingSession: return unavailable();
        }
        return unavailable();
    }
    case Backend::appSpecificTarget:
        switch (injectViaAppSpecificTarget(request.ttyPath, request.text)) {
        case Answer::delivered: return delivered(bytes);
        case Answer::notApplicable: return unavailable();
        case Answer::failed: return {Outcome::Kind::failed, 0, {}};
        }
        return unavailable();
    // A refusal counts as unavailable and not as failed, so direct input still gets its turn.
    case Backend::backgroundOwnerControlKey:
        return injectBackgroundControlKey(request.ttyPath, request.text) ? delivered(bytes) : unavailable();
    case Backend::focusedKeyboard: return runFocusedKeyboard(request);
    case Backend::activatedTTYApplication:
        return injectViaActivatedOwner(request.ttyPath, request.text) ? delivered(bytes) : unavailable();
    }
    return unavailable();
}

Outcome TerminalInputInjector::runFocusedKeyboard(const InputBackendRequest& request)
{
    // Nothing has to be typed, so this succeeds without asking about focus or permission.
    if (request.text.isEmpty())
        return delivered(0);
    // Keystrokes go to whatever is in front, so each check must pass before any key is sent: the
    // frontmost application owns the tty, the tty is its only possible target, and the
    // accessibility permission is granted. A refusal is unavailable, which lets the activation
    // route follow if it is allowed.
    if (!frontmostAppOwnsTTY(request.ttyPath)) {
        log(QStringLiteral("focused fallback refused: frontmost app does not own tty=%1").arg(request.ttyPath));
        return unavailable();
    }
    if (!hasUnambiguousKeyboardTarget(request.ttyPath, std::nullopt))
        return unavailable();
    if (!checkAccessibilityTrust(true)) {
        log(QStringLiteral("focused fallback refused: accessibility permission missing"));
        return unavailable();
    }
    return typeTextViaKeyboard(request.text, ownerAppPID(request.ttyPath)) ? delivered(utf8Length(request.text))
                                                                          : unavailable();
}

Answer TerminalInputInjector::injectViaAppSpecificTarget(const QString& tty, const QString& text)
{
    // Keeps empty text away from the terminal scripts and tools, some of which would select a tab
    // or focus a window first.
    if (text.isEmpty())
        return Answer::notApplicable;
    const auto owner = ownerApplication(tty);
    if (!owner)
        return Answer::notApplicable;
    // The first match wins, so the order of these tests decides for an owner that mentions more
    // than one name.
    if (owner->mentions(QStringLiteral("iterm")))
        return injectViaITerm(tty, text);
    if (owner->isAppleTerminal())
        return injectViaTerminalApp(tty, text);
    if (owner->mentions(QStringLiteral("wezterm")))
        return injectViaWezTerm(tty, text);
    if (owner->mentions(QStringLiteral("kitty")))
        return injectViaKitty(tty, text);
    // The owner's pid goes along because the Ghostty route finds the terminal's id by its place
    // among that process's children.
    if (owner->mentions(QStringLiteral("ghostty")))
        return injectViaGhostty(tty, text, owner->pid);
    if (owner->mentions(QStringLiteral("tmux")))
        return injectViaTmux(tty, text);
    // The difference matters to the fallback loop. An owner that mentions warp has no route here
    // and answers failed, so deliverInput returns the direct result without trying the keyboard.
    // An owner that matches no marker answers not applicable, and the keyboard routes that are
    // allowed still follow.
    return mentionsAny(*owner, hostMarkers) ? Answer::failed : Answer::notApplicable;
}
