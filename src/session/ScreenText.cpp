/*
 * Cleans captured terminal text, reduces a permission prompt to its bare command, tells interface
 * residue from real requests, and looks for a command in a process snapshot. The command path runs
 * in stages that rely on their order: escape sequences and line endings are cleaned, the part
 * after the last shell prompt is cut out, then approval options are dropped and blanks collapsed.
 * Both process tests share one search that ignores quotes and passes over this app's own
 * processes. The patterns and the executable path are built once and then only read.
 */
#include "session/ScreenText.h"

#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kUnicodeCaseless = kUnicode | QRegularExpression::CaseInsensitiveOption;

QString removingAll(QString text, const QRegularExpression& pattern)
{
    return text.remove(pattern);
}

QString collapsedBlanks(const QString& text)
{
    // The Unicode option lets \s match blanks beyond ASCII, such as the no-break space.
    static const QRegularExpression blankRun(QStringLiteral("\\s+"), kUnicode);
    return QString(text).replace(blankRun, QStringLiteral(" ")).trimmed();
}

/// The text after the last shell prompt line, else without a leading prompt.
QString afterShellPrompt(const QString& text)
{
    // The 3 skips the newline, the dollar sign and the blank: in "a\n$ ls" the match is at 1 and
    // the text from 4 is "ls".
    const qsizetype prompt = text.lastIndexOf(QLatin1String("\n$ "));
    if (prompt >= 0)
        return text.mid(prompt + 3);
    return text.startsWith(QLatin1String("$ ")) ? text.mid(2) : text;
}

/// Quotes dropped and blank runs made one blank, so `sh -c 'npm  test'` contains `npm test`.
QString comparableCommand(const QString& command)
{
    QString text = command;
    text.remove(u'\'').remove(u'"');
    return text.simplified();
}

/// This executable as the kernel names it; a replaced binary keeps its old path.
const QString& ownExecutablePath()
{
    static const QString path = [] {
        QString target = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        // The kernel appends this suffix, 10 characters with its leading blank, once the running
        // file has been unlinked.
        if (target.endsWith(QLatin1String(" (deleted)")))
            target.chop(10);
        return target;
    }();
    return path;
}

/// Processes whose command line carries a command without running it: this app (its arguments
/// may quote a prompt) and its Codex permission hook, which is handed the command it asks about.
bool isOwnProcess(const ProcessInfo& process, const QString& commandLine)
{
    const QString& self = ownExecutablePath();
    // The test for an empty path matters: every string contains the empty string, so each process
    // would otherwise count as this app's own.
    if (!self.isEmpty() && (process.executablePath == self || commandLine.contains(self)))
        return true;
    return commandLine.contains(QLatin1String("codex-perm-hook"));
}

/// "?" and "??" are how process listings write "no terminal".
QString terminalName(const QString& tty)
{
    QString name = tty;
    name.remove(QLatin1String("/dev/"));
    return name == QLatin1String("?") || name == QLatin1String("??") ? QString() : name;
}

// An empty ttyName means any terminal. The minimum length is measured on the trimmed command with
// its quotes still in place.
bool isCommandRunning(const ProcessSnapshot& processes, const QString& command, qsizetype minimumCharacters,
                      const QString& ttyName)
{
    const QString wanted = command.trimmed();
    if (TextUtil::characterCount(wanted) < minimumCharacters)
        return false;
    const QString needle = comparableCommand(wanted);
    // A command made of quotes alone, such as two double quotes, passes a minimum of 2 but leaves
    // nothing to search for, and an empty needle would match any command line.
    if (needle.isEmpty())
        return false;
    return std::any_of(processes.processes.cbegin(), processes.processes.cend(), [&](const ProcessInfo& process) {
        if (!ttyName.isEmpty() && terminalName(process.tty.value_or(QString())) != ttyName)
            return false;
        const QString commandLine = process.commandLine();
        return !isOwnProcess(process, commandLine) && comparableCommand(commandLine).contains(needle);
    });
}

bool containsAny(const QString& text, std::initializer_list<QLatin1StringView> needles)
{
    return std::any_of(needles.begin(), needles.end(), [&](QLatin1StringView needle) { return text.contains(needle); });
}

}  // namespace

QString sanitizeScreenText(const QString& text)
{
    static const QRegularExpression controlSequence(QStringLiteral("\\x{1B}\\[[0-?]*[ -/]*[@-~]"));
    static const QRegularExpression osCommand(QStringLiteral("\\x{1B}\\][^\\x{07}\\x{1B}]*(?:\\x{07}|\\x{1B}\\\\)"));
    // Catches colour codes whose escape character was lost, such as "[31m". It has to run after
    // the full sequences are removed, or it would cut "[31m" out of them and leave the bare escape
    // character behind.
    static const QRegularExpression bareColour(QStringLiteral("\\[[0-9;]*m"));
    QString result = removingAll(removingAll(removingAll(text, controlSequence), osCommand), bareColour);
    // Pairs are replaced before single carriage returns; the other way round, one "\r\n" would
    // become two newlines.
    result.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    return result.trimmed();
}

// The options are cut before the blanks are collapsed. The dot stops at a newline, so a match
// stays on the last line: "npm test\n1. Yes, proceed" becomes "npm test". In collapsed text an
// early match would swallow everything after it.
QString stripPromptOptionLines(const QString& text)
{
    static const QRegularExpression prefixOffer(
        QStringLiteral("\\s+that start with `[^`]+`\\s*\\([[:alnum:]]+\\)\\s*$"), kUnicodeCaseless);
    static const QRegularExpression numberedYes(QStringLiteral("\\s+\\d+\\.\\s+Yes,.*$"), kUnicodeCaseless);
    static const QRegularExpression dontAskAgain(QStringLiteral("\\s+Yes, and don't ask again.*$"), kUnicodeCaseless);
    return collapsedBlanks(removingAll(removingAll(removingAll(text, prefixOffer), numberedYes), dontAskAgain));
}

QString normalizedPermissionCommand(const QString& text)
{
    // Cleaning comes first so that a prompt after "\r\n" is found as "\n$ ".
    return stripPromptOptionLines(afterShellPrompt(sanitizeScreenText(text)));
}

bool isCodexTranscriptArtifactText(const QString& text)
{
    static const QRegularExpression collapsedOutput(QStringLiteral("\\x{2026} \\+\\d+ lines"));
    const QString lower = collapsedBlanks(sanitizeScreenText(text).replace(QChar(0x00A0), u' ')).toLower();
    if (lower.isEmpty())
        return false;
    // Terminal wrapping can split a long name, and collapsing turns the break into a blank.
    // Without blanks, "superset- codex-session" is still recognised.
    const QString compact = QString(lower).remove(u' ');
    const bool ownSession = compact.contains(QLatin1String("superset-codex-session"));
    if (containsAny(lower, {QLatin1StringView("ctrl + t to view transcript"),
                            QLatin1StringView("ctrl+t to view transcript")}))
        return true;
    // The phrase alone could stand in a real request, so it counts only together with a marker
    // such as "… +12 lines".
    if (lower.contains(QLatin1String(" view transcript")) && lower.contains(collapsedOutput))
        return true;
    if (ownSession && lower.contains(QLatin1String(" explored ")) && lower.contains(QLatin1String(" ran ")))
        return true;
    if (compact.contains(QLatin1String("ttys|codex|superset-codex")))
        return true;
    if (ownSession && containsAny(lower, {QLatin1StringView("pid,tty"), QLatin1StringView("ps -axo"),
                                          QLatin1StringView("ps -eo"), QLatin1StringView("tty,stat,command")}))
        return true;
    return ownSession && lower.contains(QLatin1String("rollout-")) && lower.contains(QLatin1String("rg "));
}

bool isCommandRunningOnTTY(const ProcessSnapshot& processes, const QString& command, const QString& tty)
{
    const QString ttyName = terminalName(tty);
    // An unknown terminal must stop here, because the shared search reads an empty name as any
    // terminal.
    return !ttyName.isEmpty() && isCommandRunning(processes, command, 2, ttyName);
}

bool isCommandRunningAnywhere(const ProcessSnapshot& processes, const QString& command)
{
    // No terminal narrows this search, so a longer command is required to keep very short ones
    // from matching unrelated processes.
    return isCommandRunning(processes, command, 6, QString());
}
