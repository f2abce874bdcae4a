/*
 * Recognises an approval prompt in the text of a Codex terminal screen and turns it into a list
 * that is either empty or holds one pending record. The text is first stripped of escape sequences
 * and given uniform line ends, then tried as an edit prompt, an MCP server prompt or a tool call
 * prompt, in that order. Each path insists that the answer options and a key hint are still near
 * the bottom of the screen before it builds a record. The record's id is a hash of what was read,
 * so reading an unchanged prompt again gives the same id. Two further functions label a record and
 * compare it with a label and description supplied by the caller.
 */
#include "transcripts/codex/CodexApprovals.h"

#include "platform/TerminalText.h"
#include "platform/TextUtil.h"
#include "transcripts/codex/CodexScreenInternal.h"

#include <QRegularExpression>

namespace ConversationReader {
namespace detail {
namespace {

const QString kEditQuestion = QStringLiteral("Would you like to make the following edits?");
const QString kToolCallQuestion = QStringLiteral("Tool call needs your approval.");
// Counts accepted pairs, not lines looked at, so skipped lines do not use up the limit.
constexpr qsizetype kMaxArgumentLines = 12;
constexpr qsizetype kMaxPatchPaths = 6;
// Exclusive bound: the hint may be the last, second last or third last non-blank line, but not the
// fourth.
constexpr int kHintLineLimit = 4;

QString unifiedLineEnds(QString text)
{
    // CRLF has to go first; replacing lone CRs first would turn each CRLF into two newlines and
    // add blank lines.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString cleanedScreenText(const QString& text)
{
    return unifiedLineEnds(TerminalText::stripEscapeSequences(text));
}

bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles)
        if (text.contains(QLatin1String(needle)))
            return true;
    return false;
}

QString withoutWhitespace(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace())
            result.append(c);
    return result;
}

// Takes the heading lines by value and appends to that copy, one "key: value" line per pair,
// leaving out pairs with an empty value.
QString descriptionWithArguments(QStringList lines, const QList<CodexApprovalArgument>& pairs)
{
    for (const auto& [key, value] : pairs)
        if (!value.isEmpty())
            lines << key + QStringLiteral(": ") + value;
    return lines.join(QLatin1Char('\n'));
}

// Shared last step of the three prompt paths. The id covers server, tool and pairs only; session,
// working directory, question and description do not affect it.
QList<CodexMcpPermissionPending> oneRecord(const QString& server, const QString& tool, const QString& question,
                                           const QString& description, const QList<CodexApprovalArgument>& pairs,
                                           const std::optional<QString>& sessionId, const std::optional<QString>& cwd)
{
    return {CodexMcpPermissionPending{.requestId = QStringLiteral("screen:")
                                                   + codexScreenApprovalFingerprint(server, tool, pairs),
                                      .sessionId = sessionId,
                                      .cwd = cwd,
                                      .serverName = server,
                                      .toolName = tool,
                                      .question = question,
                                      .description = description}};
}

}  // namespace

// Tells a prompt still waiting for an answer from one that has scrolled up. It needs a yes and a
// no option near the start of the text and a key hint near its end, so callers pass the text that
// follows the question.
bool codexApprovalOptionsVisible(const QString& text)
{
    const QString head = TextUtil::firstCharacters(text, 3000).toLower();
    const bool yesOption = containsAny(head, {"allow", "yes, proceed", "yes, and don't ask again"});
    if (!yesOption || !containsAny(head, {"cancel", "no, and tell codex"}))
        return false;

    QStringList lines;
    for (const QString& raw : unifiedLineEnds(text).split(QLatin1Char('\n'))) {
        // Escape sequences are stripped here too, so the check also works on raw text that has not
        // been through cleanedScreenText.
        QString line = unifiedLineEnds(TerminalText::stripEscapeSequences(raw));
        // The hint phrases are spelled with ordinary spaces, so a no-break space inside one would
        // stop it from matching.
        line.replace(QChar(0x00A0), QLatin1Char(' '));
        line = line.trimmed().toLower();
        if (!line.isEmpty())
            lines << line;
    }
    int count = 0;
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        ++count;
        // The lowest hint decides. With two non-blank lines below it the count is 3 and the prompt
        // passes; with three below it the count is 4 and the prompt is taken as no longer current.
        if (containsAny(*it, {"enter to submit", "esc to cancel", "press enter to confirm", "press enter"}))
            return count < kHintLineLimit;
    }
    return false;
}

// Collects "key: value" lines in screen order, keeping duplicates. Lines that start like a menu
// choice or key hint are skipped, as are those whose key has characters outside the pattern, so a
// sentence with a space before its colon is not taken for an argument.
QList<CodexApprovalArgument> codexApprovalArgumentLines(const QString& text)
{
    static const QRegularExpression keyPattern(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    static const QStringList skippedPrefixes{QStringLiteral("\u203A"), QStringLiteral(">"), QStringLiteral("1."),
                                             QStringLiteral("2."),      QStringLiteral("3."), QStringLiteral("4."),
                                             QStringLiteral("enter to submit"), QStringLiteral("esc to cancel")};
    QList<CodexApprovalArgument> pairs;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const QString lower = line.toLower();
        if (std::any_of(skippedPrefixes.begin(), skippedPrefixes.end(),
                        [&](const QString& prefix) { return lower.startsWith(prefix); }))
            continue;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString key = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (key.isEmpty() || value.isEmpty() || !keyPattern.match(key).hasMatch())
            continue;
        pairs.append({key, value});
        if (pairs.size() >= kMaxArgumentLines)
            break;
    }
    return pairs;
}

// FNV-1a over the UTF-8 bytes, returned as hex without leading zeros. The order of the pairs
// matters, and any change to the joining or hashing changes the ids of prompts already on screen.
QString codexScreenApprovalFingerprint(const QString& server, const QString& tool,
                                       const QList<CodexApprovalArgument>& pairs)
{
    QStringList parts{server, tool};
    for (const auto& [key, value] : pairs)
        parts << key + QLatin1Char('=') + value;
    quint64 hash = 0xcbf29ce484222325ULL;
    // The separator keeps field borders in the hash; without it "ab" and "c" would hash like "a"
    // and "bc".
    for (const char byte : parts.join(QChar(0x001F)).toUtf8()) {
        // The cast stops bytes above 0x7F from being sign-extended where char is signed, which
        // would change the hash between platforms.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return QString::number(hash, 16);
}

// Lists the paths from patch header lines in order of first appearance, without duplicates,
// stopping at kMaxPatchPaths. A header must begin at the very start of a line.
QStringList codexPatchFilePaths(const QString& text)
{
    static const QRegularExpression header(
        QStringLiteral("(?m)^\\*\\*\\* (?:Add|Update|Delete|Move to) File: (.+)$"));
    QStringList paths;
    for (auto it = header.globalMatch(text); it.hasNext() && paths.size() < kMaxPatchPaths;) {
        const QString path = it.next().captured(1).trimmed();
        if (!path.isEmpty() && !paths.contains(path))
            paths << path;
    }
    return paths;
}

QString codexEditApprovalDescription(const QStringList& files)
{
    // codexScreenApprovalMatches looks for this first line, ignoring case, to recognise edit
    // approvals, so the two texts must change together.
    QStringList lines{QStringLiteral("Codex edit approval"), QStringLiteral("Tool: apply_patch")};
    if (files.isEmpty())
        lines << QStringLiteral("Review pending edits in the Codex TUI.");
    else
        lines << QStringLiteral("Files: ") + files.join(QStringLiteral(", "));
    return lines.join(QLatin1Char('\n'));
}

QList<CodexMcpPermissionPending> parseCodexEditApproval(const QString& text, const std::optional<QString>& sessionId,
                                                        const std::optional<QString>& cwd)
{
    const qsizetype at = text.indexOf(kEditQuestion);
    if (at < 0)
        return {};
    const QString tail = text.mid(at + kEditQuestion.size());
    const QString options = TextUtil::firstCharacters(tail, 2000).toLower();
    // All three option wordings must follow the question, a stricter test than
    // codexApprovalOptionsVisible, which accepts any one yes and any one no phrase.
    for (const char* option : {"yes, proceed", "don't ask again", "no, and tell codex"})
        if (!options.contains(QLatin1String(option)))
            return {};
    if (!codexApprovalOptionsVisible(tail))
        return {};

    // Searches the whole text, not just the tail, because patch headers may stand above the
    // question.
    const QStringList files = codexPatchFilePaths(text);
    // These pairs feed the id only. It depends on the file list and not on the patch body, and
    // with no files found it is the same for every edit prompt.
    QList<CodexApprovalArgument> pairs{{QStringLiteral("prompt"), kEditQuestion}};
    if (!files.isEmpty())
        pairs.append({QStringLiteral("files"), files.join(QStringLiteral(", "))});
    return oneRecord(QStringLiteral("Codex"), QStringLiteral("apply_patch"), kEditQuestion,
                     codexEditApprovalDescription(files), pairs, sessionId, cwd);
}

QList<CodexMcpPermissionPending> parseCodexToolCallApproval(const QString& text,
                                                            const std::optional<QString>& sessionId,
                                                            const std::optional<QString>& cwd)
{
    // The server part is greedy and may contain dots, so "a.b.c(" splits into server "a.b" and
    // tool "c".
    static const QRegularExpression callPattern(
        QStringLiteral("([A-Za-z0-9][A-Za-z0-9_.-]*)\\.([A-Za-z_][A-Za-z0-9_-]*)\\s*\\("));
    const qsizetype at = text.indexOf(kToolCallQuestion);
    if (at < 0)
        return {};
    const QString head = text.left(at);
    const QString tail = text.mid(at + kToolCallQuestion.size());
    if (!codexApprovalOptionsVisible(tail))
        return {};

    QRegularExpressionMatch call;
    // Keeps the last call before the question, since earlier matches may belong to older output.
    // With no match, the default-constructed result reports hasMatch() as false.
    for (auto it = callPattern.globalMatch(head); it.hasNext();)
        call = it.next();
    if (!call.hasMatch())
        return {};
    const QString server = call.captured(1);
    const QString tool = call.captured(2);
    const QList<CodexApprovalArgument> pairs = codexApprovalArgumentLines(tail);

    std::optional<QString> reason;
    for (const QString& raw : tail.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        const qsizetype label = line.indexOf(QLatin1String("Reason:"));
        if (label < 0)
            continue;
        // 7 is the length of "Reason:". The first line with that label ends the search even when
        // nothing follows it, which leaves the reason unset.
        const QString rest = line.mid(label + 7).trimmed();
        if (!rest.isEmpty())
            reason = rest;
        break;
    }

    QStringList lines{QStringLiteral("MCP server: ") + server, QStringLiteral("Tool: ") + tool};
    if (reason)
        lines << QStringLiteral("Reason: ") + *reason;
    return oneRecord(server, tool, kToolCallQuestion, descriptionWithArguments(lines, pairs), pairs, sessionId, cwd);
}

}  // namespace detail

// Entry point for a whole screen. Once the edit question is present, the edit parser's answer is
// final: if it rejects the screen, the other two forms are not tried.
QList<CodexMcpPermissionPending> detectCodexScreenApproval(const QString& screenText,
                                                           const std::optional<QString>& sessionId,
                                                           const std::optional<QString>& cwd)
{
    // ICU's \s, which also takes no-break and other Unicode blanks.
    static const QRegularExpression mcpGate(QStringLiteral("MCP\\s+server"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression mcpPrompt(
        QStringLiteral("Allow\\s+the\\s+([^\\s]+)\\s+MCP\\s+server\\s+to\\s+run\\s+tool\\s+"
                       "[\"\u201C]([^\"\u201D]+)[\"\u201D]\\?"),
        QRegularExpression::UseUnicodePropertiesOption);

    const QString text = detail::cleanedScreenText(screenText);
    if (text.contains(detail::kEditQuestion))
        return detail::parseCodexEditApproval(text, sessionId, cwd);
    if (!mcpGate.match(text).hasMatch() && !text.contains(QLatin1String("Tool call needs your approval")))
        return {};

    QRegularExpressionMatch prompt;
    // The last prompt on the screen wins, so an answered one further up does not hide the current
    // one.
    for (auto it = mcpPrompt.globalMatch(text); it.hasNext();)
        prompt = it.next();
    if (!prompt.hasMatch())
        return detail::parseCodexToolCallApproval(text, sessionId, cwd);

    const QString server = prompt.captured(1);
    // The quoted name may run across a line wrap, so "search_" and "docs" on two lines become
    // "search_docs".
    const QString tool = detail::withoutWhitespace(prompt.captured(2));
    // Starting after the match keeps options and arguments of earlier prompts out of the checks
    // below.
    const QString rest = text.mid(prompt.capturedEnd(0));
    if (!detail::codexApprovalOptionsVisible(rest))
        return {};
    const QList<detail::CodexApprovalArgument> pairs = detail::codexApprovalArgumentLines(rest);
    const QString description =
        detail::descriptionWithArguments({QStringLiteral("MCP server: ") + server, QStringLiteral("Tool: ") + tool}, pairs);
    return detail::oneRecord(server, tool, prompt.captured(0), description, pairs, sessionId, cwd);
}

// Gives "server.tool", or "MCP: server" when the record has no tool name.
// codexScreenApprovalMatches compares this text exactly, so callers must build their label the
// same way.
QString codexApprovalToolLabel(const CodexMcpPermissionPending& record)
{
    if (!record.toolName)
        return QStringLiteral("MCP: ") + record.serverName;
    return record.serverName + QLatin1Char('.') + *record.toolName;
}

// The label must match first. An empty description then matches on the label alone; otherwise the
// texts must be equal after trimming and evening out line ends.
bool codexScreenApprovalMatches(const CodexMcpPermissionPending& record, const QString& toolLabel,
                                const QString& description)
{
    if (codexApprovalToolLabel(record) != toolLabel)
        return false;
    const QString given = detail::unifiedLineEnds(description.trimmed());
    const QString own = detail::unifiedLineEnds(record.description.trimmed());
    if (given.isEmpty() || given == own)
        return true;
    const QLatin1String editMarker("codex edit approval");
    // Edit approvals are matched by the marker in both descriptions, so differing file lists do
    // not prevent a match.
    if (toolLabel == QLatin1String("Codex.apply_patch") && given.toLower().contains(editMarker))
        return own.toLower().contains(editMarker);
    return false;
}

}  // namespace ConversationReader
