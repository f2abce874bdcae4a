/*
 * Finds the tmux pane that shows a tty, reads its visible text and types into it, each time by
 * running the tmux program against one server's socket. The path starts at paneForTTY, which lists
 * the panes of one server after another; the Pane it returns carries the socket path, and capture
 * and sendText use that path so that the pane id is looked up on the server that issued it.
 * Nothing is remembered between calls, so a Pane is only as current as the listing it came from.
 */
#include "terminal/TmuxPanes.h"

#include "platform/CommandRunner.h"
#include "platform/TextUtil.h"
#include "platform/TmuxSockets.h"

namespace {

const QString tmuxProgram = QStringLiteral("tmux");
// parsePaneList depends on this order and on the tabs: tty second, pid third, exactly three
// fields.
const QString paneFormat = QStringLiteral("#{pane_id}\t#{pane_tty}\t#{pane_pid}");

// tmux reads an argument ending in ";" as the end of a command; "\;" stands for the character.
QString literalArgument(const QString& run)
{
    // Only the last character matters: "a;b;" becomes "a;b\;" and the inner ";" stays as it is.
    return run.endsWith(QLatin1Char(';')) ? run.chopped(1) + QStringLiteral("\\;") : run;
}

// Maps the last character of an "ESC [ X" sequence to tmux's key name. No value makes
// sendKeysArguments treat the Escape as a key of its own and the rest as text.
std::optional<QString> cursorKeyName(QChar final)
{
    switch (final.unicode()) {
    case 'A': return QStringLiteral("Up");
    case 'B': return QStringLiteral("Down");
    case 'C': return QStringLiteral("Right");
    case 'D': return QStringLiteral("Left");
    default: return std::nullopt;
    }
}

// The key that sends one control character: named where tmux has a name, else its byte.
QStringList controlKeyArguments(char16_t c)
{
    switch (c) {
    case u'\r':
    case u'\n': return {QStringLiteral("Enter")};
    case u'\t': return {QStringLiteral("Tab")};
    case u'\x1b': return {QStringLiteral("Escape")};
    case u'\x7f': return {QStringLiteral("BSpace")};
    default: break;
    }
    // 0x03 gives 'a' + 2, so "C-c". Tab and both line ends lie in this range too, which is why the
    // switch has to come first.
    if (c >= 0x01 && c <= 0x1a)
        return {QStringLiteral("C-") + QChar(u'a' + (c - 1))};
    // What remains is 0x00 and 0x1c to 0x1f, sent as two hex digits: 0x1c becomes "-H 1c" and zero
    // "-H 00".
    return {QStringLiteral("-H"), QString::number(c, 16).rightJustified(2, QLatin1Char('0'))};
}

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

}  // namespace

TmuxPanes::TmuxPanes(CommandRunner& commands, QString socketDirectory)
    : m_commands(commands), m_socketDirectory(std::move(socketDirectory))
{
}

QString TmuxPanes::socketDirectory(const QProcessEnvironment& environment)
{
    return TmuxSockets::socketDirectory(environment);
}

QStringList TmuxPanes::serverSockets() const
{
    return TmuxSockets::serverSockets(m_socketDirectory);
}

ProcessResult TmuxPanes::runTmux(const QString& socketPath, const QStringList& arguments) const
{
    // "-S" is an option of tmux itself and must stand before the command name.
    return m_commands.run(ProcessRequest(tmuxProgram, QStringList{QStringLiteral("-S"), socketPath} + arguments));
}

QList<TmuxPanes::Pane> TmuxPanes::parsePaneList(const QString& socketPath, const QByteArray& output)
{
    QList<Pane> panes;
    for (const QString& line : TextUtil::decodeLenient(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        bool pidOk = false;
        // pidOk can turn true only when there are exactly three fields, so testing it first below
        // also guards the reads of fields[0] and fields[1].
        const int pid = fields.size() == 3 ? fields[2].toInt(&pidOk) : 0;
        if (!pidOk || !fields[0].startsWith(QLatin1Char('%')) || !fields[1].startsWith(QLatin1String("/dev/")))
            continue;
        panes.append({socketPath, fields[0], fields[1], pid_t(pid)});
    }
    return panes;
}

std::optional<TmuxPanes::Pane> TmuxPanes::paneForTTY(const QString& tty) const
{
    for (const QString& socket : serverSockets()) {
        const ProcessResult result =
            runTmux(socket, {QStringLiteral("list-panes"), QStringLiteral("-a"), QStringLiteral("-F"), paneFormat});
        // A server that does not answer is passed over, so one dead socket does not hide the panes
        // of the others.
        if (!result.succeeded())
            continue;
        // The whole string is compared and parsed ttys begin with "/dev/", so a short name such as
        // "pts/3" finds nothing.
        for (const Pane& pane : parsePaneList(socket, result.standardOutput))
            if (pane.tty == tty)
                return pane;
    }
    return std::nullopt;
}

std::optional<QString> TmuxPanes::capture(const Pane& pane) const
{
    // "-p" prints the text to standard output instead of a tmux buffer. A failed run gives no
    // value, which keeps it apart from an empty screen.
    const ProcessResult result =
        runTmux(pane.socketPath, {QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-t"), pane.paneId});
    if (!result.succeeded())
        return std::nullopt;
    return TextUtil::decodeLenient(result.standardOutput);
}

ProcessResult TmuxPanes::sendText(const Pane& pane, const QString& text) const
{
    // tmux without a command would start a session of its own.
    if (text.isEmpty()) {
        ProcessResult nothingToSend;
        nothingToSend.started = true;
        nothingToSend.exitCode = 0;
        return nothingToSend;
    }
    return runTmux(pane.socketPath, sendKeysArguments(pane.paneId, text));
}

// Splits the text into runs of plain characters and single keys, one send-keys command for each,
// all in one argument list so that a single tmux run keeps their order. For pane %1, "ls" and a
// carriage return become: send-keys -t %1 -l -- ls ; send-keys -t %1 Enter.
QStringList TmuxPanes::sendKeysArguments(const QString& paneId, const QString& text)
{
    QList<QStringList> commands;
    auto keys = [&](const QStringList& arguments) {
        commands.append(QStringList{QStringLiteral("send-keys"), QStringLiteral("-t"), paneId} + arguments);
    };
    for (qsizetype i = 0; i < text.size();) {
        if (!isControl(text[i])) {
            const qsizetype start = i;
            while (i < text.size() && !isControl(text[i]))
                ++i;
            // "-l" keeps tmux from reading a run such as "Enter" as a key name, and "--" keeps a
            // run that begins with "-" from being read as an option.
            keys({QStringLiteral("-l"), QStringLiteral("--"), literalArgument(text.mid(start, i - start))});
        } else if (text[i] == u'\x1b' && i + 2 < text.size() && text[i + 1] == u'[' && cursorKeyName(text[i + 2])) {
            // The three characters are consumed together. Any other sequence, such as "ESC [ 3 ~",
            // goes out as the Escape key followed by the literal run "[3~".
            keys({*cursorKeyName(text[i + 2])});
            i += 3;
        } else {
            keys(controlKeyArguments(text[i].unicode()));
            ++i;
        }
    }
    QStringList arguments;
    for (const QStringList& command : commands) {
        if (!arguments.isEmpty())
            arguments.append(QStringLiteral(";"));
        arguments += command;
    }
    return arguments;
}
