// Each exact target answers delivered or failed.
#include "terminal/TerminalAppTargets.h"

#include "terminal/KeyboardInput.h"
#include "terminal/TerminalEnvironment.h"
#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TerminalScripts.h"

#include "platform/CommandRunner.h"
#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"

#include <algorithm>

using namespace TerminalInjectorSupport;
using namespace std::chrono_literals;
using Answer = TerminalAppTargets::Answer;
using TerminalKeys::ControlKey;

namespace {

const QStringList wezTermCandidates{
    QStringLiteral("/Applications/WezTerm.app/Contents/MacOS/wezterm"),
    QStringLiteral("/Applications/WezTerm.app/Contents/MacOS/wezterm-gui"), QStringLiteral("/opt/homebrew/bin/wezterm"),
    QStringLiteral("/usr/local/bin/wezterm"), QStringLiteral("/usr/bin/wezterm")};
// Both kitten and kitty accept the "@" remote commands used below, so either can serve, and the
// log label names the two.
const QStringList kittyCandidates{
    QStringLiteral("/Applications/kitty.app/Contents/MacOS/kitten"), QStringLiteral("/opt/homebrew/bin/kitten"),
    QStringLiteral("/usr/local/bin/kitten"), QStringLiteral("/usr/bin/kitten"),
    QStringLiteral("/Applications/kitty.app/Contents/MacOS/kitty"), QStringLiteral("/opt/homebrew/bin/kitty"),
    QStringLiteral("/usr/local/bin/kitty"), QStringLiteral("/usr/bin/kitty")};

// A terminal with a command-line remote control that addresses its panes by an id it puts in the
// environment of the shells it starts.
struct RemoteTerminal {
    const char* name;
    QString variable;
    QString tool;
    // A reference, so the list has to outlive the entry. The lists above are file-level constants
    // defined before the terminals that refer to them, and that order also has them initialized
    // first.
    const QStringList& candidates;
    const char* toolLabel;
};

const RemoteTerminal wezTerm{"WezTerm", QStringLiteral("WEZTERM_PANE"), QStringLiteral("wezterm"), wezTermCandidates, "wezterm"};
const RemoteTerminal kitty{"Kitty", QStringLiteral("KITTY_WINDOW_ID"), QStringLiteral("kitten"), kittyCandidates,
                           "kitten/kitty"};

// What a remote command needs: the pane or window id, and the command-line tool to run it with.
struct RemoteControl {
    QString target;
    QString tool;
};

// Injection logs why a target is missing, since text was to be delivered. Screen reads pass quiet
// and just come back without a screen.
enum class Missing { log, quiet };

// Finds the pane id in the environment belonging to the tty, then the tool. Both are required, and
// the id comes first so that no tool is searched for when there is no pane to address.
std::optional<RemoteControl> remoteControl(TerminalEnvironment& terminals, const QString& tty,
                                           const RemoteTerminal& terminal, Missing missing)
{
    const auto target = terminals.value(tty, terminal.variable);
    // An empty id is treated like a missing one, because the command would otherwise run with no
    // pane named.
    if (!target || target->isEmpty()) {
        if (missing == Missing::log)
            log(QStringLiteral("%1 exact target unavailable: %2 not found tty=%3")
                    .arg(QLatin1String(terminal.name), terminal.variable, tty));
        return std::nullopt;
    }
    const auto tool = terminals.findCLI(terminal.tool, terminal.candidates);
    if (!tool) {
        if (missing == Missing::log)
            log(QStringLiteral("%1 exact target unavailable: %2 CLI not found tty=%3")
                    .arg(QLatin1String(terminal.name), QLatin1String(terminal.toolLabel), tty));
        return std::nullopt;
    }
    return RemoteControl{*target, *tool};
}

// Output counts only when the command succeeded, so text printed by a failing tool is not taken
// for a screen.
std::optional<QString> outputOf(const ProcessResult& result)
{
    if (!result.succeeded())
        return std::nullopt;
    return TextUtil::decodeStrict(result.standardOutput);
}

// The key arguments of the Ghostty scripts. Both stay empty when the text has no trailing control
// key.
struct GhosttyKey {
    QString name;
    QString action;
};

GhosttyKey ghosttyKey(std::optional<ControlKey> key)
{
    if (!key)
        return {};
    switch (*key) {
    case ControlKey::returnKey:
    case ControlKey::newline: return {QStringLiteral("enter"), {}};
    case ControlKey::escape: return {QStringLiteral("escape"), {}};
    // The backslash is doubled so that Ghostty gets the four characters \x15 and turns them into
    // the byte itself. Enter and escape carry a name alone.
    case ControlKey::controlU: return {QStringLiteral("control-u"), QStringLiteral("text:\\x15")};
    case ControlKey::controlA: return {QStringLiteral("control-a"), QStringLiteral("text:\\x01")};
    case ControlKey::controlK: return {QStringLiteral("control-k"), QStringLiteral("text:\\x0b")};
    }
    return {};
}

// Used for log lines, where "nil" for no output at all stays distinct from a script that answered
// with blank text.
QString trimmedOr(const std::optional<QString>& output, const QString& absent)
{
    return output ? output->trimmed() : absent;
}

// The scripts report their result as text, so having output is not enough. "OK" with a line end
// passes, while "MATCHES 2" or absent output does not.
bool isOK(const std::optional<QString>& output)
{
    return output && output->trimmed() == QLatin1String("OK");
}

// An exit code means nothing for a process that never started, so -1 is logged instead.
QString statusOf(const ProcessResult& result)
{
    return QString::number(result.started ? result.exitCode : -1);
}

QString errorOf(const ProcessResult& result)
{
    // Decoded leniently because the text is only logged, and a damaged message still tells more
    // than none.
    return result.started ? TextUtil::decodeLenient(result.standardError).trimmed() : QStringLiteral("nil");
}

// Delivered when the tool succeeded; otherwise the failure is logged with its status and error.
Answer deliveredBy(const ProcessResult& result, const QString& failure)
{
    if (result.succeeded())
        return Answer::delivered;
    // The arg() call binds to the literal before the two strings are joined, so a "%1" that
    // happens to be inside the failure text is left alone.
    log(failure + QStringLiteral(" status=%1 err=%2").arg(statusOf(result), errorOf(result)));
    return Answer::failed;
}

// A screen of nothing but blank lines says nothing; any other is kept exactly as read.
std::optional<QString> unlessBlank(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list.
// m_tmux reads m_environment, so m_environment has to be declared before it. The services are held
// by reference and must outlive this object.
TerminalAppTargets::TerminalAppTargets(CommandRunner& commands, TtyOwnership& ownership, TerminalEnvironment& terminals,
                                       KeyboardInput& keyboard, QProcessEnvironment environment, Pause pause)
    : m_environment(std::move(environment)),
      m_tmux(commands, TmuxPanes::socketDirectory(m_environment)),
      m_commands(commands),
      m_ownership(ownership),
      m_terminals(terminals),
      m_keyboard(keyboard),
      m_pause(std::move(pause))
{
}

// ---- The owner's route ----------------------------------------------------------------------

Answer TerminalAppTargets::inject(const QString& tty, const QString& text)
{
    // With no text or no known owner there is nothing for this class to do, which is
    // notApplicable. From here on failed means that an owner was recognized but its text was not
    // delivered.
    if (text.isEmpty())
        return Answer::notApplicable;
    const auto owner = m_ownership.ownerApplication(tty);
    if (!owner)
        return Answer::notApplicable;
    // The first match decides, and its answer is returned even when it failed; no later route is
    // tried for the same owner. The order therefore matters for an owner that fits more than one
    // test.
    if (owner->mentions(QStringLiteral("iterm")))
        return injectViaITerm(tty, text);
    if (owner->isAppleTerminal())
        return injectViaTerminalApp(tty, text);
    if (owner->mentions(QStringLiteral("wezterm")))
        return injectViaWezTerm(tty, text);
    if (owner->mentions(QStringLiteral("kitty")))
        return injectViaKitty(tty, text);
    if (owner->mentions(QStringLiteral("ghostty")))
        return injectViaGhostty(tty, text, owner->pid);
    if (owner->mentions(QStringLiteral("tmux")))
        return injectViaTmux(tty, text);
    // A terminal without a route of its own is reported as failed, so the caller can tell it from
    // an owner that is no terminal at all.
    return owner->isTerminalHost() ? Answer::failed : Answer::notApplicable;
}

std::optional<QString> TerminalAppTargets::captureScreen(const TtyOwnership::OwnerApplication& owner,
                                                         const QString& tty)
{
    // Each branch reads through the owner's own interface, and unlessBlank turns an empty screen
    // into absent. An owner that fits none of the tests, as one known only as Ghostty, has no
    // screen to read here.
    if (owner.mentions(QStringLiteral("iterm")))
        return unlessBlank(captureByScript(TerminalScripts::iTermContents(), tty));
    if (owner.isAppleTerminal())
        return unlessBlank(captureByScript(TerminalScripts::terminalContents(), tty));
    if (owner.mentions(QStringLiteral("tmux")))
        return unlessBlank(captureTmuxScreen(tty));
    if (owner.mentions(QStringLiteral("kitty")))
        return unlessBlank(captureKittyScreen(tty));
    if (owner.mentions(QStringLiteral("wezterm")))
        return unlessBlank(captureWezTermScreen(tty));
    return std::nullopt;
}

std::optional<QString> TerminalAppTargets::captureByScript(const QString& script, const QString& tty)
{
    return runAppleScript(m_commands, script, {shortTTYName(tty)});
}

std::optional<QString> TerminalAppTargets::captureTmuxScreen(const QString& tty) const
{
    const auto pane = m_tmux.paneForTTY(tty);
    return pane ? m_tmux.capture(*pane) : std::nullopt;
}

// ---- Scripted terminals ---------------------------------------------------------------------

Answer TerminalAppTargets::injectViaITerm(const QString& tty, const QString& text)
{
    // Tty and text are passed as arguments instead of being built into the script, so quotes and
    // backslashes in the text need no escaping.
    const auto output = runAppleScript(m_commands, TerminalScripts::iTermWrite(), {shortTTYName(tty), text});
    if (isOK(output))
        return Answer::delivered;
    log(QStringLiteral("iTerm exact target failed tty=%1 output=%2").arg(tty, trimmedOr(output, QStringLiteral("nil"))));
    return Answer::failed;
}

// The tab is chosen by tty, but the text then goes through the keyboard to whatever is in front.
// That is why selecting the tab, waiting for the front application and checking it once more all
// have to succeed before anything is typed.
Answer TerminalAppTargets::injectViaTerminalApp(const QString& tty, const QString& text)
{
    // Checked before the tab is selected, so that without the permission the user's windows are
    // left as they are.
    if (!m_keyboard.checkAccessibilityTrust(true))
        return Answer::failed;
    const auto output = runAppleScript(m_commands, TerminalScripts::terminalSelectTab(), {shortTTYName(tty)});
    if (!isOK(output)) {
        log(QStringLiteral("Terminal.app exact target failed tty=%1 output=%2")
                .arg(tty, trimmedOr(output, QStringLiteral("nil"))));
        return Answer::failed;
    }
    if (!m_keyboard.waitForFrontmostOwner(tty)) {
        log(QStringLiteral("Terminal.app selected tab but frontmost ownership check failed tty=%1").arg(tty));
        return Answer::failed;
    }
    // The pause lets the newly selected tab settle. The user may switch applications in those 150
    // ms, so the ownership seen before it is checked again below; otherwise the text could end up
    // in another window.
    m_pause(150ms);
    if (!m_keyboard.frontmostAppOwnsTTY(tty)) {
        log(QStringLiteral("Terminal.app pasteboard injection refused: frontmost app no longer owns tty=%1").arg(tty));
        log(QStringLiteral("Terminal.app pasteboard injection failed tty=%1").arg(tty));
        return Answer::failed;
    }
    if (m_keyboard.typeText(text, std::nullopt))
        return Answer::delivered;
    log(QStringLiteral("Terminal.app pasteboard injection failed tty=%1").arg(tty));
    return Answer::failed;
}

// Tries three targets from the most exact to the least: the terminal id, the working directory,
// then the focused terminal. A step that is unavailable or does not answer "OK" is followed by the
// next one.
Answer TerminalAppTargets::injectViaGhostty(const QString& tty, const QString& text, pid_t owner)
{
    // The scripts take the literal text and the trailing key as separate arguments, so the key can
    // be sent as a key and not as part of the text.
    const TerminalKeys::SplitText split = TerminalKeys::splitTrailingControlKey(text);
    const GhosttyKey key = ghosttyKey(split.key);
    if (const auto id = ghosttyTerminalID(tty, owner)) {
        const auto output = runAppleScript(m_commands, TerminalScripts::ghosttyInputById(),
                                           {*id, split.literal, key.name, key.action});
        if (isOK(output))
            return Answer::delivered;
        log(QStringLiteral("Ghostty terminal-id target failed tty=%1 id=%2 output=%3")
                .arg(tty, *id, trimmedOr(output, QStringLiteral("nil"))));
    }
    // A directory that two terminals share answers "MATCHES 2": nothing is typed then.
    if (const auto cwd = m_terminals.workingDirectory(tty)) {
        const auto output =
            runAppleScript(m_commands, TerminalScripts::ghosttyInputByDirectory(),
                           {*cwd, split.literal, key.name, key.action});
        if (isOK(output))
            return Answer::delivered;
        log(QStringLiteral("Ghostty cwd target failed tty=%1 cwd=%2 output=%3")
                .arg(tty, *cwd, trimmedOr(output, QStringLiteral("nil"))));
    }
    // The last script names no terminal and types into the focused one. It is allowed only when
    // the owner leaves no doubt which tty that is.
    if (!m_keyboard.hasUnambiguousKeyboardTarget(tty, owner)) {
        log(QStringLiteral("Ghostty exact target unavailable: multiple live ttys for owner tty=%1").arg(tty));
        return Answer::failed;
    }
    const auto output =
        runAppleScript(m_commands, TerminalScripts::ghosttyInputFocused(), {split.literal, key.name, key.action});
    if (isOK(output))
        return Answer::delivered;
    log(QStringLiteral("Ghostty AppleScript input failed tty=%1 output=%2").arg(tty, trimmedOr(output, QStringLiteral("nil"))));
    return Answer::failed;
}

// Ghostty's terminals are taken to be listed in the order its shells were started: the n-th
// child with a terminal, by pid, is its n-th terminal.
std::optional<QString> TerminalAppTargets::ghosttyTerminalID(const QString& tty, pid_t owner)
{
    const auto table = m_ownership.processTable();
    QList<ProcessInfo> children;
    // Children without a tty are left out, because each would shift the position of the shells
    // after it and pair them with the wrong id.
    for (const ProcessInfo& child : table->children(owner))
        if (child.tty)
            children.append(child);
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    // Both sides go through shortTTYName, so the names are compared in one form.
    const QString target = shortTTYName(tty);
    const auto it = std::find_if(children.cbegin(), children.cend(),
                                 [&](const ProcessInfo& child) { return shortTTYName(*child.tty) == target; });
    if (it == children.cend()) {
        log(QStringLiteral("Ghostty terminal-id map unavailable: no child tty=%1 owner=%2").arg(tty).arg(owner));
        return std::nullopt;
    }
    // The position among the sorted children is the position among the ids. With children 410 on
    // ttys001 and 455 on ttys004, looking for ttys004 gives 1 and so the second id listed.
    const auto index = qsizetype(it - children.cbegin());
    QStringList ids;
    // A failed script counts as an empty listing. No ids remain then, and even index 0 is turned
    // away by the check below.
    const QString listing = runAppleScript(m_commands, TerminalScripts::ghosttyTerminalIds(), {}).value_or(QString());
    for (const QString& line : listing.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            ids.append(line.trimmed());
    // Two ids serve indexes 0 and 1, so index 2 has no counterpart. The caller then goes on to the
    // working directory instead of using a neighbouring terminal.
    if (index >= ids.size()) {
        log(QStringLiteral("Ghostty terminal-id map mismatch tty=%1 owner=%2 childIndex=%3 ids=%4")
                .arg(tty)
                .arg(owner)
                .arg(index)
                .arg(ids.size()));
        return std::nullopt;
    }
    return ids[index];
}

// ---- Terminals with a command-line remote control -------------------------------------------

Answer TerminalAppTargets::injectViaWezTerm(const QString& tty, const QString& text)
{
    const auto control = remoteControl(m_terminals, tty, wezTerm, Missing::log);
    if (!control)
        return Answer::failed;
    // Both commands run with the same environment, so the pane is activated and written to in the
    // same WezTerm instance.
    const QProcessEnvironment environment = wezTermEnvironment(tty);
    // Activation only brings the pane forward. Its result is ignored because send-text names the
    // pane itself and does not depend on the focus.
    ProcessRequest activate(control->tool, {QStringLiteral("cli"), QStringLiteral("activate-pane"), QStringLiteral("--pane-id"),
                                            control->target});
    activate.environment = environment;
    (void)m_commands.run(activate);
    // The text goes in on standard input, so it needs no quoting and cannot be read as an option.
    // With --no-paste it arrives as if typed and not as a bracketed paste, so a trailing carriage
    // return acts as Enter.
    ProcessRequest send(control->tool, {QStringLiteral("cli"), QStringLiteral("send-text"), QStringLiteral("--pane-id"),
                                        control->target, QStringLiteral("--no-paste")});
    send.environment = environment;
    send.standardInput = text.toUtf8();
    return deliveredBy(m_commands.run(send),
                       QStringLiteral("WezTerm send-text failed tty=%1 pane=%2").arg(tty, control->target));
}

Answer TerminalAppTargets::injectViaKitty(const QString& tty, const QString& text)
{
    const auto control = remoteControl(m_terminals, tty, kitty, Missing::log);
    if (!control)
        return Answer::failed;
    // Selects one window by its id, for example "id:7". Focusing it first is optional, so that
    // result is dropped; the send-text command uses the same match.
    const QString match = QStringLiteral("id:") + control->target;
    (void)m_commands.run(ProcessRequest(
        control->tool, kittyRemoteArguments(tty, {QStringLiteral("focus-window"), QStringLiteral("--match"), match})));
    // Text given as an argument would have its backslash escapes interpreted by kitty. Through
    // --stdin it is sent as it is.
    ProcessRequest send(control->tool, kittyRemoteArguments(tty, {QStringLiteral("send-text"), QStringLiteral("--match"),
                                                                  match, QStringLiteral("--stdin")}));
    send.standardInput = text.toUtf8();
    return deliveredBy(m_commands.run(send),
                       QStringLiteral("Kitty send-text failed tty=%1 window=%2").arg(tty, control->target));
}

std::optional<QString> TerminalAppTargets::captureKittyScreen(const QString& tty)
{
    const auto control = remoteControl(m_terminals, tty, kitty, Missing::quiet);
    if (!control)
        return std::nullopt;
    // No extent is given, so kitty returns what is visible on the screen, without the scrollback.
    return outputOf(m_commands.run(ProcessRequest(
        control->tool, kittyRemoteArguments(tty, {QStringLiteral("get-text"), QStringLiteral("--match"),
                                                  QStringLiteral("id:") + control->target}))));
}

std::optional<QString> TerminalAppTargets::captureWezTermScreen(const QString& tty)
{
    const auto control = remoteControl(m_terminals, tty, wezTerm, Missing::quiet);
    if (!control)
        return std::nullopt;
    ProcessRequest request(control->tool, {QStringLiteral("cli"), QStringLiteral("get-text"), QStringLiteral("--pane-id"),
                                           control->target});
    // The command needs the pane's own socket as much as the id, since pane ids are only
    // meaningful within one WezTerm instance.
    request.environment = wezTermEnvironment(tty);
    return outputOf(m_commands.run(request));
}

Answer TerminalAppTargets::injectViaTmux(const QString& tty, const QString& text)
{
    // The pane is looked up for each write, so a pane that has been closed or moved is not
    // addressed by an old id.
    const auto pane = m_tmux.paneForTTY(tty);
    if (!pane) {
        log(QStringLiteral("tmux exact target unavailable: no pane shows tty=%1").arg(tty));
        return Answer::failed;
    }
    return deliveredBy(m_tmux.sendText(*pane, text),
                       QStringLiteral("tmux send-keys failed tty=%1 pane=%2").arg(tty, pane->paneId));
}

// Outside kitty its remote control needs the socket kitty announced to the shells it started.
QStringList TerminalAppTargets::kittyRemoteArguments(const QString& tty, const QStringList& command)
{
    // The order of the arguments matters: "--to" belongs to "@" and has to stand before the
    // subcommand, as in "@ --to SOCKET send-text --match id:7 --stdin". When no socket was
    // announced, the option is left out.
    QStringList arguments{QStringLiteral("@")};
    if (const auto socket = m_terminals.value(tty, QStringLiteral("KITTY_LISTEN_ON")))
        arguments += {QStringLiteral("--to"), *socket};
    return arguments + command;
}

// Likewise WezTerm's command line finds the right GUI through the socket named in the pane.
QProcessEnvironment TerminalAppTargets::wezTermEnvironment(const QString& tty)
{
    // Works on a copy, so one pane's socket does not leak into commands for another. If the pane
    // names no socket, a value the application itself inherited stays in place.
    QProcessEnvironment environment = m_environment;
    if (const auto socket = m_terminals.value(tty, QStringLiteral("WEZTERM_UNIX_SOCKET")))
        environment.insert(QStringLiteral("WEZTERM_UNIX_SOCKET"), *socket);
    return environment;
}
