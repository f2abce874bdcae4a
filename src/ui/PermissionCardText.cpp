/*
 * Prepares the text of permission cards and decides when two requests are the same card. Raw
 * descriptions first pass through cleanPermissionCardText(), whose output feeds the command search
 * and both match keys. dedupePermissionCards() compares those keys through isSameCard(), within
 * one session and tool. The remaining functions word and tint the option buttons, and derive a
 * request from a conversation's own fields. The functions keep no state besides compiled regular
 * expressions.
 */
#include "ui/PermissionCardText.h"

#include "platform/TerminalText.h"
#include "platform/TextUtil.h"
#include "session/PendingPermissions.h"
#include "session/PermissionOptions.h"
#include "session/ScreenText.h"
#include "session/SessionTypes.h"

#include <QRegularExpression>
#include <QStringList>

namespace PermissionCardText {

namespace {

bool saysNo(const QString& label)
{
    return PermissionOptions::isDenialLabel(label);
}

QStringList unifiedLines(QString text)
{
    // The pair has to be replaced before the single carriage return; otherwise each "\r\n" would
    // become two line breaks and add empty lines.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    return text.split(u'\n');
}

/// Keys that agree exactly, or, when the shorter holds at least `minimum` characters, in their
/// first characters up to `compared`: long texts cut at different places are one request.
bool keysMatch(const QString& a, const QString& b, qsizetype minimum, qsizetype compared)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    if (a == b)
        return true;
    const qsizetype shorter = std::min(TextUtil::characterCount(a), TextUtil::characterCount(b));
    if (shorter < minimum)
        return false;
    // The compared prefix is never longer than the shorter key. With limits 80 and 220, keys of
    // 100 and 300 characters are compared over 100, two of 300 over 220, and one of 79 matches
    // only an identical key.
    const qsizetype n = std::min(shorter, compared);
    return TextUtil::firstCharacters(a, n) == TextUtil::firstCharacters(b, n);
}

bool isSameCard(const PermissionInfo& kept, const PermissionInfo& other)
{
    if (kept.sessionId != other.sessionId || kept.tool != other.tool)
        return false;
    // Either match is enough. Requests without a recognisable command never match on the command
    // and depend on their descriptions, which need 100 characters before a shared prefix counts.
    return permissionCommandsMatch(permissionCommandLine(kept.description), permissionCommandLine(other.description)) ||
           keysMatch(permissionDescriptionMatchKey(kept.description), permissionDescriptionMatchKey(other.description),
                     100, 240);
}

}  // namespace

QString stripCardTextEscapes(const QString& text)
{
    return TerminalText::stripEscapesInOnePass(text, TerminalText::LoneEscape::dropWithNext);
}

QString cleanPermissionCardText(const QString& text)
{
    // Line breaks are deliberately outside this class: permissionCommandLine() relies on the line
    // structure surviving the cleaning.
    static const QRegularExpression blanks(QStringLiteral("[ \\t]+"));
    QStringList lines = unifiedLines(stripCardTextEscapes(text));
    for (QString& line : lines)
        line = line.replace(blanks, QStringLiteral(" ")).trimmed();
    return lines.join(u'\n').trimmed();
}

QString optionTint(const QString& label)
{
    return saysNo(label) ? QStringLiteral("deny") : QStringLiteral("approve");
}

QString optionLabel(const QString& label, bool codexMultiPrompt, bool submitting)
{
    const QString shown = codexMultiPrompt && saysNo(label) ? QStringLiteral("No (all)") : label;
    if (!submitting)
        return shown;
    // The question is put to the shown text, not the original label, so "No (all)" must itself
    // count as a denial label for "Denying" to appear.
    return saysNo(shown) ? QStringLiteral("Denying") : QStringLiteral("Approving");
}

std::optional<QString> permissionCommandLine(const QString& description)
{
    QStringList lines = unifiedLines(cleanPermissionCardText(description));
    for (QString& line : lines)
        line = line.trimmed();
    // Searching backwards makes the last prompt line win: "$ ls" followed by "$ make -j4" gives
    // "make -j4". A bare "$" has lost its trailing blank to trimming and is passed over.
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
        if (line->startsWith(QLatin1String("$ "))) {
            const QString command = line->mid(2).trimmed();
            return command.isEmpty() ? std::nullopt : std::optional(command);
        }
    // Reached only without a prompt line. "`git status`" gives "git status", while "`ls`" is
    // skipped for want of a blank. A line of nothing but backquotes and blanks ends the search
    // with no command, even if an earlier line would qualify.
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
        if (line->startsWith(u'`') && line->contains(u' ')) {
            QString command = *line;
            while (!command.isEmpty() && (command.front() == u'`' || command.front() == u' '))
                command.remove(0, 1);
            while (!command.isEmpty() && (command.back() == u'`' || command.back() == u' '))
                command.chop(1);
            return command.isEmpty() ? std::nullopt : std::optional(command);
        }
    return std::nullopt;
}

QString permissionCommandMatchKey(const QString& command)
{
    static const QRegularExpression quotes(QStringLiteral("['\"`]"));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    // For example, the command Git commit -m "Fix" becomes gitcommit-mfix. The key serves for
    // comparison only, since different commands can share one once quotes and spacing are gone.
    return cleanPermissionCardText(command).toLower().remove(quotes).remove(whiteSpace).trimmed();
}

bool permissionCommandsMatch(const std::optional<QString>& a, const std::optional<QString>& b)
{
    return a && b && keysMatch(permissionCommandMatchKey(*a), permissionCommandMatchKey(*b), 80, 220);
}

QString permissionDescriptionMatchKey(const QString& description)
{
    static const QRegularExpression lineCount(QStringLiteral("\\[[^\\]]*\\blines?\\]"));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    // Markers must go before white space: the pattern needs a word boundary ahead of "line", which
    // "[12 lines]" has and "[12lines]" has not. Lower-casing first lets it catch "[12 Lines]" too.
    return cleanPermissionCardText(description).toLower().remove(lineCount).remove(whiteSpace).trimmed();
}

QList<PermissionInfo> dedupePermissionCards(const QList<PermissionInfo>& requests)
{
    QList<PermissionInfo> kept;
    // Each request is compared with the kept ones alone, so the first of several duplicates
    // survives and keeps its place. Prefix matching is not transitive, so the input order can
    // affect which cards remain.
    for (const PermissionInfo& request : requests)
        if (std::none_of(kept.cbegin(), kept.cend(), [&](const PermissionInfo& k) { return isSameCard(k, request); }))
            kept << request;
    return kept;
}

bool isCodexBashPermissionArtifact(const ConversationReader::ConversationInfo& conversation)
{
    // An absent tool compares unequal to "Bash" and ends the test; an absent description is judged
    // as empty text.
    return conversation.agentType == ConversationReader::AgentType::codex &&
           conversation.permissionTool == QLatin1String("Bash") &&
           isCodexTranscriptArtifactText(conversation.permissionDescription.value_or(QString()));
}

std::optional<PermissionInfo> conversationPermissionFallback(const ConversationReader::ConversationInfo& conversation,
                                                             const QDateTime& now)
{
    const QString tool = conversation.permissionTool.value_or(QString());
    if (tool.isEmpty())
        return std::nullopt;
    const QString description = conversation.permissionDescription.value_or(QString());
    // The receipt time is the caller's `now`, not when the session began to wait. The key is built
    // from tool and description, so it does not change with the time of the call.
    return PermissionInfo{.tool = tool,
                          .description = description,
                          .sessionId = conversation.sessionId,
                          .project = conversation.projectName,
                          .receivedAt = now,
                          .agentType = conversation.agentType,
                          .isWorktree = conversation.isWorktree,
                          .worktreeName = conversation.worktreeName,
                          .branchName = conversation.branchName,
                          .question = QStringLiteral("Allow ") + tool + u'?',
                          .options = PermissionOptions::yesNo(),
                          .dedupKey = toolInputKey(tool, descriptionRequestIdInput(description, std::nullopt))};
}

}  // namespace PermissionCardText
