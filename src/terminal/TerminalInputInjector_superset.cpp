// Superset panes: sessions of its terminal host found by tty and back, text written into a
// session as if typed, the focused pane of its layout, and commands started in new sessions.
#include "platform/Paths.h"
#include "terminal/TerminalInputInjector.h"

#include "terminal/SupersetHost.h"
#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TerminalScripts.h"

#include "platform/AccessibilityTrust.h"
#include "platform/CommandRunner.h"
#include "platform/TextUtil.h"

using namespace TerminalInjectorSupport;
using namespace std::chrono_literals;
using RawWrite = TerminalInputInjector::SupersetRawWriteResult;

namespace {

constexpr auto controlTimeout = std::chrono::seconds(2);
// Limit for the raw-write connection, which carries the session listing as well as the text.
constexpr auto rawWriteTimeout = std::chrono::seconds(3);
constexpr qsizetype rawWriteChunk = 4096;
// The first lookup is immediate and the other 30 each follow a 100 ms pause, so a launch spends
// about three seconds in pauses before giving up on the tty.
constexpr int launchTTYAttempts = 31;

// Both Enter variants become a carriage return, the byte a terminal sends for that key. A control
// letter is the letter's code with only its low five bits kept: U is 0x55, and 0x55 & 0x1f gives
// 0x15.
QString rawBytes(TerminalInputInjector::ControlKey key)
{
    using Key = TerminalInputInjector::ControlKey;
    switch (key) {
    case Key::returnKey:
    case Key::newline: return QStringLiteral("\r");
    case Key::escape: return QStringLiteral("\x1b");
    case Key::controlU: return QStringLiteral("\x15");
    case Key::controlA: return QStringLiteral("\x01");
    case Key::controlK: return QStringLiteral("\x0b");
    }
    return {};
}

// The same keys as rawBytes, written as AppleScript clauses for the script that presses a key in
// the focused window. Key codes name positions on the keyboard and not characters. The two
// switches must cover the same keys, since a write may fall back from one form to the other.
QString focusedKeyClause(TerminalInputInjector::ControlKey key)
{
    using Key = TerminalInputInjector::ControlKey;
    switch (key) {
    case Key::returnKey:
    case Key::newline: return QStringLiteral("key code 36");
    case Key::escape: return QStringLiteral("key code 53");
    case Key::controlU: return QStringLiteral("key code 32 using control down");
    case Key::controlA: return QStringLiteral("key code 0 using control down");
    case Key::controlK: return QStringLiteral("key code 40 using control down");
    }
    return {};
}

// The members of a layout object whose values are all strings; absent when it is not one.
std::optional<QJsonObject> stringMap(const QJsonObject& parent, const QString& key)
{
    const QJsonValue value = parent.value(key);
    if (!value.isObject())
        return std::nullopt;
    // One member that is not a string rejects the whole object, so callers never work from a
    // partly readable layout. An empty object passes and is returned as an empty map.
    for (const QJsonValue& member : value.toObject())
        if (!member.isString())
            return std::nullopt;
    return value.toObject();
}

// A refusal with no bytes counted and no errno, for routes that have no system error to report.
TerminalInjectionResult failed()
{
    return {false, 0, std::nullopt};
}

}  // namespace

// ---- Sessions and ttys ------------------------------------------------------------------------

std::optional<QString> TerminalInputInjector::supersetSessionIDForTTY(const QString& tty)
{
    // Each step runs only if the one before gave a value, so missing access, a failed listing and
    // an unmatched tty all end in the same empty answer.
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_deps.environment));
    const auto sessions = access ? SupersetHost::listSessions(*access, {QStringLiteral("vb_screen_auth_control"),
                                                                        QStringLiteral("vestibrook-input-"),
                                                                        QStringLiteral("vb_input_list")})
                                 : std::nullopt;
    const auto session = sessions ? SupersetHost::sessionOnTTY(*sessions, tty, ttyLookup()) : std::nullopt;
    if (!session)
        return std::nullopt;
    return session->value(QStringLiteral("sessionId")).toString();
}

// The reverse of supersetSessionIDForTTY. The id is trimmed first, and a blank one ends the search
// before the host is contacted.
std::optional<QString> TerminalInputInjector::supersetTTYForSession(const QString& sessionId)
{
    const QString id = sessionId.trimmed();
    const auto access = id.isEmpty() ? std::nullopt : SupersetHost::access(SupersetHost::hostPaths(m_deps.environment));
    const auto sessions = access ? SupersetHost::listSessions(*access, {QStringLiteral("vb_screen_auth_control"),
                                                                        QStringLiteral("vestibrook-pane-"),
                                                                        QStringLiteral("vb_pane_list")})
                                 : std::nullopt;
    if (!sessions)
        return std::nullopt;
    return SupersetHost::ttyOfSession(*sessions, id, ttyLookup());
}

// Lets the session search turn a process id into its tty. The function holds a pointer to this
// injector, so it must not be kept beyond the injector's life; the uses here pass it straight into
// a call.
SupersetHost::TTYOfProcess TerminalInputInjector::ttyLookup()
{
    return [this](pid_t pid) { return ttyOfProcess(pid); };
}

// ---- Raw write --------------------------------------------------------------------------------

RawWrite TerminalInputInjector::supersetRawWrite(const QString& tty, const QString& text, bool allowFocusedKey,
                                                 bool perKeystroke)
{
    // Nothing to send counts as written, even when no host is running.
    if (text.isEmpty())
        return {RawWrite::Kind::written, 0};
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_deps.environment));
    if (!access) {
        log(QStringLiteral("Superset raw fallback unavailable socket/token missing"));
        return {RawWrite::Kind::unavailable, 0};
    }
    SupersetConnection host(access->paths.socketPath, rawWriteTimeout);
    // The switch only chooses the log line; the isOpen test after it decides whether to go on.
    switch (host.failure()) {
    case SupersetConnection::Failure::none: break;
    case SupersetConnection::Failure::socket: log(QStringLiteral("Superset raw fallback socket() failed")); break;
    case SupersetConnection::Failure::pathTooLong: log(QStringLiteral("Superset raw fallback socket path too long")); break;
    case SupersetConnection::Failure::notUserSocket: host.logFailure(); break;
    case SupersetConnection::Failure::connect:
        log(QStringLiteral("Superset raw fallback connect failed path=%1").arg(access->paths.socketPath));
        break;
    }
    if (!host.isOpen())
        return {RawWrite::Kind::unavailable, 0};
    if (!host.hello(QStringLiteral("vb_auth"), access->token, SupersetHost::newId(QString()), QStringLiteral("control"),
                    rawWriteChunk)) {
        log(QStringLiteral("Superset raw fallback auth failed"));
        return {RawWrite::Kind::unavailable, 0};
    }
    const auto sessions = host.listSessions(QStringLiteral("vb_list"), rawWriteChunk);
    // Up to this point and through the session match no text has been sent, so unavailable and
    // noMatchingSession both mean the pane is untouched. Only writeFailed can leave part of the
    // text behind.
    if (!sessions) {
        log(QStringLiteral("Superset raw fallback listSessions failed"));
        return {RawWrite::Kind::unavailable, 0};
    }
    const auto session = SupersetHost::sessionOnTTY(*sessions, tty, ttyLookup());
    if (!session) {
        log(QStringLiteral("Superset raw fallback no session matched tty=%1").arg(shortTTYName(tty)));
        return {RawWrite::Kind::noMatchingSession, 0};
    }
    const QString sessionId = session->value(QStringLiteral("sessionId")).toString();
    // In keystroke mode a trailing control key is not split off, so allowFocusedKey has no effect
    // there.
    return perKeystroke ? writeSupersetKeystrokes(host, sessionId, text, tty)
                        : writeSupersetLiteralAndKey(host, sessionId, text, tty, allowFocusedKey);
}

bool TerminalInputInjector::sendSupersetWrite(SupersetConnection& host, const QString& sessionId, const QString& text,
                                              const QString& tty)
{
    // An empty piece succeeds without a message to the host. This lets text that is only a control
    // key pass through the literal step of writeSupersetLiteralAndKey.
    if (text.isEmpty())
        return true;
    if (host.write(QStringLiteral("vb_write"), sessionId, text, rawWriteChunk))
        return true;
    log(QStringLiteral("Superset raw fallback write failed tty=%1 session=%2").arg(shortTTYName(tty), sessionId));
    return false;
}

// Sends the text in the pieces supersetKeyChunks makes, so that the program in the pane can read
// them as separate key presses. Stops at the first failure and reports the bytes of the pieces
// that went through before it.
RawWrite TerminalInputInjector::writeSupersetKeystrokes(SupersetConnection& host, const QString& sessionId,
                                                        const QString& text, const QString& tty)
{
    int written = 0;
    for (const QString& chunk : supersetKeyChunks(text)) {
        if (!sendSupersetWrite(host, sessionId, chunk, tty))
            return {RawWrite::Kind::writeFailed, written};
        // Counted in UTF-8 bytes, not characters: a chunk holding only é adds 2.
        written += utf8Length(chunk);
        // Follows each piece, the last one too, so four pieces take at least 180 ms.
        m_deps.pause(45ms);
    }
    return {RawWrite::Kind::written, written};
}

// Sends the literal part first, then the trailing key by one of two ways. For "ls" followed by
// Enter, split into the literal "ls" and its key, success reports 3 bytes, and a key that fails
// both ways reports the 2 already in the pane.
RawWrite TerminalInputInjector::writeSupersetLiteralAndKey(SupersetConnection& host, const QString& sessionId,
                                                           const QString& text, const QString& tty,
                                                           bool allowFocusedKey)
{
    const SplitText split = splitTrailingControlKey(text);
    if (!sendSupersetWrite(host, sessionId, split.literal, tty))
        return {RawWrite::Kind::writeFailed, 0};
    if (!split.key)
        return {RawWrite::Kind::written, utf8Length(text)};
    // Keeps the key from arriving together with the text, where a program could take both as one
    // paste. With no literal there is nothing to wait for.
    if (!split.literal.isEmpty())
        m_deps.pause(80ms);
    // A real key press is preferred when allowed. Any refusal or script failure falls through to
    // the raw byte, which is addressed to the session and does not depend on focus.
    if (allowFocusedKey && sendSupersetFocusedKey(*split.key, sessionId))
        return {RawWrite::Kind::written, utf8Length(text)};
    log(QStringLiteral("Superset focused key unavailable; using target-session raw control tty=%1 session=%2")
            .arg(shortTTYName(tty), sessionId));
    if (sendSupersetWrite(host, sessionId, rawBytes(*split.key), tty))
        return {RawWrite::Kind::written, utf8Length(text)};
    // The literal has been accepted by now, so its length is reported and a caller can see that
    // repeating the whole text would double it.
    return {RawWrite::Kind::writeFailed, utf8Length(split.literal)};
}

// ---- Focused pane -----------------------------------------------------------------------------

bool TerminalInputInjector::isSupersetPaneFocused(const QString& paneId)
{
    // The pane's entry in the layout names its tab. The pane counts as focused when that tab is
    // among the active ones and is also the tab whose focused pane is this one.
    const auto tabs = SupersetHost::layoutTabsState();
    const QJsonValue tabId = tabs ? tabs->value(QStringLiteral("panes")).toObject().value(paneId).toObject().value(
                                        QStringLiteral("tabId"))
                                  : QJsonValue();
    const auto activeTabs = tabs ? stringMap(*tabs, QStringLiteral("activeTabIds")) : std::nullopt;
    const auto focusedPanes = tabs ? stringMap(*tabs, QStringLiteral("focusedPaneIds")) : std::nullopt;
    // A layout that is missing or not in the expected form counts as not focused, so callers
    // refuse to type when they cannot tell.
    if (!tabId.isString() || !activeTabs || !focusedPanes) {
        log(QStringLiteral("Superset focused pane check unavailable session=%1").arg(paneId));
        return false;
    }
    const QString tab = tabId.toString();
    bool active = false;
    // Only the values of activeTabIds matter here, not their keys: the tab is active if any entry
    // names it.
    for (const QJsonValue& value : *activeTabs)
        active = active || value.toString() == tab;
    // A tab without an entry gives an empty string, which matches no pane that has an id.
    const bool focused = focusedPanes->value(tab).toString() == paneId;
    if (active && focused)
        return true;
    log(QStringLiteral("Superset pane not focused session=%1 tab=%2 active=%3 focused=%4")
            .arg(paneId, tab, flag(active), flag(focused)));
    return false;
}

bool TerminalInputInjector::sendSupersetFocusedKey(ControlKey key, const QString& sessionId)
{
    // The scripted key goes to whatever has the focus and cannot name a session, so the pane is
    // checked immediately before the press.
    if (!isSupersetPaneFocused(sessionId)) {
        log(QStringLiteral("Superset focused key refused: pane not focused session=%1").arg(sessionId));
        return false;
    }
    const ProcessResult result = m_deps.commands->run(ProcessRequest(
        QStringLiteral("/usr/bin/osascript"),
        {QStringLiteral("-e"), TerminalScripts::supersetFocusedKey(focusedKeyClause(key))}));
    if (!result.started) {
        log(QStringLiteral("Superset focused key failed to start session=%1 err=osascript could not be started")
                .arg(sessionId));
        return false;
    }
    // A script that started can still exit with an error; only success here stops the caller from
    // also sending the raw byte.
    if (result.succeeded())
        return true;
    log(QStringLiteral("Superset focused key failed session=%1 status=%2 err=%3")
            .arg(sessionId)
            .arg(result.exitCode)
            .arg(TextUtil::decodeStrict(result.standardError).value_or(QString())));
    return false;
}

// ---- Question-answer routes -------------------------------------------------------------------

TerminalInjectionResult TerminalInputInjector::injectSupersetTargetedTuiInput(const QString& text, const QString& tty)
{
    const QString path = normalizedTTY(tty);
    if (text.isEmpty())
        return {true, 0, std::nullopt};
    // The owner is checked before the host is contacted, so a tty shown by another program is
    // refused without a connection.
    if (!isSupersetTTY(path))
        return failed();
    // The key press by script is ruled out and the text goes in piece by piece, so the input
    // reaches the matching session whether or not its pane has the focus.
    const RawWrite write = supersetRawWrite(path, text, false, true);
    switch (write.kind) {
    case RawWrite::Kind::written:
        log(QStringLiteral("%1 Superset targeted tui input OK").arg(path));
        return {true, write.bytes, std::nullopt};
    // The count is passed on because some pieces may already be in the pane; the two other
    // failures report zero.
    case RawWrite::Kind::writeFailed: return {false, write.bytes, std::nullopt};
    case RawWrite::Kind::unavailable:
    case RawWrite::Kind::noMatchingSession: break;
    }
    return failed();
}

// Types through the keyboard into the owning application, unlike the targeted route, which writes
// to the session. Owner, session, focus and permission must all be settled first, because
// keystrokes cannot be taken back.
TerminalInjectionResult TerminalInputInjector::injectSupersetFocusedTuiInput(const QString& text, const QString& tty)
{
    const QString path = normalizedTTY(tty);
    if (text.isEmpty())
        return {true, 0, std::nullopt};
    if (!isSupersetTTY(path))
        return failed();
    const auto owner = ownerAppPID(path);
    // The owner is needed twice: without it the session is not looked up, and it is later the
    // target of the keystrokes.
    const auto session = owner ? supersetSessionIDForTTY(path) : std::nullopt;
    if (!session)
        return failed();
    // Keystrokes reach the application and not a chosen session, so with another pane in front the
    // text would land there.
    if (!isSupersetPaneFocused(*session)) {
        log(QStringLiteral("Superset focused tui input refused: pane not focused session=%1").arg(*session));
        return failed();
    }
    if (!checkAccessibilityTrust(true)) {
        log(QStringLiteral("Superset focused tui input refused: accessibility permission missing"));
        return failed();
    }
    if (!typeUnicodeKeystrokes(text, owner))
        return failed();
    log(QStringLiteral("%1 Superset focused tui input OK session=%2").arg(path, *session));
    return {true, utf8Length(text), std::nullopt};
}

// Types into whichever application owns the tty, with no test for Superset or for the focused
// pane. The permission is checked before the owner, so a missing one costs no process lookup.
TerminalInjectionResult TerminalInputInjector::injectTargetedKeyboardInput(const QString& tty, const QString& text)
{
    if (text.isEmpty())
        return {true, 0, std::nullopt};
    if (!m_deps.trust->isProcessTrusted()) {
        log(QStringLiteral("targeted keyboard refused: accessibility permission missing tty=%1").arg(tty));
        return failed();
    }
    const auto owner = ownerAppPID(normalizedTTY(tty));
    if (!owner) {
        log(QStringLiteral("targeted keyboard refused: no owner pid for tty=%1").arg(tty));
        return failed();
    }
    if (!typeUnicodeKeystrokes(text, owner))
        return failed();
    // typeUnicodeKeystrokes answers only yes or no, so success reports the full length of the text
    // and failure reports zero.
    return {true, utf8Length(text), std::nullopt};
}

// ---- Launch -----------------------------------------------------------------------------------

std::optional<TerminalInputInjector::SupersetLaunchResult> TerminalInputInjector::launchInSuperset(
    const QString& command, const QString& directory, const QMap<QString, QString>& environment, int columns, int rows)
{
    // Surrounding blanks and line ends are dropped, because the command is later typed with one
    // carriage return of its own. A blank command starts nothing.
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_deps.environment));
    if (!access) {
        log(QStringLiteral("Superset launch unavailable socket/token missing"));
        return std::nullopt;
    }
    const QString clientId = SupersetHost::newId(QStringLiteral("vestibrook-launch-"));
    // Opens the conversation on either connection. The role also completes the message id, so
    // "stream" gives vb_screen_auth_stream, and the shared client id ties the two together.
    auto authenticated = [&](SupersetConnection& connection, const QString& role) {
        if (!connection.isOpen()) {
            connection.logFailure();
            log(QStringLiteral("Superset launch %1 socket connect failed").arg(role));
            return false;
        }
        if (!connection.hello(QStringLiteral("vb_screen_auth_") + role, access->token, clientId, role)) {
            log(QStringLiteral("Superset launch %1 auth failed").arg(role));
            return false;
        }
        return true;
    };
    // The stream comes first, and both connections stay open until the launch ends, so the later
    // writes reuse the control connection.
    SupersetConnection stream(access->paths.socketPath, controlTimeout);
    if (!authenticated(stream, QStringLiteral("stream")))
        return std::nullopt;
    SupersetConnection control(access->paths.socketPath, controlTimeout);
    if (!authenticated(control, QStringLiteral("control")))
        return std::nullopt;

    // A new id matches no existing session, so createOrAttach creates one here, where the screen
    // reader uses the same request to attach.
    const QString sessionId = SupersetHost::newId(QStringLiteral("vestibrook-launch-"));
    QJsonObject env;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    // The host starts the user's own shell; Linux systems need not have any particular one.
    const QJsonObject payload{{QStringLiteral("sessionId"), sessionId},
                              {QStringLiteral("requestId"), SupersetHost::newId(QStringLiteral("vestibrook-launch-"))},
                              {QStringLiteral("cols"), std::max(columns, 40)},
                              {QStringLiteral("rows"), std::max(rows, 10)},
                              {QStringLiteral("cwd"), Paths::standardized(directory)},
                              {QStringLiteral("shell"), m_deps.environment.value(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"))},
                              {QStringLiteral("env"), env}};
    // The requested size has a floor of 40 columns and 10 rows: a call with 20 by 5 asks for 40 by
    // 10, while 120 by 30 goes out unchanged.
    const auto reply = control.request(
        SupersetConnection::message(QStringLiteral("vb_launch_create"), QStringLiteral("createOrAttach"), payload));
    if (!SupersetConnection::isOk(reply) || !reply->value(QStringLiteral("payload")).isObject()) {
        log(QStringLiteral("Superset launch createOrAttach failed"));
        return std::nullopt;
    }

    // A reply without a process id skips the lookup loop altogether and takes the same cleanup
    // path as a tty that never appears; the log then shows pid -1.
    const auto pid = SupersetHost::pidMember(reply->value(QStringLiteral("payload")).toObject());
    std::optional<QString> tty;
    // The shell may not have its terminal yet when the host replies, so the lookup is repeated
    // until a tty shows up or the attempts run out.
    for (int attempt = 0; pid && attempt < launchTTYAttempts && !tty; ++attempt) {
        if (attempt > 0)
            m_deps.pause(100ms);
        tty = ttyOfProcess(*pid);
    }
    // The session already exists at this point, so its shell is told to exit; otherwise a terminal
    // that nobody asked to keep would stay open.
    if (!tty) {
        log(QStringLiteral("Superset launch tty lookup failed session=%1 pid=%2").arg(sessionId).arg(pid.value_or(-1)));
        (void)control.write(QStringLiteral("vb_launch_cleanup_no_tty"), sessionId, QStringLiteral("exit\r"));
        return std::nullopt;
    }
    // Gives the new shell a moment to start before the command is typed into it.
    m_deps.pause(120ms);
    // The carriage return acts as Enter. Only the ends of the command were trimmed, so line breaks
    // inside it are sent as they are.
    if (!control.write(QStringLiteral("vb_launch_write"), sessionId, trimmed + QLatin1Char('\r'))) {
        log(QStringLiteral("Superset launch write failed session=%1").arg(sessionId));
        (void)control.write(QStringLiteral("vb_launch_cleanup"), sessionId, QStringLiteral("exit\r"));
        return std::nullopt;
    }
    const QString path = normalizedTTY(*tty);
    log(QStringLiteral("Superset launch OK session=%1 tty=%2 pid=%3").arg(sessionId, path).arg(*pid));
    // The pid holds a value here, because the loop cannot find a tty without one. Success means
    // that the command was handed to the session, not that it has run.
    return SupersetLaunchResult{sessionId, path, int(*pid)};
}
