#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

class CommandRunner;
struct ProcessResult;

/// The panes of the user's tmux servers, reached through tmux's own command line: which pane
/// shows a tty, what it shows, and typing into it. Every server whose socket lies in the
/// user's tmux socket folder is asked; the folder is used only while tmux itself would use it.
class TmuxPanes {
public:
    struct Pane {
        QString socketPath;
        QString paneId;
        QString tty;
        pid_t pid = 0;
        bool operator==(const Pane&) const = default;
    };

    TmuxPanes(CommandRunner& commands, QString socketDirectory);

    /// tmux's socket folder for this user: "$TMUX_TMPDIR/tmux-<uid>", "/tmp/tmux-<uid>" without it.
    [[nodiscard]] static QString socketDirectory(const QProcessEnvironment& environment);

    /// Sockets of the folder that are sockets owned by this user; none when the folder is not a
    /// directory of this user closed to everyone else.
    [[nodiscard]] QStringList serverSockets() const;
    [[nodiscard]] std::optional<Pane> paneForTTY(const QString& tty) const;
    /// The pane's visible text, one line per row.
    [[nodiscard]] std::optional<QString> capture(const Pane& pane) const;
    /// Types the text: runs of characters literally, line ends, Escape, cursor keys and other
    /// control characters as the keys that send them.
    [[nodiscard]] ProcessResult sendText(const Pane& pane, const QString& text) const;

    /// The "send-keys" commands for a text, joined by ";" arguments.
    [[nodiscard]] static QStringList sendKeysArguments(const QString& paneId, const QString& text);
    /// Lines of "list-panes -F '#{pane_id}\t#{pane_tty}\t#{pane_pid}'"; malformed lines are skipped.
    [[nodiscard]] static QList<Pane> parsePaneList(const QString& socketPath, const QByteArray& output);

private:
    [[nodiscard]] ProcessResult runTmux(const QString& socketPath, const QStringList& arguments) const;

    CommandRunner& m_commands;
    QString m_socketDirectory;
};
