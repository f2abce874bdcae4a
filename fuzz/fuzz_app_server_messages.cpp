// A message of a Codex app server (or a line of "codex exec --json", or of a rollout) read as
// the app reads it: answers, notifications, approval requests and output events.

#include "FuzzSupport.h"
#include "agents/CodexAppServerProtocol.h"
#include "agents/CodexOutputLines.h"

#include <QJsonDocument>

using namespace CodexAppServerProtocol;

// Splits the input into lines and passes each one, parsed as a JSON object, through the protocol's
// readers. The results are dropped, since a run only looks for crashes and sanitizer reports.
// Session and times are constants, so a run depends on its input alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = Fuzz::bytes(data, size).toByteArray();
    CodexOutputLines lines;
    QStringList received = lines.feed(bytes);
    // Adds what is left after the last newline, so an unfinished last line is read too.
    received << lines.finish();

    const CodexRemoteSessionState session{.shortSessionId = QStringLiteral("019b"),
                                          .fullThreadId = QStringLiteral("019b-1"),
                                          .serverURL = QStringLiteral("stdio://"),
                                          .projectPath = QStringLiteral("/home/dev/project"),
                                          .serverProcess = {},
                                          .createdAt = QDateTime::fromSecsSinceEpoch(1'800'000'000)};
    // Kept across the lines of one input, so a later line can use what an earlier one stored.
    QHash<QString, QString> toolNameByCallId;
    for (const QString& line : received) {
        // A line that is not a JSON object becomes an empty object and still goes through every
        // reader.
        const QJsonObject message = QJsonDocument::fromJson(line.toUtf8()).object();
        (void)threadIdFromResult(message);
        (void)codexTurnIdFromResult(message);
        (void)isCodexTurnCompletedNotification(message, session.fullThreadId, QStringLiteral("turn-1"));
        if (const auto approval = approvalRequest(message, session, session.createdAt)) {
            (void)approvalAnswer(*approval, QStringLiteral("allow"));
            (void)approvalKeys(*approval);
        }
        (void)chunksOfCompletedItem(message);
        (void)chunksOfExecEvent(message);
        (void)parseCodexRolloutChunk(message, toolNameByCallId);
    }
    return 0;
}
