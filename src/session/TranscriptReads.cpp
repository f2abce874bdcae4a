/*
 * Collects what an agent's transcript shows on disk into plain structs for the session model. Each
 * read combines a full parse by the ConversationReader functions with cheap byte searches in the
 * file's tail, which decide whether costlier work is worth doing or catch what the parse may not
 * list. File names are interpreted separately, without opening the file. The code holds no mutable
 * state of its own, so a result depends on the path, the arguments, and the files and processes at
 * that moment.
 */
#include "session/SessionInternal.h"
#include "session/TranscriptReads.h"

#include "platform/FileWindow.h"
#include "platform/ProcessTable.h"
#include "session/HookPayloads.h"
#include "transcripts/Liveness.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>

namespace {

using SessionInternal::kAgentRunningWindowSecs;

// Traffic further back than this goes unnoticed by the quick check; a session already known to
// wait on MCP is scanned regardless.
constexpr qint64 kMcpQuickCheckBytes = 256'000;
constexpr qint64 kMcpResolutionCheckBytes = 512'000;
constexpr qint64 kEscalationCheckBytes = 64 * 1024;
constexpr std::chrono::milliseconds kReadProcessListingMaxAge{750};

/// Markers of MCP traffic in a rollout's tail: worth the full elicitation scan.
constexpr std::array kMcpTrafficMarkers{
    "\"type\":\"elicitation_request\"", "\"type\": \"elicitation_request\"", "resolve_elicitation",
    "\"namespace\":\"mcp__",            "\"namespace\": \"mcp__",            "\"type\":\"mcp_tool_call_end\"",
    "\"type\": \"mcp_tool_call_end\"",
};

/// Markers of an MCP request answered, or of the turn that held it being over.
constexpr std::array kMcpResolutionMarkers{
    "resolve_elicitation",           "\"type\":\"mcp_tool_call_end\"", "\"type\": \"mcp_tool_call_end\"",
    "\"type\":\"task_complete\"",    "\"type\": \"task_complete\"",    "\"type\":\"turn_aborted\"",
    "\"type\": \"turn_aborted\"",
};

/// Unquoted: a call's arguments are often one JSON-encoded string, with its quotes escaped.
constexpr std::array kEscalationMarkers{"require_escalated"};

// A plain byte search, without parsing, which is why the marker lists spell keys both with and
// without a blank after the colon. A marker cut by the window's start is missed, and an unreadable
// tail counts as containing none.
template <std::size_t N>
bool tailContainsAny(const QString& path, qint64 maxBytes, const std::array<const char*, N>& markers)
{
    const auto tail = FileWindow::readTail(path, maxBytes);
    return tail && std::any_of(markers.begin(), markers.end(),
                               [&](const char* marker) { return tail->contains(QByteArrayView(marker)); });
}

// The last conversation row lies within this many bytes of the end, behind the agent's bookkeeping.
constexpr qint64 kCutToolCallTailBytes = 64 * 1024;
const QString kToolInterruptText = QStringLiteral("[Request interrupted by user for tool use]");

/// The text blocks of a user row; empty for anything else.
QStringList userTexts(const QJsonObject& row)
{
    QStringList texts;
    const QJsonValue content = row.value(QLatin1String("message")).toObject().value(QLatin1String("content"));
    if (content.isString())
        texts << content.toString();
    // For string content toArray is empty, so the text added above is not added twice. Blocks of
    // other types, such as tool results, are passed over.
    for (const QJsonValue& block : content.toArray())
        if (block.toObject().value(QLatin1String("type")).toString() == QLatin1String("text"))
            texts << block.toObject().value(QLatin1String("text")).toString();
    return texts;
}

// Works in two steps: a byte search rules out most files cheaply, then the rows are walked from
// the end to the last user or assistant row, which alone decides. An interrupt followed only by
// bookkeeping rows gives true; an interrupt followed by an assistant row gives false.
bool endsAtCutToolCall(const QString& path)
{
    // Only a plain file: opening a pipe or a device could wait for good.
    if (!QFileInfo(path).isFile())
        return false;
    const auto tail = FileWindow::readTail(path, kCutToolCallTailBytes);
    if (!tail || !tail->contains(kToolInterruptText.toUtf8()))
        return false;
    // The first piece may be a row cut by the window and the last one is empty after a final
    // newline. Neither parses, so both have an empty type and are skipped below.
    const QList<QByteArray> lines = tail->split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QJsonObject row = QJsonDocument::fromJson(*line).object();
        const QString type = row.value(QLatin1String("type")).toString();
        // The agent wrote something after any interrupt further up, so the turn went on.
        if (type == QLatin1String("assistant"))
            return false;
        if (type != QLatin1String("user"))
            continue;
        // This is the newest conversation row, so the answer is final either way; older user rows
        // are not consulted.
        const QStringList texts = userTexts(row);
        return std::any_of(texts.begin(), texts.end(),
                           [](const QString& text) { return text.startsWith(kToolInterruptText); });
    }
    return false;
}

std::optional<QDateTime> modificationDate(const QString& path)
{
    if (const auto attributes = ConversationReader::currentFileAttributes(path))
        return attributes->modificationDate;
    return std::nullopt;
}

}  // namespace

TranscriptFileFacts TranscriptFileFacts::fromPath(const QString& path)
{
    const QFileInfo info(path);
    TranscriptFileFacts facts{.path = path, .fileName = info.fileName(), .baseName = info.completeBaseName()};
    // Both conditions are needed: a "session-" name with another extension is identified by its
    // base name. The facts filled in above must come first, since isCodexRollout reads baseName.
    const bool chat = facts.baseName.startsWith(QLatin1String("session-")) &&
                      facts.fileName.endsWith(QLatin1String(".json"));
    // Rollout and chat names follow the hook events' rule; every other file is named by its session.
    facts.sessionId = facts.isCodexRollout() || chat ? HookPayloads::hookEventSessionId(path, {}, {}) : facts.baseName;
    return facts;
}

namespace TranscriptReads {

// Each field comes from a separate read, so a row appended in between can show in one field and
// not in another.
ClaudeTranscriptRead readClaudeTranscript(const QString& path)
{
    ClaudeTranscriptRead read{.parsed = ConversationReader::parseClaudeMessages(path)};
    read.endsInterrupted = readEndsInterrupted(path);
    read.endsAtCutToolCall = endsAtCutToolCall(path);
    read.modified = modificationDate(path);
    read.agentRecentlyRunning =
        ConversationReader::isAgentProcessRecentlyRunning(QStringLiteral("claude"), kAgentRunningWindowSecs);
    return read;
}

bool readEndsInterrupted(const QString& path)
{
    return ConversationReader::claudeTranscriptEndsInterrupted(path);
}

CodexRolloutRead readCodexRollout(const QString& path, bool sessionWaitsOnMcp, const QDateTime& now)
{
    CodexRolloutRead read{.state = ConversationReader::parseCodexMessages(path, now),
                          .meta = ConversationReader::parseCodexSessionMeta(path)};
    // A process listing is taken only if something is pending. Otherwise `processes` stays null,
    // which readers of the struct must expect.
    if (!read.state.pendingPermissions.isEmpty() || read.state.pendingPermission)
        read.processes = ProcessTable::system()->snapshot(kReadProcessListingMaxAge);
    // A session that already waits on MCP skips the tail search and goes straight to the scan.
    read.mcpScanRan = sessionWaitsOnMcp || tailContainsAny(path, kMcpQuickCheckBytes, kMcpTrafficMarkers);
    if (read.mcpScanRan)
        read.mcpElicitations = ConversationReader::scanCodexMcpElicitations(path);
    // An empty list alone proves nothing, as it is also empty when no scan ran; hence the flag
    // comes first. With a scan that found nothing open, a "task_complete" in the tail gives true,
    // and a tail without markers gives false.
    read.tailShowsMcpResolution = read.mcpScanRan && read.mcpElicitations.isEmpty() &&
                                  tailContainsAny(path, kMcpResolutionCheckBytes, kMcpResolutionMarkers);
    read.tailAsksEscalation = tailContainsAny(path, kEscalationCheckBytes, kEscalationMarkers);
    read.modified = modificationDate(path);
    return read;
}

}  // namespace TranscriptReads
