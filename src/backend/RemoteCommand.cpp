/*
 * Turns command rows and their JSON prompts into typed values and holds the text rules applied to
 * them. `fromRow` and `fromRecord` check the ids differently, then share `commandOf`, which
 * normalizes the execution mode and parses the creation time through functions further down.
 * `expiryError` relies on both results: it looks the normalized mode up in a set of lower-case
 * names and needs a parsed time. Malformed input comes out as an absent value or a default, not as
 * an error.
 */
#include "backend/RemoteCommand.h"

#include "platform/SortedJson.h"
#include "platform/TextUtil.h"
#include "transcripts/TextCleaner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr qint64 kExpirySeconds = 120;
constexpr qsizetype kDisplayCharacters = 200;

// A missing key, a null or a number counts as absent, while an empty string stays a present value.
std::optional<QString> optionalText(const QJsonObject& row, QLatin1String key)
{
    const QJsonValue value = row.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// `toArray` gives an empty array for a value of another type, so a missing key yields an empty
// list. Elements that are not strings are dropped.
QStringList stringElements(const QJsonValue& value)
{
    QStringList strings;
    for (const QJsonValue& element : value.toArray())
        if (element.isString())
            strings << element.toString();
    return strings;
}

// Checks nothing itself: the ids and the status are the caller's to test first.
RemotePromptCommand commandOf(const QJsonObject& row)
{
    return {.commandId = row.value(QLatin1String("id")).toString(),
            .sessionId = row.value(QLatin1String("session_id")).toString(),
            .prompt = optionalText(row, QLatin1String("prompt")).value_or(QString()),
            .attachmentUrls = stringElements(row.value(QLatin1String("attachment_urls"))),
            .model = optionalText(row, QLatin1String("model")),
            .effort = optionalText(row, QLatin1String("effort")),
            .projectPath = optionalText(row, QLatin1String("project_path")),
            .agentType = optionalText(row, QLatin1String("agent_type")),
            .executionMode = RemoteCommands::normalizeExecutionMode(optionalText(row, QLatin1String("execution_mode"))),
            .createdAt = RemoteCommands::parseRemoteCommandDate(optionalText(row, QLatin1String("created_at")))};
}

bool isPending(const QJsonObject& row)
{
    return row.value(QLatin1String("status")).toString() == QLatin1String("pending");
}

}  // namespace

std::optional<RemotePromptCommand> RemotePromptCommand::fromRow(const QJsonObject& row)
{
    const auto id = optionalText(row, QLatin1String("id"));
    const auto sessionId = optionalText(row, QLatin1String("session_id"));
    if (!id || id->isEmpty() || !sessionId || sessionId->isEmpty() || !isPending(row))
        return std::nullopt;
    return commandOf(row);
}

std::optional<RemotePromptCommand> RemotePromptCommand::fromRecord(const QJsonObject& record)
{
    if (!record.value(QLatin1String("id")).isString() || !record.value(QLatin1String("session_id")).isString() ||
        !isPending(record))
        return std::nullopt;
    return commandOf(record);
}

std::optional<QString> RemotePromptCommand::expiryError(const QDateTime& now) const
{
    static const QSet<QString> expiringModes{
        QStringLiteral("inject"),           QStringLiteral("stream"),
        QStringLiteral("claude_terminal_resume"), QStringLiteral("codex_resume"),
        QStringLiteral("codex_desktop_ipc"), QStringLiteral("ide_terminal_bridge"),
        QStringLiteral("launch_claude_remote"), QStringLiteral("launch_codex_remote"),
        QStringLiteral("terminal_input")};
    // The limit itself still passes: an age of 120 000 ms is in time, 120 001 ms is expired. A
    // command without a readable creation time does not expire, nor does one dated ahead of `now`,
    // whose age is negative.
    if (!createdAt || !expiringModes.contains(executionMode) || createdAt->msecsTo(now) <= kExpirySeconds * 1000)
        return std::nullopt;
    return RemoteCommands::expiredMessage;
}

namespace {

/// A JSON integer; none for a fraction or another type.
std::optional<int> integerOf(const QJsonValue& value)
{
    const double number = value.toDouble();
    if (!value.isDouble() || number != std::trunc(number) || std::abs(number) > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

}  // namespace

// All or nothing: a field of a wrong type returns a fresh object and drops what was already read,
// so {"limit": 10, "offset": "x"} loses its limit too. A missing or null key leaves just its own
// field absent.
ProjectSessionLoadOptions ProjectSessionLoadOptions::parse(const QString& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        return {};
    const QJsonObject object = document.object();
    ProjectSessionLoadOptions options;
    const auto present = [&](const char* key) {
        const QJsonValue value = object.value(QLatin1String(key));
        return !value.isUndefined() && !value.isNull();
    };
    if (present("action")) {
        if (!object.value(QLatin1String("action")).isString())
            return {};
        options.action = object.value(QLatin1String("action")).toString();
    }
    for (auto [key, field] : {std::pair{"limit", &options.limit}, std::pair{"offset", &options.offset}}) {
        if (!present(key))
            continue;
        *field = integerOf(object.value(QLatin1String(key)));
        if (!*field)
            return {};
    }
    if (present("loaded_session_ids")) {
        const QJsonValue ids = object.value(QLatin1String("loaded_session_ids"));
        if (!ids.isArray())
            return {};
        QStringList loaded;
        for (const QJsonValue& id : ids.toArray()) {
            if (!id.isString())
                return {};
            loaded << id.toString();
        }
        options.loadedSessionIds = loaded;
    }
    // An absent action is accepted, so a prompt that carries the paging alone works as well.
    if (options.action && *options.action != QLatin1String("load_project_sessions"))
        return {};
    return options;
}

int ProjectSessionLoadOptions::effectiveLimit() const
{
    // A limit of 0 becomes 1 and one of 50 becomes 20.
    return limit ? std::clamp(*limit, 1, 20) : 5;
}

int ProjectSessionLoadOptions::effectiveOffset() const
{
    return std::max(offset.value_or(0), 0);
}

namespace RemoteCommands {

QString normalizeExecutionMode(const std::optional<QString>& mode)
{
    const QString normalized = mode.value_or(QString()).trimmed().toLower();
    return normalized.isEmpty() ? QStringLiteral("inject") : normalized;
}

std::optional<QDateTime> parseRemoteCommandDate(const std::optional<QString>& text)
{
    // The backend trims trailing zeros of its microseconds, so any fraction length is taken.
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:?\d{2})$)"));
    const QRegularExpressionMatch match = form.match(text.value_or(QString()));
    if (!match.hasMatch())
        return std::nullopt;
    // Padding with zeros and cutting to three digits gives milliseconds for any fraction: "5"
    // becomes 500, "123456" becomes 123, and no fraction gives 000. Further digits are cut off,
    // not rounded.
    const QString millis = QString(match.captured(2) + QStringLiteral("000")).left(3);
    const QDateTime parsed = QDateTime::fromString(
        match.captured(1) + u'.' + millis + match.captured(3), Qt::ISODateWithMs);
    // The form checks digits, not the calendar: month 13 matches it and is stopped by `isValid`.
    return parsed.isValid() ? std::optional(parsed.toUTC()) : std::nullopt;
}

bool promptLineShowsPendingInput(const QString& line, const QString& prompt)
{
    QString text = line;
    text.replace(QChar(0x203A), u'>');
    if (text.startsWith(u'>') && text.contains(prompt))
        return true;
    if (text == prompt || text.endsWith(prompt))
        return true;
    // From here the prompt stands before other text, which is weaker evidence. It counts when the
    // line also holds one of the strings below, in lower case as written, or a '>' anywhere.
    if (!text.contains(prompt))
        return false;
    for (const QString& word : {QStringLiteral("sending"), QStringLiteral("opening"), QStringLiteral("waiting"),
                                QStringLiteral("\u276F")})
        if (text.contains(word))
            return true;
    return text.contains(u'>');
}

std::optional<QString> promptDisplayText(const QString& prompt, const QStringList& attachmentUrls)
{
    const QString trimmed = prompt.trimmed();
    // Blanks alone count as no prompt, and the attachments are described instead. The cut to 200
    // characters comes before the cleaning.
    if (!trimmed.isEmpty())
        return ConversationReader::cleanText(TextUtil::firstCharacters(trimmed, kDisplayCharacters));
    if (attachmentUrls.isEmpty())
        return std::nullopt;
    if (attachmentUrls.size() == 1)
        return QStringLiteral("[1 image]");
    return QStringLiteral("[%1 images]").arg(attachmentUrls.size());
}

bool isModelOrEffortCommand(const QString& prompt)
{
    // The blank that ends each prefix keeps longer words out: "/model opus" matches, "/models"
    // does not.
    const QString text = prompt.trimmed().toLower();
    return text == QLatin1String("/model") || text == QLatin1String("/effort") ||
           text.startsWith(QLatin1String("/model ")) || text.startsWith(QLatin1String("/effort "));
}

bool isBackendStorageUrl(const QString& url, const QString& backendBase)
{
    const QUrl attachment(url, QUrl::StrictMode);
    const QUrl base(backendBase, QUrl::StrictMode);
    // A missing port counts as 443 on both sides, so an address that spells out ":443" equals one
    // that leaves it off. The path is compared decoded, so a percent-escaped "/../" is seen too. A
    // base without a host refuses the attachment.
    return attachment.isValid() && attachment.scheme() == QLatin1String("https") && attachment.userInfo().isEmpty() &&
           !base.host().isEmpty() && attachment.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
           attachment.port(443) == base.port(443) &&
           attachment.path(QUrl::FullyDecoded).startsWith(QLatin1String("/storage/v1/object/")) &&
           !attachment.path(QUrl::FullyDecoded).contains(QLatin1String("/../"));
}

QString terminalUIStateMessage(const QString& message, const std::optional<QJsonObject>& tuiState)
{
    QJsonObject object{{QStringLiteral("kind"), QStringLiteral("terminal_ui")}, {QStringLiteral("message"), message}};
    if (tuiState)
        object.insert(QStringLiteral("tui_state"), *tuiState);
    return QString::fromUtf8(SortedJson::compact(object));
}

}  // namespace RemoteCommands
