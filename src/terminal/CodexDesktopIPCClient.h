#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>
#include <variant>

/// Why a call to the Codex desktop app's socket failed; description() is the text callers log.
struct CodexDesktopIPCError {
    enum class Kind {
        socketMissing,
        socketPathTooLong,
        connectFailed,
        invalidResponse,
        requestFailed,
        notInitialized,
        responseTimeout,
        connectionClosed,
        invalidFrame,
        malformedJson,
    };
    Kind kind;
    QString detail{};

    [[nodiscard]] QString description() const;
    bool operator==(const CodexDesktopIPCError&) const = default;
};

/// The client of the Codex desktop app's local socket (length-prefixed JSON frames): starts or
/// steers a turn of a thread the app has open and answers its pending approvals. Every call opens
/// its own connection, says hello and closes it on every path; calls block (run them off the
/// main thread) and share nothing, so any thread may make them.
class CodexDesktopIPCClient {
public:
    /// Frames over this size are refused: the app's messages are far smaller.
    static constexpr quint32 maxFrameBytes = 16 * 1024 * 1024;

    struct FollowerTurn {
        QString mode;  ///< "start" or "steer"
        std::optional<QString> turnId;
        bool operator==(const FollowerTurn&) const = default;
    };
    using TurnOutcome = std::variant<FollowerTurn, CodexDesktopIPCError>;

    struct TurnRequest {
        QString threadId;
        QString text;
        QStringList imageUrls{};
        bool turnInProgress = false;
        std::optional<QString> model{};
        std::optional<QString> effort{};
    };

    explicit CodexDesktopIPCClient(QString socketPath = defaultCodexIPCSocketPath(),
                                   QString clientType = QStringLiteral("vestibrook"), int timeoutSeconds = 5);

    /// Delivers a prompt: a new turn, or a steer of the running one, each falling back to the
    /// other when the app says the thread is in the other state.
    [[nodiscard]] TurnOutcome startFollowerTurn(const TurnRequest& request) const;
    /// Answers the pending approval of an item; no value when it was delivered.
    [[nodiscard]] std::optional<CodexDesktopIPCError> sendCommandApprovalDecision(const QString& threadId, const QString& itemId,
                                                                                 const QString& decision) const;
    [[nodiscard]] std::optional<CodexDesktopIPCError> sendFileApprovalDecision(const QString& threadId, const QString& itemId,
                                                                              const QString& decision) const;

    /// $TMPDIR/codex-ipc/ipc-<uid>.sock ("ipc.sock" for root), /tmp when TMPDIR is unset.
    [[nodiscard]] static QString defaultCodexIPCSocketPath();
    [[nodiscard]] static QString socketPathFor(const QString& tempFolder, uid_t uid);
    /// The app has no window that can take the request.
    [[nodiscard]] static bool isCodexIPCClientUnavailableError(const CodexDesktopIPCError& error);

    // The message pieces, public for tests.
    [[nodiscard]] static QJsonArray buildTurnInputItems(const QString& text, const QStringList& imageUrls);
    [[nodiscard]] static std::optional<QString> extractTurnId(const QJsonValue& result);
    [[nodiscard]] static QString ipcErrorMessage(const QJsonValue& error);
    [[nodiscard]] static int ipcMethodVersion(const QString& method);

private:
    [[nodiscard]] std::optional<CodexDesktopIPCError> sendApprovalDecision(const QString& threadId, const QString& itemId,
                                                                          const QString& decision, bool fileChange) const;

    QString m_socketPath;
    QString m_clientType;
    int m_timeoutSeconds;
};
