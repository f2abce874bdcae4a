/*
 * Decides from the text of a process listing whether Claude runs on a given terminal and whether a
 * row names the session. claudeLines picks out and tags the rows; the yes/no check and the
 * diagnostic text both work from those tags. processListing produces rows of the same form from a
 * process snapshot, and no state is kept between calls.
 */
#include "terminal/ClaudeProcessCheck.h"

#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"

#include <QStringList>

namespace ClaudeProcessCheck {

namespace {

struct ClaudeLine {
    QString text;
    bool onTerminal = false;
    bool namesSession = false;
    bool mcpServer = false;
};

QList<ClaudeLine> claudeLines(const QString& listing, const QString& ttyName, const QString& sessionId)
{
    const QString shortId = TextUtil::firstCharacters(sessionId, 8);
    QList<ClaudeLine> lines;
    for (const QString& raw : listing.split(u'\n')) {
        const QString line = raw.trimmed();
        const QString lowered = line.toLower();
        // Only this filter and the helper test ignore case; terminal names and session ids are
        // compared as written.
        if (line.isEmpty() || !lowered.contains(QLatin1String("claude")))
            continue;
        // The blank after the name keeps "pts/1" from matching a row for "pts/12".
        const bool onTerminal = !ttyName.isEmpty() && (line.startsWith(ttyName + u' ') || line.startsWith(ttyName + u'\t'));
        // The full id counts anywhere in the row, but the eight-character form only before ".sock"
        // or after "--session-id ", since so short a string could turn up by chance.
        const bool namesSession = (!sessionId.isEmpty() && line.contains(sessionId)) ||
                                  (!shortId.isEmpty() && (line.contains(shortId + QStringLiteral(".sock")) ||
                                                          line.contains(QStringLiteral("--session-id ") + shortId)));
        lines.append({line, onTerminal, namesSession, lowered.contains(QLatin1String(" mcp serve"))});
    }
    return lines;
}

QString joined(const QStringList& lines)
{
    return lines.isEmpty() ? QStringLiteral("<none>") : lines.join(QStringLiteral(" || "));
}

}  // namespace

bool isClaudeRunningOnTTY(const QString& listing, const QString& ttyName, const QString& sessionId,
                          bool requireSessionEvidence)
{
    bool onTerminal = false;
    bool evidence = false;
    for (const ClaudeLine& line : claudeLines(listing, ttyName, sessionId)) {
        if (line.mcpServer)
            continue;
        // The two facts may come from different rows: one puts Claude on the terminal, another
        // names the session.
        onTerminal = onTerminal || line.onTerminal;
        evidence = evidence || line.namesSession;
    }
    return onTerminal && (!requireSessionEvidence || evidence);
}

QString claudeTTYDiagnostics(const QString& listing, const QString& ttyName, const QString& sessionId)
{
    QStringList onTerminal;
    QStringList detached;
    // Helper rows are kept here, so the text can show a row that isClaudeRunningOnTTY skipped.
    for (const ClaudeLine& line : claudeLines(listing, ttyName, sessionId)) {
        if (line.onTerminal)
            onTerminal << TextUtil::firstCharacters(line.text, 140);
        else if (line.namesSession)
            detached << TextUtil::firstCharacters(line.text, 140);
    }
    return QStringLiteral("ttyRows=[") + joined(onTerminal) + QStringLiteral("] detached=[") + joined(detached) + u']';
}

QString processListing(const ProcessSnapshot& snapshot)
{
    QStringList lines;
    for (const ProcessInfo& process : snapshot.processes)
        if (process.tty)
            lines << QString(*process.tty).remove(QStringLiteral("/dev/")) + u' ' + process.commandLine();
    return lines.join(u'\n');
}

}  // namespace ClaudeProcessCheck
