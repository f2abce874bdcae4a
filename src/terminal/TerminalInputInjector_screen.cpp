// Reading what a terminal shows: asked of the program that owns the tty, through its own
// control interface (tmux, kitty, WezTerm, the Superset host, or the scripting of macOS terminals).
#include "terminal/TerminalInputInjector.h"

#include "terminal/SupersetHost.h"
#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TerminalScripts.h"
#include "terminal/TmuxPanes.h"

#include "platform/Clock.h"
#include "platform/TtyDevice.h"

using namespace TerminalInjectorSupport;

namespace {

// Each of the two connections in captureSupersetScreen gets this limit for itself; they do not
// share one budget.
constexpr auto screenTimeout = std::chrono::seconds(2);

// A screen of nothing but blank lines says nothing; any other is kept exactly as read.
std::optional<QString> unlessBlank(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

}  // namespace

// Serves a recent cached read or makes a fresh one. maxAge is in seconds, and zero or less
// bypasses the cache in both directions: nothing is looked up and nothing is stored.
std::optional<TerminalInputInjector::VisibleScreenSnapshot> TerminalInputInjector::captureVisibleScreen(
    const QString& tty, double maxAge)
{
    // A capture may run osascript or wait on sockets, so callers must be on a worker thread. On
    // the main thread the answer is empty even when a cached screen exists.
    if (m_deps.isMainThread())
        return std::nullopt;
    const QString path = normalizedTTY(tty);
    if (!m_deps.ttys->isUserTerminal(path))
        return std::nullopt;
    if (maxAge > 0) {
        const auto cached = m_visibleScreenCache.entry(path);
        // A maxAge of 0.5 becomes 500 ms: an entry exactly 500 ms old is still served, one of 501
        // ms is read anew. The snapshot keeps the time of its capture, so callers can tell how old
        // it is.
        if (cached && cached->first.msecsTo(m_deps.clock->now()) <= qint64(maxAge * 1000))
            return VisibleScreenSnapshot{cached->first, cached->second};
    }
    const std::optional<QString> text = captureByOwner(path);
    // Taken after the capture, so the age counts from the end of a slow read and not from its
    // start.
    const QDateTime now = m_deps.clock->now();
    // Runs before the test for missing text, so a failed read is handed to the cache function as
    // well.
    if (maxAge > 0)
        storeVisibleScreenSnapshot(text, path, now);
    if (!text)
        return std::nullopt;
    return VisibleScreenSnapshot{now, *text};
}

// ownerApplication normalizes the tty itself, so either form of the name may be passed.
bool TerminalInputInjector::isSupersetTTY(const QString& tty)
{
    const auto owner = ownerApplication(tty);
    return owner && owner->mentions(QStringLiteral("superset"));
}

bool TerminalInputInjector::isAppleTerminalTTY(const QString& tty)
{
    const auto owner = ownerApplication(tty);
    return owner && owner->isAppleTerminal();
}

// The first matching owner decides the route, and an owner without a branch gives nothing. The
// owner walk stops at a multiplexer, so a tmux pane shown inside another terminal is read through
// tmux and not through that terminal.
std::optional<QString> TerminalInputInjector::captureByOwner(const QString& tty)
{
    const auto owner = ownerApplication(tty);
    if (!owner)
        return std::nullopt;
    // The Superset reader makes its own test for an empty snapshot, so its result does not go
    // through unlessBlank.
    if (owner->mentions(QStringLiteral("superset")))
        return captureSupersetScreen(tty);
    if (owner->mentions(QStringLiteral("iterm")))
        return unlessBlank(captureByScript(TerminalScripts::iTermContents(), tty));
    if (owner->isAppleTerminal())
        return unlessBlank(captureByScript(TerminalScripts::terminalContents(), tty));
    if (owner->mentions(QStringLiteral("tmux"))) {
        const auto pane = m_tmux->paneForTTY(tty);
        return unlessBlank(pane ? m_tmux->capture(*pane) : std::nullopt);
    }
    if (owner->mentions(QStringLiteral("kitty")))
        return unlessBlank(captureKittyScreen(tty));
    if (owner->mentions(QStringLiteral("wezterm")))
        return unlessBlank(captureWezTermScreen(tty));
    return std::nullopt;
}

std::optional<QString> TerminalInputInjector::captureByScript(const QString& script, const QString& tty)
{
    // The tty travels as a script argument and is not pasted into the source, so it needs no
    // AppleScript quoting.
    return runAppleScript(script, {shortTTYName(tty)});
}

std::optional<QString> TerminalInputInjector::captureSupersetScreen(const QString& tty)
{
    const auto access = SupersetHost::access(SupersetHost::hostPaths(m_deps.environment));
    if (!access)
        return std::nullopt;
    // The attach request below must carry columns and rows, so the read is given up before
    // connecting when the size is unknown.
    const auto size = m_deps.ttys->windowSize(tty);
    if (!size) {
        log(QStringLiteral("Superset screen read skipped: tty size unavailable tty=%1").arg(tty));
        return std::nullopt;
    }
    // Both connections announce the same client id and differ only in role, stream or control. The
    // stream connection stays open until this method returns, though the requests go over control.
    const QString clientId = SupersetHost::newId(QStringLiteral("vestibrook-screen-"));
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
    // Naming the id of a listed session makes createOrAttach attach to it. The size is the one the
    // tty has now, and the fields added below go in only when their value is known.
    QJsonObject payload{{QStringLiteral("sessionId"), sessionId},
                        {QStringLiteral("requestId"), SupersetHost::newId(QStringLiteral("vestibrook-screen-"))},
                        {QStringLiteral("cols"), size->columns},
                        {QStringLiteral("rows"), size->rows},
                        {QStringLiteral("env"), QJsonObject()}};
    for (const QString& key : {QStringLiteral("workspaceId"), QStringLiteral("paneId")})
        if (session->value(key).isString())
            payload.insert(key, session->value(key));
    // The tab is looked up from the pane id; a pane without a known tab is sent without the field.
    if (session->value(QStringLiteral("paneId")).isString())
        if (const auto tab = SupersetHost::tabIdForPane(session->value(QStringLiteral("paneId")).toString()))
            payload.insert(QStringLiteral("tabId"), *tab);
    if (session->value(QStringLiteral("shell")).isString())
        payload.insert(QStringLiteral("shell"), session->value(QStringLiteral("shell")));
    if (const auto cwd = terminalCWD(tty))
        payload.insert(QStringLiteral("cwd"), *cwd);

    const auto reply = control.request(
        SupersetConnection::message(QStringLiteral("vb_screen_attach"), QStringLiteral("createOrAttach"), payload));
    if (!reply)
        return std::nullopt;
    // Whatever the host answered, the attach made for this read is undone.
    control.detach(sessionId);
    if (!SupersetConnection::isOk(reply))
        return std::nullopt;
    // A missing level yields an empty object or an undefined value in Qt, so the chain needs no
    // checks between steps; the string test below catches any gap.
    const QJsonValue snapshot = reply->value(QStringLiteral("payload")).toObject().value(QStringLiteral("snapshot"))
                                    .toObject().value(QStringLiteral("snapshotAnsi"));
    if (!snapshot.isString() || snapshot.toString().isEmpty())
        return std::nullopt;
    return snapshot.toString();
}
