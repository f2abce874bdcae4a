/*
 * Reads Gemini chat documents, each a single JSON object with a "messages" array, for two uses:
 * the list of recent conversations and the last messages of one chat. Both go through
 * readGeminiMessages and walkGeminiMessages, which passes over the whole array in order and lets
 * later messages replace earlier ones. The list also derives a state from the kind of the last
 * telling message and the time since the file changed. The two uses differ in what a cancellation
 * does to the assistant text.
 */
#include "transcripts/others/GeminiSessions.h"

#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/EditorProjects.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/TranscriptListing.h"

#include <QRegularExpression>

namespace ConversationReader {
namespace {

constexpr qsizetype kUserLength = 200;
constexpr qsizetype kAssistantLength = 300;
constexpr qsizetype kErrorLength = 100;

// What a walk over a chat's messages leaves behind.
struct GeminiWalk {
    std::optional<QString> user;
    // Holds an error line or the cancellation text as well as real replies, whichever came last.
    std::optional<QString> assistant;
    QString lastKind;  // "user", "model", "error", "cancelled" or empty
};

// The messages of a chat document; absent unless the root is a non-empty object whose
// "messages" is an array of objects.
std::optional<QJsonArray> readGeminiMessages(const QString& path, QJsonObject* root = nullptr)
{
    const auto document = detail::readJsonObjectFile(path);
    if (!document || document->isEmpty())
        return std::nullopt;
    const QJsonValue messages = document->value(QLatin1String("messages"));
    if (!detail::isArrayOfObjects(messages))
        return std::nullopt;
    // Written only on success, so a caller's object stays untouched when the file is rejected.
    if (root)
        *root = *document;
    return messages.toArray();
}

// Applies `use` to the message text: each qualifying part of an array, or the string itself.
template <typename Use> void forEachText(const QJsonValue& content, Use&& use)
{
    if (content.isString()) {
        use(content.toString());
        return;
    }
    if (!content.isArray())
        return;
    // Parts are handed over one at a time and not joined. Since the walk overwrites its result on
    // each call, the last usable part of a message is the one that stays.
    for (const QJsonValue& part : content.toArray()) {
        const QJsonValue text = part.toObject().value(QLatin1String("text"));
        if (text.isString())
            use(text.toString());
    }
}

// `cancelledText` is the assistant text a cancellation leaves (the single-document walk only).
GeminiWalk walkGeminiMessages(const QJsonArray& messages, const std::optional<QString>& cancelledText)
{
    static const QRegularExpression whitespaceRun(QStringLiteral("\\s+"));
    GeminiWalk walk;
    for (const QJsonValue& value : messages) {
        const QJsonObject message = value.toObject();
        const QString type = message.value(QLatin1String("type")).toString();
        const QJsonValue content = message.value(QLatin1String("content"));
        if (type == QLatin1String("user")) {
            forEachText(content, [&](const QString& text) {
                // Text opening with "<" is not taken as a prompt; both the earlier prompt and the
                // last kind stay in force.
                if (text.isEmpty() || text.startsWith(QLatin1Char('<')))
                    return;
                if (const auto cleaned = cleanText(text)) {
                    walk.user = TextUtil::firstCharacters(*cleaned, kUserLength);
                    walk.lastKind = QStringLiteral("user");
                }
            });
        } else if (type == QLatin1String("info")) {
            // The match ignores case and needs only the stem, so "Request cancelled" and "Canceled
            // by user" both count. Other info messages change nothing.
            if (content.isString() && content.toString().toLower().contains(QLatin1String("cancel"))) {
                walk.lastKind = QStringLiteral("cancelled");
                // Without a replacement text the reply given before the cancellation is kept.
                if (cancelledText)
                    walk.assistant = cancelledText;
            }
        } else if (type == QLatin1String("error")) {
            const QString text = content.isString() ? content.toString() : QString();
            if (text.isEmpty()) {
                walk.assistant = QStringLiteral("Error");
            } else {
                // The first cut bounds the work of the whitespace pass, and the second sets the
                // shown length. An error of 60 letters, 80 spaces and 100 letters is cut to 200
                // characters, collapses to 121 and is shown as its first 100 after the prefix.
                QString collapsed = TextUtil::firstCharacters(text, kUserLength);
                collapsed.replace(whitespaceRun, QStringLiteral(" "));
                walk.assistant = QStringLiteral("Error: ") + TextUtil::firstCharacters(collapsed, kErrorLength);
            }
            walk.lastKind = QStringLiteral("error");
        } else if (type == QLatin1String("model") || type == QLatin1String("gemini")) {
            forEachText(content, [&](const QString& text) {
                if (text.isEmpty())
                    return;
                // A reply that cleans to nothing does not count as an answer, so a preceding
                // prompt remains the last kind.
                if (const auto cleaned = cleanText(text)) {
                    walk.assistant = TextUtil::firstCharacters(*cleaned, kAssistantLength);
                    walk.lastKind = QStringLiteral("model");
                }
            });
        }
    }
    return walk;
}

// An error or a cancellation ends the turn at once, while a reply ends it only after the quiet
// time, since more may follow. A waiting prompt, or a chat with no telling message, stays active
// regardless of age.
SessionState geminiState(const QString& lastKind, double quiet)
{
    const bool finished = lastKind == QLatin1String("cancelled") || lastKind == QLatin1String("error")
        || ((lastKind == QLatin1String("model") || lastKind == QLatin1String("gemini")) && quiet > kQuietTurn);
    if (!finished)
        return SessionState::active;
    return quiet <= kRecentlyFinished ? SessionState::completed : SessionState::idle;
}

}  // namespace

QString geminiTmpDirectory()
{
    return Paths::home(QStringLiteral(".gemini/tmp"));
}

QString geminiProjectName(const QString& folderName)
{
    if (folderName.isEmpty())
        return QStringLiteral("Gemini");
    const QString wanted = folderName.toLower();
    const KnownProjects known = knownIdeProjects();
    // Only the last path component is compared, without regard to case: the folder "shop" matches
    // a known project at "/work/Shop". If several projects share that name, the first in the map's
    // order wins.
    for (auto it = known.cbegin(); it != known.cend(); ++it)
        if (detail::lastPathComponent(it.key()).toLower() == wanted)
            return it.value();
    return folderName;
}

QList<ConversationInfo> readGeminiConversations(const QDateTime& cutoff, const QDateTime& now)
{
    const auto listed = detail::listChangedTranscripts({.root = geminiTmpDirectory(),
                                                        .subfolder = QStringLiteral("chats"),
                                                        .suffix = QStringLiteral(".json"),
                                                        .changedAfter = cutoff,
                                                        .newestPerFolder = detail::kRecentTranscriptsPerFolder});
    if (!listed)
        return {};
    QList<ConversationInfo> records;
    for (const detail::ListedTranscript& file : *listed) {
        QJsonObject document;
        const auto messages = readGeminiMessages(file.path, &document);
        if (!messages)
            continue;
        const GeminiWalk walk = walkGeminiMessages(*messages, std::nullopt);
        // A chat with neither a prompt nor a reply has nothing to show and gets no record.
        if (!walk.user && !walk.assistant)
            continue;

        const QJsonValue rawId = document.value(QLatin1String("sessionId"));
        // Without a string "sessionId" the file name stands in, less the five characters of
        // ".json": "session-42.json" gives "session-42", later cut to "session-".
        const QString id = rawId.isString() ? rawId.toString() : file.name.chopped(5);
        const double quiet = double(file.attributes.modificationDate.msecsTo(now)) / 1000.0;
        const SessionState state = geminiState(walk.lastKind, quiet);
        records << ConversationInfo{
            .projectName = geminiProjectName(file.folder),
            .projectPath = file.folderPath,
            .lastUserMessage = walk.user,
            .lastAssistantMessage = walk.assistant,
            .sessionFile = file.path,
            .sessionId = TextUtil::firstCharacters(id, 8),
            .lastModified = file.attributes.modificationDate,
            .state = state,
            .agentType = AgentType::gemini,
            .lastMsgType = state == SessionState::completed ? QStringLiteral("done") : QStringLiteral("working"),
            .lastEntryIsUser = walk.lastKind == QLatin1String("user"),
        };
    }
    return records;
}

GeminiLastMessages readGeminiLastMessages(const QString& path)
{
    const auto messages = readGeminiMessages(path);
    if (!messages || messages->isEmpty())
        return {};
    // Here a cancellation replaces the assistant text, so the caller sees that the turn was cut
    // short instead of an older reply.
    const GeminiWalk walk = walkGeminiMessages(*messages, QStringLiteral("Cancelled"));
    return {walk.user, walk.assistant};
}

}  // namespace ConversationReader
