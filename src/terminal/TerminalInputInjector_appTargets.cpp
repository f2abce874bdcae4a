// Terminal applications addressed exactly: the tab, pane or window that shows the tty, reached
// through the terminal's own control interface. Each target answers delivered or failed.
#include "terminal/TerminalInputInjector.h"

#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TerminalScripts.h"
#include "terminal/TmuxPanes.h"

#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/HostApplications.h"
#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

using namespace TerminalInjectorSupport;
using namespace std::chrono_literals;
using Answer = TerminalInputInjector::AppTargetAnswer;

namespace {

// Maximum age passed to both cache lookups in this file, for environment values and for working
// directories. An answer of nothing found is stored like any other, so a variable or directory
// that appears later can stay unseen for up to 30 seconds.
constexpr qint64 terminalLookupLifetimeMs = 30'000;
// Takes effect only when the app's environment has no PATH at all. A PATH that is set but empty is
// used as it stands and yields no directory to search.
const QString defaultSearchPath = QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");

// Tried in this order and before PATH, the first executable file wins. A copy in the application
// bundle therefore goes before one installed by Homebrew.
const QStringList wezTermCandidates{
    QStringLiteral("/Applications/WezTerm.app/Contents/MacOS/wezterm"),
    QStringLiteral("/Applications/WezTerm.app/Contents/MacOS/wezterm-gui"), QStringLiteral("/opt/homebrew/bin/wezterm"),
    QStringLiteral("/usr/local/bin/wezterm"), QStringLiteral("/usr/bin/wezterm")};
// All the kitten paths come before the kitty paths, so kitty itself is chosen only when kitten is
// in none of its four places. The PATH search that follows looks for the name kitten alone.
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
    // Bare file name looked for in the PATH directories once no candidate has matched.
    QString tool;
    // Held by reference, so the list must outlive the descriptor. The two descriptors below refer
    // to lists of static lifetime.
    const QStringList& candidates;
    // Wording for the log when no executable is found. For kitty it differs from the tool name,
    // because either binary will do.
    const char* toolLabel;
};

const RemoteTerminal wezTerm{"WezTerm", QStringLiteral("WEZTERM_PANE"), QStringLiteral("wezterm"), wezTermCandidates, "wezterm"};
const RemoteTerminal kitty{"Kitty", QStringLiteral("KITTY_WINDOW_ID"), QStringLiteral("kitten"), kittyCandidates,
                           "kitten/kitty"};

// Made only when both halves are known, so a caller that holds one can run a command without
// further checks. The target is the id as text and the tool is a full path to an executable.
struct RemoteControl {
    QString target;
    QString tool;
};

// Injection passes log, so a route that could not be used leaves a trace. Screen capture passes
// quiet and just answers nothing.
enum class Missing { log, quiet };

std::optional<RemoteControl> remoteControl(TerminalInputInjector& injector, const QString& tty,
                                           const RemoteTerminal& terminal, Missing missing)
{
    // The id is looked up before the executable, so a tty without one costs no search of the file
    // system. For example, a shell with WEZTERM_PANE=7 and a wezterm found in /opt/homebrew/bin
    // gives the pair 7 and /opt/homebrew/bin/wezterm.
    const auto target = injector.terminalEnvironmentValue(tty, terminal.variable);
    // Without an id there is no exact address, and the route ends here instead of leaving the
    // choice of pane to the tool.
    if (!target || target->isEmpty()) {
        if (missing == Missing::log)
            log(QStringLiteral("%1 exact target unavailable: %2 not found tty=%3")
                    .arg(QLatin1String(terminal.name), terminal.variable, tty));
        return std::nullopt;
    }
    const auto tool = injector.findTerminalCLI(terminal.tool, terminal.candidates);
    if (!tool) {
        if (missing == Missing::log)
            log(QStringLiteral("%1 exact target unavailable: %2 CLI not found tty=%3")
                    .arg(QLatin1String(terminal.name), QLatin1String(terminal.toolLabel), tty));
        return std::nullopt;
    }
    return RemoteControl{*target, *tool};
}

std::optional<QString> outputOf(const ProcessResult& result)
{
    // A failed run gives nothing even if it printed something, so partial output or an error text
    // is not taken for the contents of a screen.
    if (!result.succeeded())
        return std::nullopt;
    return TextUtil::decodeStrict(result.standardOutput);
}

// The trailing key in the form the Ghostty scripts take it. Both strings are handed over as the
// last two arguments, and both are empty when the text ends in no control key.
struct GhosttyKey {
    QString name;
    // Filled only for the control-letter keys; enter and escape are passed by name alone.
    QString action;
};

GhosttyKey ghosttyKey(std::optional<TerminalInputInjector::ControlKey> key)
{
    using Key = TerminalInputInjector::ControlKey;
    // Text without a trailing key still goes through the same scripts, with two empty strings in
    // the key's place.
    if (!key)
        return {};
    // The number in an action is the letter's place in the alphabet: U is the 21st letter, which
    // is 15 in hexadecimal, A is 01 and K, the 11th, is 0b. The doubled backslash keeps the escape
    // as four plain characters, so the script receives its spelling and not the control byte
    // itself.
    switch (*key) {
    case Key::returnKey:
    case Key::newline: return {QStringLiteral("enter"), {}};
    case Key::escape: return {QStringLiteral("escape"), {}};
    case Key::controlU: return {QStringLiteral("control-u"), QStringLiteral("text:\\x15")};
    case Key::controlA: return {QStringLiteral("control-a"), QStringLiteral("text:\\x01")};
    case Key::controlK: return {QStringLiteral("control-k"), QStringLiteral("text:\\x0b")};
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators will point
    // here when a key is added.
    return {};
}

bool isExecutableFile(const QString& path)
{
    // The file test is needed because a directory with search permission also counts as
    // executable. Symbolic links are followed, so a linked tool is accepted.
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QString trimmedOr(const std::optional<QString>& output, const QString& absent)
{
    // For log lines only: the substitute text tells a script that gave no output from one that
    // answered with something other than success.
    return output ? output->trimmed() : absent;
}

bool isOK(const std::optional<QString>& output)
{
    // Success is an explicit answer from the script, compared exactly after surrounding whitespace
    // is removed. No output and any other word both count as failure, so a script that types must
    // end by saying OK.
    return output && output->trimmed() == QLatin1String("OK");
}

QString statusOf(const ProcessResult& result)
{
    // An exit code means something only for a program that ran; -1 marks one that could not be
    // started.
    return QString::number(result.started ? result.exitCode : -1);
}

QString errorOf(const ProcessResult& result)
{
    // An empty error in the log means the program ran and wrote nothing to standard error, while
    // nil means it never started.
    return result.started ? TextUtil::decodeLenient(result.standardError).trimmed() : QStringLiteral("nil");
}

// Delivered when the tool succeeded; otherwise the failure is logged with its status and error.
Answer deliveredBy(const ProcessResult& result, const QString& failure)
{
    if (result.succeeded())
        return Answer::delivered;
    log(failure + QStringLiteral(" status=%1 err=%2").arg(statusOf(result), errorOf(result)));
    return Answer::failed;
}

}  // namespace

// ---- Scripted terminals ---------------------------------------------------------------------

Answer TerminalInputInjector::injectViaITerm(const QString& tty, const QString& text)
{
    // The tty name and the text travel as arguments beside the script rather than being joined
    // into its source, so quotes in the text need no escaping here.
    const auto output = runAppleScript(TerminalScripts::iTermWrite(), {shortTTYName(tty), text});
    if (isOK(output))
        return Answer::delivered;
    log(QStringLiteral("iTerm exact target failed tty=%1 output=%2").arg(tty, trimmedOr(output, QStringLiteral("nil"))));
    return Answer::failed;
}

Answer TerminalInputInjector::injectViaTerminalApp(const QString& tty, const QString& text)
{
    // Asked before the script runs, so that a missing permission ends the attempt without having
    // changed the selected tab.
    if (!checkAccessibilityTrust(true))
        return Answer::failed;
    // The script only selects the tab and is not given the text. The text is typed afterwards
    // through the keyboard, which is why this route checks what is in front, unlike the routes
    // whose tools take a pane id.
    const auto output = runAppleScript(TerminalScripts::terminalSelectTab(), {shortTTYName(tty)});
    if (!isOK(output)) {
        log(QStringLiteral("Terminal.app exact target failed tty=%1 output=%2")
                .arg(tty, trimmedOr(output, QStringLiteral("nil"))));
        return Answer::failed;
    }
    // The script's OK covers the selection of the tab, not who has the keyboard, so the text waits
    // until the frontmost application is seen to own the tty.
    if (!waitForFrontmostOwner(tty)) {
        log(QStringLiteral("Terminal.app selected tab but frontmost ownership check failed tty=%1").arg(tty));
        return Answer::failed;
    }
    m_deps.pause(150ms);
    // The user can switch windows during the pause, so the earlier answer is no longer enough.
    // Ownership is asked again right before typing; without this the text could land in whatever
    // came to the front meanwhile.
    if (!frontmostAppOwnsTTY(tty)) {
        log(QStringLiteral("Terminal.app pasteboard injection refused: frontmost app no longer owns tty=%1").arg(tty));
        log(QStringLiteral("Terminal.app pasteboard injection failed tty=%1").arg(tty));
        return Answer::failed;
    }
    if (typeTextViaKeyboard(text, std::nullopt))
        return Answer::delivered;
    log(QStringLiteral("Terminal.app pasteboard injection failed tty=%1").arg(tty));
    return Answer::failed;
}

// Makes up to three attempts, from the most exact address to the least: the terminal's id, its
// working directory, then the focused terminal. Each one runs only if those before it had no
// address or did not answer OK, and the literal text and the trailing key are passed separately in
// all three.
Answer TerminalInputInjector::injectViaGhostty(const QString& tty, const QString& text, pid_t owner)
{
    const SplitText split = splitTrailingControlKey(text);
    const GhosttyKey key = ghosttyKey(split.key);
    if (const auto id = ghosttyTerminalID(tty, owner)) {
        const auto output = runAppleScript(TerminalScripts::ghosttyInputById(), {*id, split.literal, key.name, key.action});
        if (isOK(output))
            return Answer::delivered;
        log(QStringLiteral("Ghostty terminal-id target failed tty=%1 id=%2 output=%3")
                .arg(tty, *id, trimmedOr(output, QStringLiteral("nil"))));
    }
    // A directory that two terminals share answers "MATCHES 2": nothing is typed then.
    if (const auto cwd = terminalCWD(tty)) {
        const auto output =
            runAppleScript(TerminalScripts::ghosttyInputByDirectory(), {*cwd, split.literal, key.name, key.action});
        if (isOK(output))
            return Answer::delivered;
        log(QStringLiteral("Ghostty cwd target failed tty=%1 cwd=%2 output=%3")
                .arg(tty, *cwd, trimmedOr(output, QStringLiteral("nil"))));
    }
    // The last script is given no id or directory, so it types into whatever Ghostty has focused.
    // That is acceptable only when the owner offers a single possible keyboard target; otherwise
    // the route fails with nothing typed by this script.
    if (!hasUnambiguousKeyboardTarget(tty, owner)) {
        log(QStringLiteral("Ghostty exact target unavailable: multiple live ttys for owner tty=%1").arg(tty));
        return Answer::failed;
    }
    const auto output = runAppleScript(TerminalScripts::ghosttyInputFocused(), {split.literal, key.name, key.action});
    if (isOK(output))
        return Answer::delivered;
    log(QStringLiteral("Ghostty AppleScript input failed tty=%1 output=%2").arg(tty, trimmedOr(output, QStringLiteral("nil"))));
    return Answer::failed;
}

// Ghostty's terminals are taken to be listed in the order its shells were started: the n-th
// child with a terminal, by pid, is its n-th terminal.
std::optional<QString> TerminalInputInjector::ghosttyTerminalID(const QString& tty, pid_t owner)
{
    const auto table = processTable();
    // Only direct children with a tty are counted. A helper process without one would push every
    // later shell one place along and pair it with a neighbour's id.
    QList<ProcessInfo> children;
    for (const ProcessInfo& child : table->children(owner))
        if (child.tty)
            children.append(child);
    // Say the children are pid 410 on ttys002, 395 on ttys001 and 420 on ttys005. Sorted they are
    // 395, 410, 420, so ttys005 has index 2 and takes the third id in the list.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    const QString target = shortTTYName(tty);
    const auto it = std::find_if(children.cbegin(), children.cend(),
                                 [&](const ProcessInfo& child) { return shortTTYName(*child.tty) == target; });
    // Also the outcome when the tty belongs to a deeper descendant, since grandchildren are not
    // looked at. The caller then goes on to the working directory.
    if (it == children.cend()) {
        log(QStringLiteral("Ghostty terminal-id map unavailable: no child tty=%1 owner=%2").arg(tty).arg(owner));
        return std::nullopt;
    }
    const auto index = qsizetype(it - children.cbegin());
    // A script that gave no output leaves this list empty, which the size check below reports as a
    // mismatch. Blank lines are dropped so that they do not take up a position.
    QStringList ids;
    for (const QString& line : runAppleScript(TerminalScripts::ghosttyTerminalIds(), {}).value_or(QString()).split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            ids.append(line.trimmed());
    // With fewer ids than the shell's position the pairing cannot hold, and no nearby id is taken
    // instead.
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

Answer TerminalInputInjector::injectViaWezTerm(const QString& tty, const QString& text)
{
    const auto control = remoteControl(*this, tty, wezTerm, Missing::log);
    if (!control)
        return Answer::failed;
    // Worked out once and given to both commands, so the pane is activated and written to through
    // the same socket.
    const QProcessEnvironment environment = wezTermEnvironment(tty);
    // Brings the pane forward and nothing more. Its result is dropped because send-text names the
    // pane itself and can succeed without it.
    ProcessRequest activate(control->tool, {QStringLiteral("cli"), QStringLiteral("activate-pane"), QStringLiteral("--pane-id"),
                                            control->target});
    activate.environment = environment;
    (void)m_deps.commands->run(activate);
    // With --no-paste the text arrives as typed input and not as a bracketed paste, so a return in
    // it can act as a key press.
    ProcessRequest send(control->tool, {QStringLiteral("cli"), QStringLiteral("send-text"), QStringLiteral("--pane-id"),
                                        control->target, QStringLiteral("--no-paste")});
    send.environment = environment;
    // Sent through standard input, so text that starts with a dash is not read as an option and
    // does not show among the process arguments.
    send.standardInput = text.toUtf8();
    return deliveredBy(m_deps.commands->run(send),
                       QStringLiteral("WezTerm send-text failed tty=%1 pane=%2").arg(tty, control->target));
}

Answer TerminalInputInjector::injectViaKitty(const QString& tty, const QString& text)
{
    const auto control = remoteControl(*this, tty, kitty, Missing::log);
    if (!control)
        return Answer::failed;
    // A window id of 12 becomes id:12, and both commands use the same match. Focusing is a
    // courtesy whose result is ignored; only send-text decides the answer.
    const QString match = QStringLiteral("id:") + control->target;
    (void)m_deps.commands->run(ProcessRequest(
        control->tool, kittyRemoteArguments(tty, {QStringLiteral("focus-window"), QStringLiteral("--match"), match})));
    // With --stdin kitty sends the bytes as they are, whereas text given as an argument would have
    // its backslash escapes interpreted.
    ProcessRequest send(control->tool, kittyRemoteArguments(tty, {QStringLiteral("send-text"), QStringLiteral("--match"),
                                                                  match, QStringLiteral("--stdin")}));
    send.standardInput = text.toUtf8();
    return deliveredBy(m_deps.commands->run(send),
                       QStringLiteral("Kitty send-text failed tty=%1 window=%2").arg(tty, control->target));
}

std::optional<QString> TerminalInputInjector::captureKittyScreen(const QString& tty)
{
    // Reading addresses the window by the same id as typing but never focuses it, so a capture
    // does not disturb what the user has in front.
    const auto control = remoteControl(*this, tty, kitty, Missing::quiet);
    if (!control)
        return std::nullopt;
    return outputOf(m_deps.commands->run(ProcessRequest(
        control->tool, kittyRemoteArguments(tty, {QStringLiteral("get-text"), QStringLiteral("--match"),
                                                  QStringLiteral("id:") + control->target}))));
}

std::optional<QString> TerminalInputInjector::captureWezTermScreen(const QString& tty)
{
    const auto control = remoteControl(*this, tty, wezTerm, Missing::quiet);
    if (!control)
        return std::nullopt;
    ProcessRequest request(control->tool, {QStringLiteral("cli"), QStringLiteral("get-text"), QStringLiteral("--pane-id"),
                                           control->target});
    // Without the pane's socket the command could ask a different WezTerm instance, where the same
    // pane number may belong to another shell.
    request.environment = wezTermEnvironment(tty);
    return outputOf(m_deps.commands->run(request));
}

Answer TerminalInputInjector::injectViaTmux(const QString& tty, const QString& text)
{
    // No environment variable is needed here: the pane is found by the tty it shows, and the same
    // pane object is then used for sending.
    const auto pane = m_tmux->paneForTTY(tty);
    if (!pane) {
        log(QStringLiteral("tmux exact target unavailable: no pane shows tty=%1").arg(tty));
        return Answer::failed;
    }
    return deliveredBy(m_tmux->sendText(*pane, text),
                       QStringLiteral("tmux send-keys failed tty=%1 pane=%2").arg(tty, pane->paneId));
}

// Outside kitty its remote control needs the socket kitty announced to the shells it started.
QStringList TerminalInputInjector::kittyRemoteArguments(const QString& tty, const QStringList& command)
{
    // With KITTY_LISTEN_ON set to unix:/tmp/k, a send-text command becomes @ --to unix:/tmp/k
    // send-text and its options. The socket belongs to @ itself and so must precede the command.
    // Without the variable the result is @ followed directly by the command.
    QStringList arguments{QStringLiteral("@")};
    if (const auto socket = terminalEnvironmentValue(tty, QStringLiteral("KITTY_LISTEN_ON")))
        arguments += {QStringLiteral("--to"), *socket};
    return arguments + command;
}

// Likewise WezTerm's command line finds the right GUI through the socket named in the pane.
QProcessEnvironment TerminalInputInjector::wezTermEnvironment(const QString& tty)
{
    // Starts from a copy of the app's environment, because the one set on a request replaces the
    // child's as a whole. The socket is added to this copy only, and without one the copy is
    // returned unchanged.
    QProcessEnvironment environment = m_deps.environment;
    if (const auto socket = terminalEnvironmentValue(tty, QStringLiteral("WEZTERM_UNIX_SOCKET")))
        environment.insert(QStringLiteral("WEZTERM_UNIX_SOCKET"), *socket);
    return environment;
}

// ---- Lookups --------------------------------------------------------------------------------

std::optional<QString> TerminalInputInjector::terminalEnvironmentValue(const QString& tty, const QString& key)
{
    // The tty and the variable share one key, as in /dev/ttys003:WEZTERM_PANE. The tty is used as
    // spelled, so a short and a full name for the same device make separate entries.
    const QString cacheKey = tty + QLatin1Char(':') + key;
    // Two optionals are nested here: the outer one says whether the cache knows the key, the inner
    // one is the remembered answer, which may itself be nothing.
    if (const auto cached = m_terminalEnvCache.lookup(cacheKey, m_deps.clock->now(), terminalLookupLifetimeMs))
        return *cached;
    std::optional<QString> answer;
    // The first process with a non-empty value decides, in the order the list gives. A process
    // whose environment cannot be read is treated as one without the variable.
    for (pid_t pid : processesOnTTY(tty)) {
        const QString value = m_deps.processes->environment(pid).value_or(QMap<QString, QString>()).value(key);
        if (!value.isEmpty()) {
            answer = value;
            break;
        }
    }
    // The time is read again after the scan, so the entry ages from when the answer was known and
    // not from when the search began.
    m_terminalEnvCache.store(cacheKey, m_deps.clock->now(), answer);
    return answer;
}

std::optional<QString> TerminalInputInjector::findTerminalCLI(const QString& name, const QStringList& candidates)
{
    for (const QString& candidate : candidates)
        if (isExecutableFile(candidate))
            return candidate;
    const QString searchPath = m_deps.environment.value(QStringLiteral("PATH"), defaultSearchPath);
    // Empty entries are skipped, so they are not taken for the current directory as a shell would
    // take them.
    for (const QString& directory : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString path = directory + QLatin1Char('/') + name;
        if (isExecutableFile(path))
            return path;
    }
    return std::nullopt;
}

// The shell's directory rather than the terminal's own: application processes are asked last.
std::optional<QString> TerminalInputInjector::terminalCWD(const QString& tty)
{
    if (const auto cached = m_terminalCWDCache.lookup(tty, m_deps.clock->now(), terminalLookupLifetimeMs))
        return *cached;
    const auto table = processTable();
    const QList<pid_t> pids = processesOnTTY(tty);
    // A process counts as an application if either its executable name or its process name is a
    // known host. A pid absent from the table does not count as one and is therefore asked in the
    // first pass.
    auto isApplication = [&](pid_t pid) {
        const ProcessInfo* process = table->find(pid);
        return process
               && (HostApplications::lookup(process->executableName()) || HostApplications::lookup(process->name));
    };
    std::optional<QString> answer;
    // The first pass skips applications and the second asks every process. If a host application
    // is pid 500 and zsh is pid 510, the directory of 510 wins, and 500 is asked only if no other
    // process gave one.
    for (const bool applications : {false, true}) {
        for (pid_t pid : pids) {
            if (!applications && isApplication(pid))
                continue;
            // The assignment inside the condition is intended: it keeps the directory and tests
            // for it at once.
            if ((answer = m_deps.processes->workingDirectory(pid)))
                break;
        }
        // The break above leaves only the inner loop; this one keeps the second pass from
        // replacing an answer already found.
        if (answer)
            break;
    }
    m_terminalCWDCache.store(tty, m_deps.clock->now(), answer);
    return answer;
}
