/*
 * Finds, feeds, reads and starts sessions of the Superset terminal host over its local socket.
 * Work on an existing session follows one path: resolve socket path and token, connect, say hello,
 * list the sessions, match one by the tty of its process, then act on its sessionId. A trailing
 * control key can instead go out through osascript, and an answer through the keyboard; both need
 * the layout file to show the pane as focused first. No connection or session id is kept between
 * calls, so a result holds only for the moment it was read.
 */
#include "terminal/SupersetPanes.h"

#include "terminal/KeyboardInput.h"
#include "terminal/TerminalEnvironment.h"
#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TerminalScripts.h"
#include "terminal/TtyOwnership.h"

#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "platform/TtyDevice.h"

using namespace TerminalInjectorSupport;
using namespace std::chrono_literals;
using RawWrite = SupersetPanes::RawWriteResult;
using TerminalKeys::ControlKey;

namespace {

constexpr auto controlTimeout = std::chrono::seconds(2);
constexpr auto screenTimeout = std::chrono::seconds(2);
constexpr auto rawWriteTimeout = std::chrono::seconds(3);
constexpr qsizetype rawWriteChunk = 4096;
// One immediate lookup and 30 more, each after a 100 ms pause, give a new shell about 3 seconds to
// show up with a tty.
constexpr int launchTTYAttempts = 31;

// What the session's program reads when the key is pressed. A newline is sent as a carriage
// return, because that is what Enter produces in a terminal. A control letter is its code less
// 0x40, so U, 0x55, becomes 0x15.
QString rawBytes(ControlKey key)
{
    using Key = ControlKey;
    // There is no default case, so a compiler that checks enum switches can point out a key added
    // without bytes here. Such a key would give an empty string, which sendWrite counts as written
    // without sending anything.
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

// The AppleScript clause that presses the key, placed into the script sendFocusedKey runs. Keep
// its cases in step with rawBytes: writeLiteralAndKey tries this form first and falls back to the
// bytes, so both must mean the same key.
QString focusedKeyClause(ControlKey key)
{
    using Key = ControlKey;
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
    // A missing key yields an undefined value, which is not an object either, so absence and a
    // wrong type end the same way.
    const QJsonValue value = parent.value(key);
    if (!value.isObject())
        return std::nullopt;
    // A single member of another type rejects the whole map. Callers can therefore use toString()
    // on the members without a number or null passing for an empty string. An empty object is
    // accepted.
    for (const QJsonValue& member : value.toObject())
        if (!member.isString())
            return std::nullopt;
    return value.toObject();
}

}  // namespace

// The services are held by reference and must outlive this object; the environment and the pause
// function are its own. Nothing is connected here.
SupersetPanes::SupersetPanes(QProcessEnvironment environment, TtyDevice& ttys, CommandRunner& commands,
                             TtyOwnership& ownership, TerminalEnvironment& terminals, KeyboardInput& keyboard,
                             Pause pause)
    : m_environment(std::move(environment)),
      m_ttys(ttys),
      m_commands(commands),
      m_ownership(ownership),
      m_terminals(terminals),
      m_keyboard(keyboard),
      m_pause(std::move(pause))
{
}

// ---- Sessions and ttys ------------------------------------------------------------------------

std::optional<QString> SupersetPanes::sessionIdForTTY(const QString& tty)
{
    // Each step runs only when the one before it gave a value, so a missing socket or token, a
    // failed listing and a tty without a session all come back as absent.
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_environment));
    const auto sessions = access ? SupersetHost::listSessions(*access, {QStringLiteral("vb_screen_auth_control"),
                                                                        QStringLiteral("vestibrook-input-"),
                                                                        QStringLiteral("vb_input_list")})
                                 : std::nullopt;
    const auto session = sessions ? SupersetHost::sessionOnTTY(*sessions, tty, ttyLookup()) : std::nullopt;
    if (!session)
        return std::nullopt;
    return session->value(QStringLiteral("sessionId")).toString();
}

// The reverse of sessionIdForTTY. The listing is walked for the id, and the tty is then taken from
// the session's process through ttyLookup().
std::optional<QString> SupersetPanes::ttyForSession(const QString& sessionId)
{
    const QString id = sessionId.trimmed();
    // A blank id leaves the access absent, which also skips the listing, so no connection is made
    // for it.
    const auto access = id.isEmpty() ? std::nullopt : SupersetHost::access(SupersetHost::hostPaths(m_environment));
    const auto sessions = access ? SupersetHost::listSessions(*access, {QStringLiteral("vb_screen_auth_control"),
                                                                        QStringLiteral("vestibrook-pane-"),
                                                                        QStringLiteral("vb_pane_list")})
                                 : std::nullopt;
    if (!sessions)
        return std::nullopt;
    return SupersetHost::ttyOfSession(*sessions, id, ttyLookup());
}

// Fits m_ownership to the callback that the session walks expect. The lambda captures this, so it
// must not be kept beyond the life of this object; the callers here use it within one call.
SupersetHost::TTYOfProcess SupersetPanes::ttyLookup()
{
    return [this](pid_t pid) { return m_ownership.ttyOfProcess(pid); };
}

// ---- Raw write --------------------------------------------------------------------------------

RawWrite SupersetPanes::rawWrite(const QString& tty, const QString& text, bool allowFocusedKey,
                                                 bool perKeystroke)
{
    // Nothing to type counts as written before the host is even looked for, so this succeeds with
    // no host running.
    if (text.isEmpty())
        return {RawWrite::Kind::written, 0};
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_environment));
    if (!access) {
        log(QStringLiteral("Superset raw fallback unavailable socket/token missing"));
        return {RawWrite::Kind::unavailable, 0};
    }
    // The constructor connects at once. The 3 seconds bound the connect and then each request
    // separately, not the whole write.
    SupersetConnection host(access->paths.socketPath, rawWriteTimeout);
    // This switch only chooses the log line, so that each kind of failure can be told apart.
    // Whether to go on is decided by isOpen() below.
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
    // The listing and the write below travel over this same connection, so the token has to be
    // accepted first. A refusal is reported as unavailable, which tells the caller that no text
    // has gone out yet.
    if (!host.hello(QStringLiteral("vb_auth"), access->token, SupersetHost::newId(QString()), QStringLiteral("control"),
                    rawWriteChunk)) {
        log(QStringLiteral("Superset raw fallback auth failed"));
        return {RawWrite::Kind::unavailable, 0};
    }
    const auto sessions = host.listSessions(QStringLiteral("vb_list"), rawWriteChunk);
    if (!sessions) {
        log(QStringLiteral("Superset raw fallback listSessions failed"));
        return {RawWrite::Kind::unavailable, 0};
    }
    // The host knows sessions by id and not by tty, so the match goes through the process of each
    // one. No match is kept apart from unavailable: here the host did answer, but none of its
    // sessions runs on this tty.
    const auto session = SupersetHost::sessionOnTTY(*sessions, tty, ttyLookup());
    if (!session) {
        log(QStringLiteral("Superset raw fallback no session matched tty=%1").arg(shortTTYName(tty)));
        return {RawWrite::Kind::noMatchingSession, 0};
    }
    const QString sessionId = session->value(QStringLiteral("sessionId")).toString();
    // The keystroke route paces the text in chunks and ignores allowFocusedKey. The other route
    // sends the text in one write and treats a trailing control key on its own.
    return perKeystroke ? writeKeystrokes(host, sessionId, text, tty)
                        : writeLiteralAndKey(host, sessionId, text, tty, allowFocusedKey);
}

// One write request on an authenticated connection, with the failure logged here so callers only
// pass the result on. Empty text succeeds without a request, which lets writeLiteralAndKey hand
// over an empty literal when the text is just a control key.
bool SupersetPanes::sendWrite(SupersetConnection& host, const QString& sessionId, const QString& text,
                                              const QString& tty)
{
    if (text.isEmpty())
        return true;
    if (host.write(QStringLiteral("vb_write"), sessionId, text, rawWriteChunk))
        return true;
    log(QStringLiteral("Superset raw fallback write failed tty=%1 session=%2").arg(shortTTYName(tty), sessionId));
    return false;
}

// Sends the chunks in order and stops at the first one the host does not confirm. The byte count
// then covers just the confirmed chunks, so a failure still tells how much of the text the session
// was given.
RawWrite SupersetPanes::writeKeystrokes(SupersetConnection& host, const QString& sessionId,
                                                        const QString& text, const QString& tty)
{
    int written = 0;
    for (const QString& chunk : TerminalKeys::keyChunks(text)) {
        if (!sendWrite(host, sessionId, chunk, tty))
            return {RawWrite::Kind::writeFailed, written};
        written += utf8Length(chunk);
        // The wait gives the program time to handle one key before the next arrives. It follows
        // the last chunk too, so 10 chunks add 450 ms on top of the replies.
        m_pause(45ms);
    }
    return {RawWrite::Kind::written, written};
}

// Text and trailing key go out as two separate steps. When the text splits into "ls" and Return,
// "ls" is written, 80 ms pass, and Return follows, as a key press if that is allowed and possible
// and as raw bytes otherwise.
RawWrite SupersetPanes::writeLiteralAndKey(SupersetConnection& host, const QString& sessionId,
                                                           const QString& text, const QString& tty,
                                                           bool allowFocusedKey)
{
    const TerminalKeys::SplitText split = TerminalKeys::splitTrailingControlKey(text);
    if (!sendWrite(host, sessionId, split.literal, tty))
        return {RawWrite::Kind::writeFailed, 0};
    if (!split.key)
        return {RawWrite::Kind::written, utf8Length(text)};
    // The gap keeps the key from arriving together with the text before it. A key on its own has
    // nothing to wait for.
    if (!split.literal.isEmpty())
        m_pause(80ms);
    // False covers an unfocused pane as well as a failed osascript; in either case the key is
    // written to the session itself, which needs no focus.
    if (allowFocusedKey && sendFocusedKey(*split.key, sessionId))
        return {RawWrite::Kind::written, utf8Length(text)};
    log(QStringLiteral("Superset focused key unavailable; using target-session raw control tty=%1 session=%2")
            .arg(shortTTYName(tty), sessionId));
    if (sendWrite(host, sessionId, rawBytes(*split.key), tty))
        return {RawWrite::Kind::written, utf8Length(text)};
    // The literal is already in the session at this point, so its length is reported with the
    // failure: 2 for "ls" followed by a Return that could not be written.
    return {RawWrite::Kind::writeFailed, utf8Length(split.literal)};
}

// ---- Focused pane -----------------------------------------------------------------------------

bool SupersetPanes::isPaneFocused(const QString& paneId)
{
    // The layout file is read again on each call, since the focus can change at any time between
    // two of them.
    const auto tabs = SupersetHost::layoutTabsState();
    // toObject() turns a missing or mistyped level into an empty object, so an unknown pane ends
    // as an undefined tabId and is caught by the isString() test below.
    const QJsonValue tabId = tabs ? tabs->value(QStringLiteral("panes")).toObject().value(paneId).toObject().value(
                                        QStringLiteral("tabId"))
                                  : QJsonValue();
    const auto activeTabs = tabs ? stringMap(*tabs, QStringLiteral("activeTabIds")) : std::nullopt;
    const auto focusedPanes = tabs ? stringMap(*tabs, QStringLiteral("focusedPaneIds")) : std::nullopt;
    // A gap in the layout counts as not focused. Callers go on to send keys to whatever has the
    // focus, so a guess here could type into the wrong pane.
    if (!tabId.isString() || !activeTabs || !focusedPanes) {
        log(QStringLiteral("Superset focused pane check unavailable session=%1").arg(paneId));
        return false;
    }
    const QString tab = tabId.toString();
    bool active = false;
    // The tab ids are the values of this map, so the tab may be active under any of its keys; the
    // keys themselves do not matter here.
    for (const QJsonValue& value : *activeTabs)
        active = active || value.toString() == tab;
    const bool focused = focusedPanes->value(tab).toString() == paneId;
    // Both conditions are needed. If pane p1 is the focused one of tab t1 while t2 is the active
    // tab, focused is true and active is false, and keys would land in t2, so the answer is false.
    if (active && focused)
        return true;
    log(QStringLiteral("Superset pane not focused session=%1 tab=%2 active=%3 focused=%4")
            .arg(paneId, tab, flag(active), flag(focused)));
    return false;
}

// Presses the key through osascript. The clause it passes names a key but no session, so the press
// is only right while the pane has the focus, and the check has to come directly before it.
bool SupersetPanes::sendFocusedKey(ControlKey key, const QString& sessionId)
{
    // The session id is looked up as a pane id. A session whose id is not a key under "panes" in
    // the layout is therefore refused, and the caller falls back to raw bytes.
    if (!isPaneFocused(sessionId)) {
        log(QStringLiteral("Superset focused key refused: pane not focused session=%1").arg(sessionId));
        return false;
    }
    const ProcessResult result = m_commands.run(ProcessRequest(
        QStringLiteral("/usr/bin/osascript"),
        {QStringLiteral("-e"), TerminalScripts::supersetFocusedKey(focusedKeyClause(key))}));
    // A process that never started has no exit status worth logging, so this case gets its own
    // message ahead of the status check.
    if (!result.started) {
        log(QStringLiteral("Superset focused key failed to start session=%1 err=osascript could not be started")
                .arg(sessionId));
        return false;
    }
    if (result.succeeded())
        return true;
    log(QStringLiteral("Superset focused key failed session=%1 status=%2 err=%3")
            .arg(sessionId)
            .arg(result.exitCode)
            .arg(TextUtil::decodeStrict(result.standardError).value_or(QString())));
    return false;
}

// ---- Question-answer routes -------------------------------------------------------------------

// An empty answer needs no pane; a tty Superset does not show has none.
std::optional<TerminalInjectionResult> SupersetPanes::answerWithoutTyping(const QString& text, const QString& path)
{
    if (text.isEmpty())
        return TerminalInjectionResult{true, 0, std::nullopt};
    if (!m_ownership.isSupersetTTY(path))
        return TerminalInjectionResult::notDelivered();
    // Absent means the question is still open and the caller has to type the text. A present
    // result is final and is returned as it stands.
    return std::nullopt;
}

// Writes the answer key by key to the session on the tty. The host addresses that session by id,
// so neither the focus nor the accessibility permission plays a part.
TerminalInjectionResult SupersetPanes::injectTargetedTuiInput(const QString& text, const QString& tty)
{
    const QString path = normalizedTTY(tty);
    if (const auto answer = answerWithoutTyping(text, path))
        return *answer;
    const RawWrite write = rawWrite(path, text, false, true);
    switch (write.kind) {
    case RawWrite::Kind::written:
        log(QStringLiteral("%1 Superset targeted tui input OK").arg(path));
        return {true, write.bytes, std::nullopt};
    // Part of the answer may already be in the session, so the count goes back with the failure.
    // If the third chunk is refused, it covers the first two.
    case RawWrite::Kind::writeFailed: return {false, write.bytes, std::nullopt};
    // In both cases rawWrite returned before its first write, so the whole answer can still be
    // typed by another route without doubling any of it.
    case RawWrite::Kind::unavailable:
    case RawWrite::Kind::noMatchingSession: break;
    }
    return TerminalInjectionResult::notDelivered();
}

// Types the answer through the keyboard instead of the host. The conditions are checked in order,
// namely owner, session, focus and permission, and the first one missing ends the call before a
// key is sent.
TerminalInjectionResult SupersetPanes::injectFocusedTuiInput(const QString& text, const QString& tty)
{
    const QString path = normalizedTTY(tty);
    if (const auto answer = answerWithoutTyping(text, path))
        return *answer;
    const auto owner = m_ownership.ownerAppPID(path);
    // Looking up the session takes a connection to the host, so it is skipped when no application
    // owns the tty. The owner's pid is needed again for the typing.
    const auto session = owner ? sessionIdForTTY(path) : std::nullopt;
    if (!session)
        return TerminalInjectionResult::notDelivered();
    if (!isPaneFocused(*session)) {
        log(QStringLiteral("Superset focused tui input refused: pane not focused session=%1").arg(*session));
        return TerminalInjectionResult::notDelivered();
    }
    // Key events sent to another application need the macOS accessibility permission. It is
    // checked last, when there is a focused pane for the keys to go to.
    if (!m_keyboard.checkAccessibilityTrust(true)) {
        log(QStringLiteral("Superset focused tui input refused: accessibility permission missing"));
        return TerminalInjectionResult::notDelivered();
    }
    if (!m_keyboard.typeUnicodeKeystrokes(text, owner))
        return TerminalInjectionResult::notDelivered();
    log(QStringLiteral("%1 Superset focused tui input OK session=%2").arg(path, *session));
    return {true, utf8Length(text), std::nullopt};
}

// ---- Screen ---------------------------------------------------------------------------------

std::optional<QString> SupersetPanes::captureScreen(const QString& tty)
{
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_environment));
    if (!access)
        return std::nullopt;
    // The attach below has to state a size. Without the real one the read is given up, rather than
    // attaching to a live session with made-up dimensions.
    const auto size = m_ttys.windowSize(tty);
    if (!size) {
        log(QStringLiteral("Superset screen read skipped: tty size unavailable tty=%1").arg(tty));
        return std::nullopt;
    }
    // Both connections say hello with this one id, so the host can take them as the stream and
    // control roles of a single client.
    const QString clientId = SupersetHost::newId(QStringLiteral("vestibrook-screen-"));
    // This connection carries nothing after its hello, but it stays open until the function
    // returns, so the client has both roles during the attach.
    SupersetConnection stream(access->paths.socketPath, screenTimeout);
    stream.logFailure();
    if (!stream.hello(QStringLiteral("vb_screen_auth_stream"), access->token, clientId, QStringLiteral("stream")))
        return std::nullopt;
    SupersetConnection control(access->paths.socketPath, screenTimeout);
    control.logFailure();
    if (!control.hello(QStringLiteral("vb_screen_auth_control"), access->token, clientId, QStringLiteral("control")))
        return std::nullopt;
    const auto sessions = control.listSessions(QStringLiteral("vb_screen_list"));
    const auto session = sessions ? SupersetHost::sessionOnTTY(*sessions, tty, ttyLookup())
                                  : std::nullopt;
    if (!session)
        return std::nullopt;

    const QString sessionId = session->value(QStringLiteral("sessionId")).toString();
    QJsonObject payload{{QStringLiteral("sessionId"), sessionId},
                        {QStringLiteral("requestId"), SupersetHost::newId(QStringLiteral("vestibrook-screen-"))},
                        {QStringLiteral("cols"), size->columns},
                        {QStringLiteral("rows"), size->rows},
                        {QStringLiteral("env"), QJsonObject()}};
    // These are handed back as the host listed them, and left out when the listing has no string
    // for them, so no empty id is sent.
    for (const QString& key : {QStringLiteral("workspaceId"), QStringLiteral("paneId")})
        if (session->value(key).isString())
            payload.insert(key, session->value(key));
    // The tab is looked up in the layout file by pane id. The file may be unreadable or not know
    // the pane, and then the field is left out.
    if (session->value(QStringLiteral("paneId")).isString())
        if (const auto tab = SupersetHost::tabIdForPane(session->value(QStringLiteral("paneId")).toString()))
            payload.insert(QStringLiteral("tabId"), *tab);
    if (session->value(QStringLiteral("shell")).isString())
        payload.insert(QStringLiteral("shell"), session->value(QStringLiteral("shell")));
    if (const auto cwd = m_terminals.workingDirectory(tty))
        payload.insert(QStringLiteral("cwd"), *cwd);

    const auto reply = control.request(
        SupersetConnection::message(QStringLiteral("vb_screen_attach"), QStringLiteral("createOrAttach"), payload));
    if (!reply)
        return std::nullopt;
    // Whatever the host answered, the attach made for this read is undone.
    control.detach(sessionId);
    if (!SupersetConnection::isOk(reply))
        return std::nullopt;
    // The text lies at payload, snapshot, snapshotAnsi; a missing level ends as a non-string. An
    // empty snapshot counts as no screen, while one made only of blanks is returned unchanged.
    const QJsonValue snapshot = reply->value(QStringLiteral("payload")).toObject().value(QStringLiteral("snapshot"))
                                    .toObject().value(QStringLiteral("snapshotAnsi"));
    if (!snapshot.isString() || snapshot.toString().isEmpty())
        return std::nullopt;
    return snapshot.toString();
}

// ---- Launch -----------------------------------------------------------------------------------

std::optional<SupersetPanes::LaunchResult> SupersetPanes::launch(
    const QString& command, const QString& directory, const QMap<QString, QString>& environment, int columns, int rows)
{
    // A carriage return is added when the command is written, so a line end of its own would
    // submit an extra empty line: "ls\n" goes out as "ls\r".
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_environment));
    if (!access) {
        log(QStringLiteral("Superset launch unavailable socket/token missing"));
        return std::nullopt;
    }
    const QString clientId = SupersetHost::newId(QStringLiteral("vestibrook-launch-"));
    // Checks and authenticates one connection in the given role. The request id is built from the
    // role, giving "vb_screen_auth_stream" or "vb_screen_auth_control", the same ids captureScreen
    // uses.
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
    // Both connections live until launch returns, so the control one is still there for the
    // cleanup writes further down.
    SupersetConnection stream(access->paths.socketPath, controlTimeout);
    if (!authenticated(stream, QStringLiteral("stream")))
        return std::nullopt;
    SupersetConnection control(access->paths.socketPath, controlTimeout);
    if (!authenticated(control, QStringLiteral("control")))
        return std::nullopt;

    // The new UUID means that no session has this id yet, so "createOrAttach" creates one instead
    // of attaching.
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
                              {QStringLiteral("shell"), m_environment.value(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"))},
                              {QStringLiteral("env"), env}};
    // The size sent is never below 40 columns by 10 rows: a request for 20 by 30 goes out as 40 by
    // 30.
    const auto reply = control.request(
        SupersetConnection::message(QStringLiteral("vb_launch_create"), QStringLiteral("createOrAttach"), payload));
    if (!SupersetConnection::isOk(reply) || !reply->value(QStringLiteral("payload")).isObject()) {
        log(QStringLiteral("Superset launch createOrAttach failed"));
        return std::nullopt;
    }

    const auto pid = SupersetHost::pidMember(reply->value(QStringLiteral("payload")).toObject());
    std::optional<QString> tty;
    // The tty may not be visible as soon as the host replies, so it is polled until found. Without
    // a usable pid the loop does not run at all, and the failure below is logged with pid -1.
    for (int attempt = 0; pid && attempt < launchTTYAttempts && !tty; ++attempt) {
        if (attempt > 0)
            m_pause(100ms);
        tty = m_ownership.ttyOfProcess(*pid);
    }
    // The session already exists, and the caller will never learn its id. Typing "exit" asks its
    // shell to end, and the outcome is ignored because the launch has failed either way.
    if (!tty) {
        log(QStringLiteral("Superset launch tty lookup failed session=%1 pid=%2").arg(sessionId).arg(pid.value_or(-1)));
        (void)control.write(QStringLiteral("vb_launch_cleanup_no_tty"), sessionId, QStringLiteral("exit\r"));
        return std::nullopt;
    }
    // A process can have its tty before its shell is reading input, so the command is held back a
    // little longer.
    m_pause(120ms);
    // The command is typed into the shell and submitted with a carriage return, so the shell
    // parses it. Success means that the host took the write, not that the command ran well.
    if (!control.write(QStringLiteral("vb_launch_write"), sessionId, trimmed + QLatin1Char('\r'))) {
        log(QStringLiteral("Superset launch write failed session=%1").arg(sessionId));
        (void)control.write(QStringLiteral("vb_launch_cleanup"), sessionId, QStringLiteral("exit\r"));
        return std::nullopt;
    }
    const QString path = normalizedTTY(*tty);
    // pid has a value here, because a tty is found only inside the loop that requires one. It is
    // the process from the host's reply, not that of the command typed into it.
    log(QStringLiteral("Superset launch OK session=%1 tty=%2 pid=%3").arg(sessionId, path).arg(*pid));
    return LaunchResult{sessionId, path, int(*pid)};
}
