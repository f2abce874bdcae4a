/*
 * Finds the editor terminal that belongs to a session and sends it a prompt or an interrupt over
 * the editor's local socket. The two free functions at the end build a default client. The client
 * reads the registry files, asks each bridge for its terminals, pools the answers and lets
 * chooseBridgeTarget pick one, and only then sends the real request to the bridge that listed it.
 * Every request has its own connection, and nothing is cached between calls, so the choice rests
 * on what the editors report at that moment. Failures travel as values in the variants until
 * deliveryOrLog turns them into a log line and an empty result.
 */
#include "terminal/IDETerminalBridgeClient.h"

#include "platform/Paths.h"
#include "terminal/TerminalInjectorSupport.h"
#include "terminal/UnixStreamSocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <csignal>
#include <unistd.h>

namespace {

using BridgeError = IDETerminalBridgeError;
using BridgeErrorKind = IDETerminalBridgeError::Kind;
using Terminal = IDETerminalBridgeClient::Terminal;
using Target = IDETerminalBridgeClient::TerminalTarget;
using TerminalInjectorSupport::orNil;

// Serves opening, writing and reading alike, so connectFailed can also mean that an open
// connection broke later; the socket's error text tells which. The path is used only for
// pathTooLong.
BridgeError bridgeErrorFrom(UnixStreamSocket::Status status, const UnixStreamSocket& socket, const QString& path)
{
    switch (status) {
    case UnixStreamSocket::Status::pathTooLong: return {BridgeErrorKind::socketPathTooLong, path};
    case UnixStreamSocket::Status::notUserSocket: return {BridgeErrorKind::connectFailed, QStringLiteral("not a socket of this user")};
    case UnixStreamSocket::Status::timedOut: return {BridgeErrorKind::responseTimeout};
    case UnixStreamSocket::Status::closed: return {BridgeErrorKind::connectionClosed};
    case UnixStreamSocket::Status::tooLarge: return {BridgeErrorKind::invalidResponse, QStringLiteral("response line too large")};
    case UnixStreamSocket::Status::ok:
    case UnixStreamSocket::Status::failed: break;
    }
    return {BridgeErrorKind::connectFailed, socket.errorText()};
}

// Another user's editor is not ours to type into, even when its process exists.
bool isOwnLiveProcess(qint64 pid)
{
    // Signal 0 delivers nothing and only checks that the process exists and may be signalled. The
    // range check comes first because kill() takes 0 and negative numbers as process groups, and a
    // number too large for pid_t would change in the cast.
    return pid >= 1 && pid <= std::numeric_limits<pid_t>::max() && ::kill(pid_t(pid), 0) == 0;
}

// isFile() follows symbolic links, so a link to a regular file would pass without the separate
// isSymLink() test.
bool isOwnRegularFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.ownerId() == ::geteuid();
}

QString defaultAppName(const QString& kind)
{
    if (kind == u"cursor")
        return QStringLiteral("Cursor");
    if (kind == u"windsurf")
        return QStringLiteral("Windsurf");
    if (kind == u"codium")
        return QStringLiteral("VSCodium");
    return QStringLiteral("VS Code");
}

// A missing key and a value of another type both give no value, while an empty string is kept as a
// value.
std::optional<QString> optionalString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// Brings both sides of a path comparison to one form. A blank path becomes no value, so it cannot
// stand for a real folder.
std::optional<QString> pathKey(const std::optional<QString>& path)
{
    const QString trimmed = path.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return Paths::standardized(trimmed);
}

bool matchesProject(const Terminal& terminal, const std::optional<QString>& project)
{
    // Without this return, a session with no project would match every terminal with no cwd, since
    // two empty optionals compare equal.
    if (!project)
        return false;
    // Folders must be equal, not nested: for project /home/u/app a terminal in /home/u/app/src
    // matches only if /home/u/app is among its workspace folders.
    if (pathKey(terminal.cwd) == project)
        return true;
    return std::any_of(terminal.workspaceFolders.begin(), terminal.workspaceFolders.end(),
                       [&](const QString& folder) { return pathKey(folder) == project; });
}

template <typename Keep>
QList<Target> filtered(const QList<Target>& targets, Keep keep)
{
    QList<Target> kept;
    std::copy_if(targets.begin(), targets.end(), std::back_inserter(kept), keep);
    return kept;
}

// Two or more members count the same as none, which is how the choice below refuses to guess.
std::optional<Target> onlyMember(const QList<Target>& targets)
{
    return targets.size() == 1 ? std::optional(targets.first()) : std::nullopt;
}

}  // namespace

// The tty is the strongest hint, project and agent together the fallback. A project alone never
// selects a terminal: without an agent hint projectAgent is empty, and only a tty match can
// succeed.
std::optional<Target> IDETerminalBridgeClient::chooseBridgeTarget(const QList<TerminalTarget>& candidates, const SessionHints& hints)
{
    const auto project = pathKey(hints.projectPath);
    const auto inProject = [&](const Target& target) { return matchesProject(target.terminal, project); };
    const auto mentionsAgent = [&](const Target& target) {
        return terminalMatchesAgent(target.terminal, hints.agent);
    };
    const QList<Target> projectAgent = filtered(filtered(candidates, inProject), mentionsAgent);
    const auto tty = normalizeBridgeTTY(hints.tty);
    const QList<Target> sameTTY = tty ? filtered(candidates, [&](const Target& target) {
        return normalizeBridgeTTY(target.terminal.tty) == tty;
    }) : QList<Target>();
    // Reached with no usable tty hint and also when no terminal reports that tty, for example
    // because the bridge sends none.
    if (sameTTY.isEmpty())
        return onlyMember(projectAgent);
    // A lone tty match wins if it mentions the agent or if nothing else fits project and agent.
    // Otherwise the tty is doubted: if it points at a plain "zsh" terminal while one other
    // terminal in the project mentions "codex", that other one is chosen, and with two such
    // terminals none is.
    if (sameTTY.size() == 1) {
        if (mentionsAgent(sameTTY.first()) || projectAgent.isEmpty())
            return sameTTY.first();
        return onlyMember(projectAgent);
    }
    // Several terminals claim the tty, so the project narrows them first and the agent second. If
    // the agent does not leave exactly one, a single terminal in the project is still accepted
    // without mentioning the agent.
    const QList<Target> ttyProject = filtered(sameTTY, inProject);
    if (const auto target = onlyMember(filtered(ttyProject, mentionsAgent)))
        return target;
    return onlyMember(ttyProject);
}

QString IDETerminalBridgeError::description() const
{
    switch (kind) {
    case BridgeErrorKind::socketPathTooLong: return QStringLiteral("IDE terminal bridge socket path is too long: ") + detail;
    case BridgeErrorKind::connectFailed: return QStringLiteral("IDE terminal bridge connect failed: ") + detail;
    case BridgeErrorKind::invalidResponse: return QStringLiteral("IDE terminal bridge returned an invalid response: ") + detail;
    // The bridge's own message is passed on without a prefix.
    case BridgeErrorKind::requestFailed: return detail;
    case BridgeErrorKind::noTarget: return QStringLiteral("No exact IDE terminal bridge target");
    case BridgeErrorKind::responseTimeout: return QStringLiteral("IDE terminal bridge response timed out");
    case BridgeErrorKind::connectionClosed: return QStringLiteral("IDE terminal bridge connection closed");
    case BridgeErrorKind::malformedJson: return QStringLiteral("IDE terminal bridge returned malformed JSON: ") + detail;
    }
    return detail;
}

// Copies only what names the terminal and its bridge; the token and the pid stay behind in the
// registry entry.
IDETerminalBridgeDelivery IDETerminalBridgeClient::TerminalTarget::delivery() const
{
    return {registry.kind, registry.appName, terminal.name, terminal.terminalId, registry.socketPath};
}

IDETerminalBridgeClient::IDETerminalBridgeClient(QString registryDirectory, int timeoutSeconds, qsizetype maxLineBytes)
    : m_registryDirectory(std::move(registryDirectory)), m_timeoutSeconds(timeoutSeconds), m_maxLineBytes(maxLineBytes)
{
}

QString IDETerminalBridgeClient::defaultRegistryDirectory()
{
    return Paths::home(QStringLiteral(".vestibrook/ide-bridges"));
}

// The first listed word found anywhere in the text decides, so "Visual Studio Code - Insiders"
// gives "vscode" and "Codeium" gives "windsurf". Unknown text comes back in lower case rather than
// as no value, so a caller that needs a known kind must check for it.
std::optional<QString> IDETerminalBridgeClient::normalizeBridgeKind(const QString& text)
{
    const QString lower = text.trimmed().toLower();
    if (lower.isEmpty())
        return std::nullopt;
    static const QList<std::pair<QString, QString>> kinds{
        {QStringLiteral("cursor"), QStringLiteral("cursor")},     {QStringLiteral("windsurf"), QStringLiteral("windsurf")},
        {QStringLiteral("codeium"), QStringLiteral("windsurf")},  {QStringLiteral("vscodium"), QStringLiteral("codium")},
        {QStringLiteral("codium"), QStringLiteral("codium")},     {QStringLiteral("vscode"), QStringLiteral("vscode")},
        {QStringLiteral("visual studio code"), QStringLiteral("vscode")},
    };
    for (const auto& [word, kind] : kinds)
        if (lower.contains(word))
            return kind;
    return lower;
}

std::optional<IDETerminalBridgeClient::Registry> IDETerminalBridgeClient::parseBridgeRegistry(const QString& fileName) const
{
    const QString path = QDir(m_registryDirectory).filePath(fileName);
    QFile file(path);
    // The file carries the bridge's token: only this user's own files are believed.
    if (!isOwnRegularFile(path) || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // At most 64 KiB is read. A longer file is cut off, fails to parse and yields an empty object,
    // which the field checks below reject.
    const QJsonObject object = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    const QJsonValue socketPath = object.value(QStringLiteral("socketPath"));
    const QJsonValue token = object.value(QStringLiteral("token"));
    const QJsonValue pid = object.value(QStringLiteral("pid"));
    if (!socketPath.isString() || !token.isString() || !pid.isDouble() || socketPath.toString().isEmpty()
        || token.toString().isEmpty())
        return std::nullopt;
    // The part of the file name before the first hyphen sets the kind: "cursor-4121.json" gives
    // "cursor".
    const QString firstPiece = fileName.split(u'-', Qt::SkipEmptyParts).value(0);
    const auto kind = normalizeBridgeKind(firstPiece);
    if (!kind)
        return std::nullopt;
    // A kind inside the file is optional, but if given it must agree with the file name after
    // normalizing: "Visual Studio Code" fits vscode-7.json, "Cursor" does not.
    if (const auto declared = normalizeBridgeKind(object.value(QStringLiteral("kind")).toString()); declared && declared != kind)
        return std::nullopt;
    static const QStringList supported{QStringLiteral("vscode"), QStringLiteral("cursor"), QStringLiteral("windsurf"),
                                       QStringLiteral("codium")};
    // JSON numbers arrive as doubles, so a pid such as 12.5 is refused by comparing it with its
    // whole part. The process and socket checks drop files left behind by an editor that has
    // exited.
    const double pidNumber = pid.toDouble();
    if (!supported.contains(*kind) || pidNumber != qint64(pidNumber) || !isOwnLiveProcess(qint64(pidNumber))
        || !QFileInfo::exists(socketPath.toString()))
        return std::nullopt;
    const QJsonValue appName = object.value(QStringLiteral("appName"));
    return Registry{*kind, appName.isString() ? appName.toString() : defaultAppName(*kind), pid_t(pidNumber),
                    socketPath.toString(), token.toString()};
}

QList<IDETerminalBridgeClient::Registry> IDETerminalBridgeClient::loadBridgeRegistries() const
{
    QList<Registry> registries;
    const QStringList names = QDir(m_registryDirectory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (!name.endsWith(QLatin1String(".json")))
            continue;
        if (auto registry = parseBridgeRegistry(name))
            registries << *registry;
    }
    return registries;
}

// Sends one request on a fresh connection and reads lines until the matching reply, a socket error
// or malformed JSON ends the call.
IDETerminalBridgeClient::Reply IDETerminalBridgeClient::sendBridgeRequest(const Registry& registry, const QString& method,
                                                                          const QJsonObject& params) const
{
    // The second limit is four times the first: the default of 2 seconds gives 2 and 8.
    const std::chrono::seconds idle(m_timeoutSeconds);
    UnixStreamSocket socket(registry.socketPath, {idle, idle * 4, false});
    if (socket.openStatus() != UnixStreamSocket::Status::ok)
        return bridgeErrorFrom(socket.openStatus(), socket, registry.socketPath);
    // The id ties the reply to this request; lines carrying another id are passed over below.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QJsonObject request{{QStringLiteral("id"), id},
                              {QStringLiteral("token"), registry.token},
                              {QStringLiteral("method"), method},
                              {QStringLiteral("params"), params}};
    // The newline ends the request. Compact JSON escapes line breaks inside strings, so a prompt
    // of several lines still travels as one line.
    if (const auto status = socket.writeAll(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        status != UnixStreamSocket::Status::ok)
        return bridgeErrorFrom(status, socket, registry.socketPath);
    for (;;) {
        QByteArray line;
        if (const auto status = socket.readLine(m_maxLineBytes, line); status != UnixStreamSocket::Status::ok)
            return bridgeErrorFrom(status, socket, registry.socketPath);
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        // A line that is not JSON ends the request, even if it was not the reply. Valid JSON that
        // is not an object has no id and is merely skipped.
        if (document.isNull())
            return BridgeError{BridgeErrorKind::malformedJson, parseError.errorString()};
        const QJsonObject reply = document.object();
        const QJsonValue replyId = reply.value(QStringLiteral("id"));
        if (!replyId.isString() || replyId.toString() != id)
            continue;
        // Only the boolean true means success; a missing "ok" or the number 1 is reported as a
        // failed request.
        if (reply.value(QStringLiteral("ok")) == QJsonValue(true))
            return reply;
        const QJsonValue message = reply.value(QStringLiteral("error"));
        return BridgeError{BridgeErrorKind::requestFailed, message.isString() ? message.toString() : QStringLiteral("ide-terminal-bridge-error")};
    }
}

std::optional<Terminal> IDETerminalBridgeClient::parseBridgeTerminal(const QJsonObject& object)
{
    // A terminal without a string id cannot be addressed later, so it is dropped; the other fields
    // may be absent.
    const QString terminalId = object.value(QStringLiteral("terminalId")).toString();
    if (terminalId.isEmpty())
        return std::nullopt;
    Terminal terminal{terminalId, optionalString(object, QStringLiteral("name")).value_or(QStringLiteral("terminal")),
                      optionalString(object, QStringLiteral("tty")), optionalString(object, QStringLiteral("cwd")), {},
                      optionalString(object, QStringLiteral("processCommand"))};
    for (const QJsonValue& folder : object.value(QStringLiteral("workspaceFolders")).toArray())
        if (folder.isString())
            terminal.workspaceFolders << folder.toString();
    return terminal;
}

IDETerminalBridgeClient::Terminals IDETerminalBridgeClient::listBridgeTerminals(const Registry& registry) const
{
    const Reply reply = sendBridgeRequest(registry, QStringLiteral("terminal.list"), {});
    if (const auto* error = std::get_if<BridgeError>(&reply))
        return *error;
    // Each missing level reads as an empty object, so a reply without "result" ends in the same
    // error as one without "terminals".
    const QJsonValue list = std::get<QJsonObject>(reply).value(QStringLiteral("result")).toObject().value(QStringLiteral("terminals"));
    const BridgeError missing{BridgeErrorKind::invalidResponse, QStringLiteral("terminal.list missing terminals")};
    if (!list.isArray())
        return missing;
    QList<Terminal> terminals;
    // An entry that is not an object fails the whole list, while an object without a usable id
    // only loses that one terminal.
    for (const QJsonValue& value : list.toArray()) {
        if (!value.isObject())
            return missing;
        if (auto terminal = parseBridgeTerminal(value.toObject()))
            terminals << *terminal;
    }
    return terminals;
}

// A plain substring search, ignoring case, over name, command, cwd and workspace folders. A folder
// called "claude-tools" is therefore enough to match the agent "claude".
bool IDETerminalBridgeClient::terminalMatchesAgent(const Terminal& terminal, const std::optional<QString>& agent)
{
    const QString name = agent.value_or(QString()).toLower();
    if (name.isEmpty())
        return false;
    // Longer agent names shrink to the word a terminal is likely to show: "Claude Code" is
    // searched as "claude". Other names are searched whole.
    const QString needle = name.contains(u"codex") ? QStringLiteral("codex")
                         : name.contains(u"claude") ? QStringLiteral("claude") : name;
    QStringList parts{terminal.name};
    for (const auto& part : {terminal.processCommand, terminal.cwd})
        if (part)
            parts << *part;
    parts << terminal.workspaceFolders;
    // Joining with line breaks keeps a word from matching across the end of one piece and the
    // start of the next.
    return parts.join(u'\n').toLower().contains(needle);
}

std::optional<QString> IDETerminalBridgeClient::normalizeBridgeTTY(const std::optional<QString>& tty)
{
    const QString trimmed = tty.value_or(QString()).trimmed();
    if (trimmed.isEmpty() || trimmed == u"?" || trimmed == u"??")
        return std::nullopt;
    return trimmed.startsWith(QLatin1String("/dev/")) ? trimmed : QStringLiteral("/dev/") + trimmed;
}

// Asks the bridges one after another, so slow ones add up their waiting time. A bridge that fails
// is left out without a log line, and the choice is made among the terminals of the rest.
std::optional<IDETerminalBridgeClient::TerminalTarget> IDETerminalBridgeClient::resolveBridgeTarget(const SessionHints& hints) const
{
    QList<Target> candidates;
    for (const Registry& registry : loadBridgeRegistries()) {
        const Terminals listed = listBridgeTerminals(registry);
        if (const auto* terminals = std::get_if<QList<Terminal>>(&listed))
            for (const Terminal& terminal : *terminals)
                candidates << Target{registry, terminal};
    }
    return chooseBridgeTarget(candidates, hints);
}

// Makes at least two round trips, listing first and then acting. The terminal id goes to the same
// registry entry that listed it, with that entry's token.
IDETerminalBridgeClient::Delivery IDETerminalBridgeClient::sendToTarget(const SessionHints& hints, const QString& method,
                                                                        QJsonObject params) const
{
    const auto target = resolveBridgeTarget(hints);
    if (!target)
        return BridgeError{BridgeErrorKind::noTarget};
    // Inserted after the caller's parameters, so these two keys replace any of the same name.
    params.insert(QStringLiteral("terminalId"), target->terminal.terminalId);
    params.insert(QStringLiteral("focus"), false);
    const Reply reply = sendBridgeRequest(target->registry, method, params);
    if (const auto* error = std::get_if<BridgeError>(&reply))
        return *error;
    return target->delivery();
}

IDETerminalBridgeClient::Delivery IDETerminalBridgeClient::sendPrompt(const SessionHints& hints, const QString& text) const
{
    // The carriage return is what the Enter key sends to a terminal.
    return sendToTarget(hints, QStringLiteral("terminal.send"),
                        {{QStringLiteral("text"), text}, {QStringLiteral("submitKey"), QStringLiteral("\r")},
                         {QStringLiteral("clearBefore"), true}});
}

IDETerminalBridgeClient::Delivery IDETerminalBridgeClient::interruptBridgeTerminal(const SessionHints& hints) const
{
    return sendToTarget(hints, QStringLiteral("terminal.interrupt"), {});
}

namespace {

// The prompt and the interrupt fail alike: no terminal singled out, or the bridge's own error.
std::optional<IDETerminalBridgeDelivery> deliveryOrLog(const IDETerminalBridgeClient::Delivery& result,
                                                       const IDETerminalBridgeClient::SessionHints& hints,
                                                       const QString& action,
                                                       const std::function<void(const QString&)>& log)
{
    if (const auto* delivery = std::get_if<IDETerminalBridgeDelivery>(&result))
        return *delivery;
    const auto& error = std::get<IDETerminalBridgeError>(result);
    // The hints are logged only when no terminal was singled out, since they are what the choice
    // depended on; other failures describe themselves.
    if (error.kind == IDETerminalBridgeError::Kind::noTarget)
        log(QStringLiteral("IDE bridge %1 skipped reason=noTarget tty=%2 project=%3 agent=%4")
                .arg(action, orNil(hints.tty), orNil(hints.projectPath), orNil(hints.agent, "unknown")));
    else
        log(QStringLiteral("IDE bridge %1 failed error=%2").arg(action, error.description()));
    return std::nullopt;
}

}  // namespace

// The client is built for each call with the default folder, 2 second timeout and 1 MiB line
// limit. It holds only these settings, so nothing is lost when it goes.
std::optional<IDETerminalBridgeDelivery> sendPromptViaIDETerminalBridge(const IDETerminalBridgeClient::SessionHints& hints,
                                                                        const QString& text,
                                                                        const std::function<void(const QString&)>& log)
{
    return deliveryOrLog(IDETerminalBridgeClient().sendPrompt(hints, text), hints, QStringLiteral("prompt"), log);
}

// Follows the same path as the prompt, differing in the method sent and the word in the log line.
std::optional<IDETerminalBridgeDelivery> interruptViaIDETerminalBridge(const IDETerminalBridgeClient::SessionHints& hints,
                                                                       const std::function<void(const QString&)>& log)
{
    return deliveryOrLog(IDETerminalBridgeClient().interruptBridgeTerminal(hints), hints, QStringLiteral("interrupt"), log);
}
