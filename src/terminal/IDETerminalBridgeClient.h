#pragma once

#include "terminal/IDETerminalBridgeDelivery.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <sys/types.h>
#include <variant>

/// Why a call to an editor's terminal bridge failed; description() is the text callers log.
struct IDETerminalBridgeError {
    enum class Kind {
        socketPathTooLong,
        connectFailed,
        invalidResponse,
        requestFailed,
        noTarget,
        responseTimeout,
        connectionClosed,
        malformedJson,
    };
    Kind kind;
    QString detail{};

    [[nodiscard]] QString description() const;
    bool operator==(const IDETerminalBridgeError&) const = default;
};

/// The client of the terminal bridges that editor extensions publish: a registry file per
/// editor window (socket, token, editor pid) and one JSON line each way per request. Lists an
/// editor's terminals, types into one or interrupts it, after choosing exactly one terminal for
/// a session from its tty, project and agent. Calls block (run them off the main thread).
class IDETerminalBridgeClient {
public:
    struct Registry {
        QString kind;  ///< "vscode", "cursor", "windsurf" or "codium"
        QString appName;
        pid_t pid = 0;
        QString socketPath;
        QString token;
        bool operator==(const Registry&) const = default;
    };
    struct Terminal {
        QString terminalId;
        QString name;
        std::optional<QString> tty{};
        std::optional<QString> cwd{};
        QStringList workspaceFolders{};
        std::optional<QString> processCommand{};
        bool operator==(const Terminal&) const = default;
    };
    struct TerminalTarget {
        Registry registry;
        Terminal terminal;
        [[nodiscard]] IDETerminalBridgeDelivery delivery() const;
        bool operator==(const TerminalTarget&) const = default;
    };
    /// What a session is known by when its editor terminal is looked for.
    struct SessionHints {
        std::optional<QString> tty{};
        std::optional<QString> projectPath{};
        std::optional<QString> agent{};
    };

    using Reply = std::variant<QJsonObject, IDETerminalBridgeError>;
    using Terminals = std::variant<QList<Terminal>, IDETerminalBridgeError>;
    using Delivery = std::variant<IDETerminalBridgeDelivery, IDETerminalBridgeError>;

    explicit IDETerminalBridgeClient(QString registryDirectory = defaultRegistryDirectory(), int timeoutSeconds = 2,
                                     qsizetype maxLineBytes = 1048576);

    /// ~/.vestibrook/ide-bridges
    [[nodiscard]] static QString defaultRegistryDirectory();

    /// The bridges of live editors of this user; unusable files are left out.
    [[nodiscard]] QList<Registry> loadBridgeRegistries() const;
    /// The reply object of a successful request.
    [[nodiscard]] Reply sendBridgeRequest(const Registry& registry, const QString& method, const QJsonObject& params) const;
    [[nodiscard]] Terminals listBridgeTerminals(const Registry& registry) const;

    /// The one editor terminal of the session; none when the hints do not single one out.
    [[nodiscard]] std::optional<TerminalTarget> resolveBridgeTarget(const SessionHints& hints) const;
    /// Types the prompt into the session's terminal (clearing its input first) and submits it.
    [[nodiscard]] Delivery sendPrompt(const SessionHints& hints, const QString& text) const;
    [[nodiscard]] Delivery interruptBridgeTerminal(const SessionHints& hints) const;

    /// Exactly one of the candidates the hints point at, preferring the tty, never guessing
    /// between equals.
    [[nodiscard]] static std::optional<TerminalTarget> chooseBridgeTarget(const QList<TerminalTarget>& candidates,
                                                                         const SessionHints& hints);
    [[nodiscard]] static bool terminalMatchesAgent(const Terminal& terminal, const std::optional<QString>& agent);
    [[nodiscard]] static std::optional<QString> normalizeBridgeTTY(const std::optional<QString>& tty);
    [[nodiscard]] static std::optional<QString> normalizeBridgeKind(const QString& text);
    [[nodiscard]] static std::optional<Terminal> parseBridgeTerminal(const QJsonObject& object);

private:
    [[nodiscard]] std::optional<Registry> parseBridgeRegistry(const QString& fileName) const;
    [[nodiscard]] Delivery sendToTarget(const SessionHints& hints, const QString& method, QJsonObject params) const;

    QString m_registryDirectory;
    int m_timeoutSeconds;
    qsizetype m_maxLineBytes;
};

/// Types a remote prompt into the session's editor terminal; none (after a log line through
/// `log`) when no terminal is singled out or the bridge fails, so the caller tries its next route.
[[nodiscard]] std::optional<IDETerminalBridgeDelivery> sendPromptViaIDETerminalBridge(
    const IDETerminalBridgeClient::SessionHints& hints, const QString& text, const std::function<void(const QString&)>& log);
/// Interrupts the session's editor terminal; none (after a log line through `log`) when no
/// terminal is singled out or the bridge fails.
[[nodiscard]] std::optional<IDETerminalBridgeDelivery> interruptViaIDETerminalBridge(
    const IDETerminalBridgeClient::SessionHints& hints, const std::function<void(const QString&)>& log);
