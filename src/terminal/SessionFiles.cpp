/*
 * Turns a session id, possibly shortened, into facts read from the agents' own files under the
 * home directory. Codex ids are found by walking the rollout tree and taking file names apart,
 * Claude ids by comparing them with the start of transcript names. The file found then yields the
 * rest: a working directory from its metadata or its last lines, and the hosting program from its
 * originator or entrypoint field. No result is kept between calls, so an answer reflects the disk
 * at that moment, and a failed lookup gives back the input id or an empty optional.
 */
#include "terminal/SessionFiles.h"

#include "platform/Paths.h"
#include "terminal/TerminalInjectorSupport.h"

#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"

#include "platform/FileWindow.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace SessionFiles {

namespace {

// 256 KiB from the end, so a long transcript is not loaded whole; a directory recorded only before
// that window is not found.
constexpr qint64 transcriptTailBytes = 262144;
// A Codex id is shortened to the second group of its UUID (4 characters), a Claude id to its
// first 8: anything shorter could name many sessions.
constexpr qsizetype minimumCodexIdLength = 4;
constexpr qsizetype minimumClaudeIdLength = 8;

bool isUsableId(const QString& id, qsizetype minimumLength)
{
    // The id must consist wholly of letters, digits, dots, underscores and hyphens, so one with a
    // path separator, a blank or a wildcard is unusable.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return id.size() >= minimumLength && pattern.match(id).hasMatch();
}

bool agentContains(const std::optional<QString>& agent, QLatin1String word)
{
    return agent.value_or(QString()).toLower().contains(word);
}

struct RolloutName {
    QString fullId;
    QString compactId;
};

std::optional<RolloutName> rolloutName(const QString& fileName)
{
    if (!fileName.startsWith(QLatin1String("rollout-")) || !fileName.endsWith(QLatin1String(".jsonl")))
        return std::nullopt;
    // Splitting rollout-Y-M-DTh-m-s-a-b-c-d-e.jsonl at the hyphens gives 11 parts: the time takes
    // parts 1 to 5 and the UUID groups parts 6 to 10. The full id is then a-b-c-d-e and the
    // compact id is b, part 7. With fewer parts there is no complete UUID and the file is skipped.
    const QStringList parts = fileName.split(u'-', Qt::SkipEmptyParts);
    if (parts.size() < 11)
        return std::nullopt;
    QString last = parts[10];
    last.remove(QLatin1String(".jsonl"));
    return RolloutName{(parts.mid(6, 4) << last).join(u'-'), parts[7]};
}

}  // namespace

CodexSessionResolution resolveCodexSession(const QString& sessionId, const LogLine& log)
{
    const QString root = Paths::home(QStringLiteral(".codex/sessions"));
    // Without the folder the id goes back unchanged, with neither path nor directory; an empty
    // rolloutPath is how a caller tells a miss from a hit.
    if (!QFileInfo(root).isDir()) {
        log(QStringLiteral("could not enumerate codex sessions; using %1 as-is").arg(sessionId));
        return {sessionId};
    }
    std::optional<QString> bestPath;
    QString bestId;
    QDateTime bestDate;
    QSet<QString> matchedIds;
    if (isUsableId(sessionId, minimumCodexIdLength)) {
        QDirIterator walk(root, QDir::Files, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString path = walk.next();
            const auto name = rolloutName(walk.fileName());
            if (!name || (name->fullId != sessionId && name->compactId != sessionId))
                continue;
            // Full ids are collected, not files: several rollouts of one session leave one entry
            // and the newest of them wins, while two sessions that share the short group leave two
            // entries and make the id ambiguous.
            matchedIds.insert(name->fullId);
            const QDateTime modified = walk.fileInfo().lastModified();
            // A file whose time cannot be read counts as being from the epoch, so it loses to a
            // later one but can still be chosen when it is the sole match.
            const QDateTime date = modified.isValid() ? modified : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
            if (!bestPath || date > bestDate) {
                bestPath = path;
                bestId = name->fullId;
                bestDate = date;
            }
        }
    }
    // A short id shared by two sessions names neither.
    if (!bestPath || matchedIds.size() > 1) {
        log(QStringLiteral("could not resolve codex session %1, using as-is").arg(sessionId));
        return {sessionId};
    }
    const auto cwd = ConversationReader::parseCodexSessionMeta(*bestPath).cwd;
    log(QStringLiteral("resolved codex session %1 -> %2 cwd=%3").arg(sessionId, bestId, cwd.value_or(QStringLiteral("nil"))));
    return {bestId, bestPath, cwd};
}

QString resolveClaudeSessionId(const QString& sessionId, const LogLine& log)
{
    const QDir root(Paths::home(QStringLiteral(".claude/projects")));
    if (!root.exists())
        return sessionId;
    QStringList found;
    if (isUsableId(sessionId, minimumClaudeIdLength)) {
        for (const QString& folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString& name : QDir(root.filePath(folder)).entryList({QStringLiteral("*.jsonl")}, QDir::Files)) {
                // Cutting six characters removes ".jsonl". A full id matches itself here, and the
                // same id found in two project folders is counted once, so it stays unambiguous.
                const QString candidate = name.chopped(6);
                if (candidate.startsWith(sessionId) && !found.contains(candidate))
                    found << candidate;
            }
        }
    }
    if (found.size() != 1) {
        log(QStringLiteral("could not resolve %1, using as-is").arg(sessionId));
        return sessionId;
    }
    log(QStringLiteral("resolved %1 -> %2").arg(sessionId, found.first()));
    return found.first();
}

std::optional<QString> claudeTranscriptPath(const QString& sessionId)
{
    return ConversationReader::findClaudeTranscriptPath(sessionId);
}

std::optional<QString> lastExistingCwdInTranscript(const QString& path)
{
    const auto tail = FileWindow::readTailText(path, transcriptTailBytes);
    if (!tail)
        return std::nullopt;
    const QStringList lines = tail->split(u'\n');
    // Read from the end, so the latest directory comes first. The window may start in the middle
    // of a line; such a fragment does not parse, gives an empty object and is passed over like a
    // line without "cwd".
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->trimmed().isEmpty())
            continue;
        const QJsonValue cwd = QJsonDocument::fromJson(it->toUtf8()).object().value(QStringLiteral("cwd"));
        if (!cwd.isString())
            continue;
        const QString directory = Paths::standardized(cwd.toString());
        // A directory that has since been removed does not end the search; an older line may name
        // one that is still there.
        if (QFileInfo::exists(directory))
            return directory;
    }
    return std::nullopt;
}

std::optional<QString> claudeTranscriptCwd(const QString& sessionId)
{
    const auto path = claudeTranscriptPath(sessionId);
    const auto cwd = path ? lastExistingCwdInTranscript(*path) : std::nullopt;
    return cwd && !cwd->isEmpty() ? cwd : std::nullopt;
}

std::optional<QString> sanitizedSessionProjectPath(const std::optional<QString>& path, const std::optional<QString>& agent,
                                                   bool requireExists)
{
    const QString trimmed = path.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QString standardized = Paths::standardized(trimmed);
    // Tested on the standardised form, the same text that is returned. Other agents may work below
    // that folder, so the rule depends on the agent's name.
    if (agentContains(agent, QLatin1String("claude")) && standardized.contains(QLatin1String("/.claude/projects/")))
        return std::nullopt;
    if (requireExists && !QFileInfo::exists(standardized))
        return std::nullopt;
    return standardized;
}

std::optional<QString> claudeNativeEntrypoint(const QString& sessionId, const std::optional<QString>& agent)
{
    // An absent or empty agent name goes on to the transcript, since the session may still be
    // Claude's; a different agent's name ends the lookup before a file is read.
    const QString lower = agent.value_or(QString()).toLower();
    if (!lower.isEmpty() && !lower.contains(u"claude"))
        return std::nullopt;
    const auto transcript = claudeTranscriptPath(sessionId);
    const auto entrypoint = transcript ? ConversationReader::readJSONLHeadStringField(QStringLiteral("entrypoint"), *transcript) : std::nullopt;
    if (!entrypoint)
        return std::nullopt;
    const QString normalized = entrypoint->trimmed().toLower();
    static const QStringList hosted{QStringLiteral("claude-desktop"), QStringLiteral("claude-vscode"),
                                    QStringLiteral("claude-code-ide")};
    return hosted.contains(normalized) ? std::optional(normalized) : std::nullopt;
}

bool isCodexVSCodeNativeSession(const QString& sessionId, const std::optional<QString>& agent, const LogLine& log)
{
    // Here the agent must be named: without "codex" in the name the rollout tree is not walked at
    // all.
    if (!agentContains(agent, QLatin1String("codex")))
        return false;
    const auto resolution = resolveCodexSession(sessionId, log);
    if (!resolution.rolloutPath)
        return false;
    const auto originator = normalizedOriginator(ConversationReader::parseCodexSessionMeta(*resolution.rolloutPath).originator);
    // An absent originator equals neither text, so the session then counts as not hosted by the
    // editor or the desktop app.
    return originator == u"codexvscode" || originator == u"codexdesktop";
}

std::optional<QString> normalizedOriginator(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    QString normalized = text->trimmed().toLower();
    if (normalized.isEmpty())
        return std::nullopt;
    normalized.remove(QRegularExpression(QStringLiteral("[\\s_-]")));
    return normalized;
}

}  // namespace SessionFiles
