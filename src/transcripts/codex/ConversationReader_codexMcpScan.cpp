/*
 * Finds the MCP permission requests still waiting for an answer in a Codex transcript, reading at
 * most the file's tail. Each line that parses as a JSON object goes through applyEntry, which
 * replays it on one CodexElicitationScanState: requests and tool calls add to its pending set,
 * while answers, outputs and turn boundaries take away from it. What remains after the last line
 * is the result, so lines must be applied in file order. Results are cached per path and checked
 * against a file stamp.
 */
#include "transcripts/codex/CodexApprovals.h"

#include "platform/FileWindow.h"
#include "platform/OwnedFile.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonLines.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFile>

namespace ConversationReader {
namespace {

constexpr qint64 kElicitationScanBytes = 8'000'000;

detail::FileCache<QList<CodexMcpPermissionPending>>& elicitationCache()
{
    // The budget is 4 << 20 = 4,194,304 bytes, measured by the weights that elicitationBytes
    // supplies on each store.
    static detail::FileCache<QList<CodexMcpPermissionPending>> cache(4 << 20);
    return cache;
}

// An estimate for the cache's accounting: the struct size plus four of its texts per request. An
// empty list weighs 0.
qint64 elicitationBytes(const QList<CodexMcpPermissionPending>& requests)
{
    qint64 bytes = 0;
    for (const CodexMcpPermissionPending& request : requests)
        bytes += qint64(sizeof(request)) + detail::textBytes(request.question) + detail::textBytes(request.description)
            + detail::textBytes(request.requestId) + detail::textBytes(request.serverName);
    return bytes;
}

// Sets `done` when the payload's type was handled here, which keeps applyEntry from offering the
// same entry to the other two readers. A user_turn only updates the directory and leaves `done` as
// it was.
void applyPayload(const QJsonObject& payload, const QJsonObject& entry, CodexElicitationScanState& state, bool& done)
{
    const QString type = payload.value(QLatin1String("type")).toString();
    if (type == QLatin1String("user_turn")) {
        const QJsonValue cwd = payload.value(QLatin1String("cwd"));
        if (cwd.isString())
            state.cwd = cwd.toString();
        return;
    }
    // Assumed handled until the last branch takes it back for an unknown type.
    done = true;
    if (type == QLatin1String("resolve_elicitation")) {
        resolveCodexElicitation(payload, state);
    } else if (type == QLatin1String("elicitation_request")) {
        recordCodexElicitationRequest(payload, entry, std::nullopt, state);
    } else if (type == QLatin1String("mcp_tool_call_end")) {
        static const QStringList serverKey{QStringLiteral("server")};
        static const QStringList callKeys{QStringLiteral("call_id"), QStringLiteral("callId"), QStringLiteral("id")};
        auto server = findCodexJSONString(payload, serverKey);
        // The server name may sit beside the call id or inside `invocation`; the outer one wins.
        if (!server)
            server = findCodexJSONString(payload.value(QLatin1String("invocation")).toObject(), serverKey);
        const auto call = findCodexJSONString(payload, callKeys);
        // Removing one exact request needs both server and call id. With either absent, the
        // payload goes to the general resolver instead.
        if (server && call)
            state.pending.removeRequest(*server, *call);
        else
            resolveCodexElicitation(payload, state);
    } else if (type == QLatin1String("task_started") || type == QLatin1String("task_complete")
               || type == QLatin1String("turn_aborted")) {
        // No request outlives its turn, so either edge of a turn empties the whole set.
        state.pending.clear();
    } else {
        done = false;
    }
}

void applyEvent(const QJsonObject& entry, CodexElicitationScanState& state)
{
    if (entry.value(QLatin1String("kind")).toString() != QLatin1String("codex_event"))
        return;
    const QJsonValue msgValue = entry.value(QLatin1String("msg"));
    if (!msgValue.isObject())
        return;
    const QJsonObject msg = msgValue.toObject();
    // Updated before the request below is recorded, so the state handed over already carries this
    // entry's thread id. An entry without one keeps the earlier id.
    if (auto threadId = codexElicitationThreadId(entry, msg))
        state.sessionId = threadId;
    const QString type = msg.value(QLatin1String("type")).toString();
    if (type == QLatin1String("elicitation_request"))
        recordCodexElicitationRequest(msg, entry, msg, state);
    else if (type == QLatin1String("task_complete") || type == QLatin1String("turn_aborted"))
        state.pending.clear();
}

void applyResponseItem(const QJsonObject& entry, CodexElicitationScanState& state)
{
    if (entry.value(QLatin1String("type")).toString() != QLatin1String("response_item"))
        return;
    const QJsonValue payloadValue = entry.value(QLatin1String("payload"));
    if (!payloadValue.isObject())
        return;
    const QJsonObject payload = payloadValue.toObject();
    const QString type = payload.value(QLatin1String("type")).toString();
    if (type == QLatin1String("function_call")) {
        recordCodexMcpToolCall(payload, entry, state);
    } else if (type == QLatin1String("function_call_output")) {
        // An output names no server, so the call id alone selects what to remove; without an id
        // nothing changes.
        const auto call = codexJSONScalarString(payload.value(QLatin1String("call_id")));
        if (!call)
            return;
        state.pending.removeRequestId(*call);
    }
}

void applyEntry(const QJsonObject& entry, CodexElicitationScanState& state)
{
    if (entry.value(QLatin1String("dir")).toString() == QLatin1String("meta")
        && entry.value(QLatin1String("kind")).toString() == QLatin1String("session_start")) {
        const QJsonValue cwd = entry.value(QLatin1String("cwd"));
        if (cwd.isString())
            state.cwd = cwd.toString();
    }
    const QJsonValue payload = entry.value(QLatin1String("payload"));
    if (payload.isObject()) {
        bool done = false;
        applyPayload(payload.toObject(), entry, state, done);
        if (done)
            return;
    }
    // Reached by entries without a payload object and by payload types applyPayload doesn't know,
    // such as function_call, which applyResponseItem then records.
    applyEvent(entry, state);
    applyResponseItem(entry, state);
}

}  // namespace

// A cache hit, an unopenable file and a failed read all leave `work` untouched. The two failures
// return an empty list that is not cached, so the next call tries again.
QList<CodexMcpPermissionPending> scanCodexMcpElicitations(const QString& path, CodexPendingWork* work)
{
    // Taken before the read: if the file grows meanwhile, the result is filed under the older
    // stamp rather than passing for the newer contents.
    const auto stamp = detail::fileStamp(path);
    if (stamp) {
        if (auto cached = elicitationCache().findCurrent(path, *stamp))
            return std::move(*cached);
    }

    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return {};
    const qint64 size = file.size();
    // A 10,000,000-byte file is read from offset 2,000,000; one of 8,000,000 bytes or fewer is
    // read from 0. Requests recorded before the window are not seen.
    const qint64 window = std::min(size, kElicitationScanBytes);
    const auto bytes = FileWindow::read(file, size - window, window);
    closeFileHandleIgnoringError(file);
    if (!bytes)
        return {};

    // Repairs invalid UTF-8 before the lines reach the JSON decoder.
    const QByteArray text = TextUtil::decodeLenient(*bytes).toUtf8();
    CodexElicitationScanState state;
    detail::forEachLine(text, [&](QByteArrayView line) {
        if (const auto entry = detail::parseJsonObjectLine(line))
            applyEntry(*entry, state);
        return true;
    });
    QList<CodexMcpPermissionPending> result = state.pending.inOrder();
    // Added to, not assigned, so a caller can total several scans in one object.
    if (work)
        work->steps += state.pending.steps();

    if (stamp)
        elicitationCache().store(path, {*stamp, result}, elicitationBytes(result));
    return result;
}

namespace detail {

void resetCodexElicitationCache()
{
    elicitationCache().clear();
}

}  // namespace detail
}  // namespace ConversationReader
