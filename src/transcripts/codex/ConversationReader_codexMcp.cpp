/*
 * Turns JSON records about MCP permission requests into pending entries and takes them out again
 * once they are resolved. Elicitation requests and function calls with an "mcp__" namespace arrive
 * through separate record functions, and both end in storeRecord. Field values are looked up under
 * several spellings at any depth, with the wording of the message as a fallback for server and
 * tool. All calls share one CodexElicitationScanState, so records must be fed in the order they
 * occurred: an entry takes the session id and folder known at that moment, and a resolution only
 * affects entries stored before it. Entries are keyed by server and request id, with two key
 * indexes beside them for removal in groups.
 */
#include "transcripts/codex/CodexApprovals.h"

#include "platform/SortedJson.h"
#include "platform/TextUtil.h"

#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace ConversationReader {
namespace {

// Counts the characters kept of the arguments; the "..." added after a cut comes on top, so a
// shortened text has up to 803 and is no longer valid JSON.
constexpr qsizetype kArgumentsTextLimit = 800;

// The order in these key lists is a priority: findCodexJSONString tries them left to right within
// one object before it looks deeper.
const QStringList& messageKeys()
{
    static const QStringList keys{"message", "question", "prompt", "title"};
    return keys;
}

const QStringList& serverKeys()
{
    static const QStringList keys{"server_name", "serverName", "server"};
    return keys;
}

const QStringList& toolKeys()
{
    static const QStringList keys{"tool_name", "toolName", "tool", "tool_title", "toolTitle"};
    return keys;
}

const QStringList& requestIdKeys()
{
    // The generic "id" stands last so that a more specific spelling beside it wins: {"id": 7,
    // "request_id": "a"} gives "a".
    static const QStringList keys{"request_id", "requestId", "elicitation_id", "elicitationId", "id"};
    return keys;
}

const QStringList& threadIdKeys()
{
    static const QStringList keys{"thread_id", "threadId"};
    return keys;
}

const QStringList& argumentKeys()
{
    static const QStringList keys{"arguments", "args", "params", "input", "tool_input", "toolInput"};
    return keys;
}

std::optional<QString> firstCapture(const QRegularExpression& pattern, const QString& text)
{
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

// Adds or replaces a request's record, tied to the session and folder the scan has seen last.
void storeRecord(CodexElicitationScanState& state, const QString& server, const QString& requestId,
                 const std::optional<QString>& tool, const QString& question, const QStringList& lines)
{
    state.pending.store(CodexMcpPermissionPending{.requestId = requestId,
                                                  .sessionId = state.sessionId,
                                                  .cwd = state.cwd,
                                                  .serverName = server,
                                                  .toolName = tool,
                                                  .question = question,
                                                  .description = lines.join(QLatin1Char('\n'))});
}

}  // namespace

// Text form of a scalar, used for names and ids as well as display. An empty string counts as
// absent, which lets callers move on to their next key or fallback; null, objects and lists are
// absent too.
std::optional<QString> codexJSONScalarString(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String: {
        QString text = value.toString();
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double: {
        // Integers are taken from the variant because a detour through double would lose digits
        // above 2^53.
        const QVariant variant = value.toVariant();
        if (variant.typeId() == QMetaType::LongLong)
            return QString::number(variant.toLongLong());
        const double number = value.toDouble();
        // Whole numbers held as doubles are written without exponent or fraction, so 3.0 becomes
        // "3". The bound lies just under 2^53, where doubles still hold each integer exactly and
        // the cast to qint64 cannot overflow.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15)
            return QString::number(qint64(number));
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    default: return std::nullopt;
    }
}

// Depth-first search in which an outer level beats a nested one: with the request id keys, {"id":
// 7, "params": {"request_id": "a"}} gives "7". A key whose value is empty, null or a container
// does not end the search at this level.
std::optional<QString> findCodexJSONString(const QJsonObject& object, const QStringList& keys)
{
    for (const QString& key : keys) {
        const auto it = object.constFind(key);
        if (it == object.constEnd())
            continue;
        if (auto text = codexJSONScalarString(it.value()))
            return text;
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue value = it.value();
        if (value.isObject()) {
            if (auto text = findCodexJSONString(value.toObject(), keys))
                return text;
            continue;
        }
        if (value.isArray()) {
            const QJsonArray array = value.toArray();
            // Only lists made up entirely of objects are searched; one scalar among the elements
            // makes the whole list be passed over.
            const bool allObjects =
                std::all_of(array.begin(), array.end(), [](const QJsonValue& element) { return element.isObject(); });
            if (!allObjects || array.isEmpty())
                continue;
            for (const QJsonValue& element : array)
                if (auto text = findCodexJSONString(element.toObject(), keys))
                    return text;
        }
    }
    return std::nullopt;
}

std::optional<QString> codexArgumentsText(const QJsonValue& value)
{
    if (value.isUndefined())
        return std::nullopt;
    if (value.isObject() || value.isArray()) {
        const QString written = QString::fromUtf8(SortedJson::compact(value));
        if (!written.isEmpty()) {
            if (TextUtil::characterCount(written) <= kArgumentsTextLimit)
                return written;
            return TextUtil::firstCharacters(written, kArgumentsTextLimit) + QStringLiteral("...");
        }
    }
    return codexJSONScalarString(value);
}

std::optional<QString> codexElicitationThreadId(const QJsonObject& line, const std::optional<QJsonObject>& searchFirst)
{
    static const QRegularExpression variantPattern(QStringLiteral("uuid: ([0-9a-fA-F-]{8,})"));
    // Without a first source this searches an empty object, finds nothing and falls through to the
    // "uuid: " text in the line's "variant".
    if (auto found = findCodexJSONString(searchFirst.value_or(QJsonObject()), threadIdKeys()))
        return found;
    const QJsonValue variant = line.value(QLatin1String("variant"));
    if (!variant.isString())
        return std::nullopt;
    return firstCapture(variantPattern, variant.toString());
}

// Explicit fields win over the message text. A message such as 'Allow the docs MCP server to run
// tool "search"?' alone still yields server "docs" and tool "search".
CodexElicitationFields codexElicitationFields(const QJsonObject& request)
{
    static const QRegularExpression serverInMessage(QStringLiteral("Allow the ([^ ]+) MCP server"));
    static const QRegularExpression toolInMessage(QStringLiteral("tool \"([^\"]+)\""));

    CodexElicitationFields fields;
    fields.message = findCodexJSONString(request, messageKeys());
    fields.server = findCodexJSONString(request, serverKeys());
    if (!fields.server && fields.message)
        fields.server = firstCapture(serverInMessage, *fields.message);
    fields.tool = findCodexJSONString(request, toolKeys());
    if (!fields.tool && fields.message)
        fields.tool = firstCapture(toolInMessage, *fields.message);
    fields.requestId = findCodexJSONString(request, requestIdKeys());
    return fields;
}

QString codexElicitationDefaultQuestion(const CodexElicitationFields& fields, const QString& server)
{
    if (fields.tool && !fields.tool->isEmpty())
        return QStringLiteral("Allow ") + server + QLatin1Char('.') + *fields.tool + QLatin1Char('?');
    return QStringLiteral("Allow ") + server + QStringLiteral(" MCP request?");
}

void recordCodexElicitationRequest(const QJsonObject& request, const QJsonObject& line,
                                   const std::optional<QJsonObject>& threadIdSource, CodexElicitationScanState& state)
{
    const CodexElicitationFields fields = codexElicitationFields(request);
    // The server is half of the key an entry is stored under, so a request without one is dropped.
    if (!fields.server || fields.server->isEmpty())
        return;
    const QString& server = *fields.server;
    const bool hasTool = fields.tool && !fields.tool->isEmpty();

    // Without an id, one is built from server, tool and message, so the same request repeated
    // replaces its entry instead of adding another.
    const QString requestId = fields.requestId.value_or(server + QLatin1Char(':') + fields.tool.value_or(QString())
                                                        + QLatin1Char(':') + fields.message.value_or(QString()));
    const QString question = fields.message.value_or(codexElicitationDefaultQuestion(fields, server));

    QStringList lines;
    if (hasTool)
        lines << QStringLiteral("MCP server: ") + server << QStringLiteral("Tool: ") + *fields.tool;
    // Unlike the other fields, arguments are read from the request's top level only, and the first
    // key with text ends the loop.
    for (const QString& key : argumentKeys()) {
        const auto text = codexArgumentsText(request.value(key));
        if (text && !text->isEmpty()) {
            lines << key + QStringLiteral(": ") + *text;
            break;
        }
    }
    if (lines.isEmpty())
        lines << question;

    // Must come before storeRecord, which copies the session id from the state. When no thread id
    // is found, the one from earlier records stays in force.
    if (auto threadId = codexElicitationThreadId(line, threadIdSource))
        state.sessionId = threadId;

    storeRecord(state, server, requestId, fields.tool, question, lines);
}

void recordCodexMcpToolCall(const QJsonObject& payload, const QJsonObject& line, CodexElicitationScanState& state)
{
    const auto ns = codexJSONScalarString(payload.value(QLatin1String("namespace")));
    if (!ns || !ns->startsWith(QLatin1String("mcp__")))
        return;
    const auto name = codexJSONScalarString(payload.value(QLatin1String("name")));
    if (!name)
        return;

    // Derives the server name from the namespace: "mcp__my_server__" loses its prefix, then the
    // outer underscores, and the remaining one becomes a dash, giving "my-server". Trimming has to
    // precede the replacement, or the outer underscores would turn into dashes. A bare "mcp__"
    // leaves nothing and is ignored.
    QString server = *ns;
    server.remove(QStringLiteral("mcp__"));
    qsizetype begin = 0;
    qsizetype end = server.size();
    while (begin < end && server.at(begin) == QLatin1Char('_'))
        ++begin;
    while (end > begin && server.at(end - 1) == QLatin1Char('_'))
        --end;
    server = server.mid(begin, end - begin).replace(QLatin1Char('_'), QLatin1Char('-'));
    if (server.isEmpty())
        return;

    const QString requestId = codexJSONScalarString(payload.value(QLatin1String("call_id")))
                                  .value_or(server + QLatin1Char(':') + *name);
    const QString question =
        QStringLiteral("Allow the ") + server + QStringLiteral(" MCP server to run tool \"") + *name + QStringLiteral("\"?");
    QStringList lines{QStringLiteral("MCP server: ") + server, QStringLiteral("Tool: ") + *name};
    const auto arguments = codexArgumentsText(payload.value(QLatin1String("arguments")));
    if (arguments && !arguments->isEmpty())
        lines << QStringLiteral("arguments: ") + *arguments;

    // No object is passed to search, so for a tool call the thread id can only come from the
    // line's "variant".
    if (auto threadId = codexElicitationThreadId(line, std::nullopt))
        state.sessionId = threadId;

    storeRecord(state, server, requestId, *name, question, lines);
}

// The less a resolution names, the more it removes: server and id drop one entry, a server alone
// drops all of its entries, and no server empties the whole list, even if an id is given.
void resolveCodexElicitation(const QJsonObject& resolution, CodexElicitationScanState& state)
{
    const auto server = findCodexJSONString(resolution, serverKeys());
    const auto requestId = findCodexJSONString(resolution, requestIdKeys());
    if (!server)
        state.pending.clear();
    else if (requestId)
        state.pending.removeRequest(*server, *requestId);
    else
        state.pending.removeServer(*server);
}

// Storing the same server and request id again replaces the record and leaves the index sets as
// they were, since they hold each key once.
void CodexPendingMcpRequests::store(const CodexMcpPermissionPending& record)
{
    const Key key{record.serverName, record.requestId};
    m_records.insert(key, record);
    m_byServer[key.first].insert(key);
    m_byRequestId[key.second].insert(key);
    m_indexSteps += 2;
}

void CodexPendingMcpRequests::removeRequest(const QString& server, const QString& requestId)
{
    // Only the record goes; its key stays in both indexes, so a later group removal may name keys
    // that have no record any more.
    m_records.remove(Key{server, requestId});
}

void CodexPendingMcpRequests::removeServer(const QString& server)
{
    removeKeys(m_byServer.take(server));
}

void CodexPendingMcpRequests::removeRequestId(const QString& requestId)
{
    removeKeys(m_byRequestId.take(requestId));
}

void CodexPendingMcpRequests::removeKeys(const QSet<Key>& keys)
{
    // Counts one step for the lookup plus one per key, so the cost of group removals can be
    // measured.
    m_indexSteps += 1 + keys.size();
    for (const Key& key : keys)
        m_records.remove(key);
}

// Records and indexes are emptied together so that no index keeps keys of dropped records; the
// step count runs on.
void CodexPendingMcpRequests::clear()
{
    m_records.clear();
    m_byServer.clear();
    m_byRequestId.clear();
}

std::optional<CodexMcpPermissionPending> CodexPendingMcpRequests::find(const QString& server,
                                                                       const QString& requestId) const
{
    return m_records.value(Key{server, requestId});
}

}  // namespace ConversationReader
