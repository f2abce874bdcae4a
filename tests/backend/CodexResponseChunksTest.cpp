// The response-chunk rows of remote Codex turns, inserted into a stand-in over real HTTP.

#include "backend/BackendClient.h"
#include "backend/CodexResponseChunks.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/HttpStandIn.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QByteArray kTable = "/rest/v1/remote_response_chunks";

// One chunk per type, with the type repeated as its text; the tests look at order and index, not
// content.
QList<CodexAppServerProtocol::ParsedChunk> chunks(const QStringList& types)
{
    QList<CodexAppServerProtocol::ParsedChunk> made;
    for (const QString& type : types)
        made.append({type, QJsonObject{{"text", type}}});
    return made;
}

/// The indices of the command's rows inserted so far, in the order they went.
QList<qint64> insertedRows(const HttpStandIn& backend, const QString& commandId)
{
    // Rows are gathered across requests, so the result is the same whether chunks go out one by
    // one or as a batch.
    QList<qint64> indices;
    for (const HttpStandIn::Request& request : backend.requestsTo(kTable)) {
        for (const QJsonValue& row : QJsonDocument::fromJson(request.body).array())
            if (row["command_id"] == commandId)
                indices << row["chunk_index"].toInteger();
    }
    return indices;
}

}  // namespace

TEST(CodexResponseChunksTest, ACommandsRowsRunOnInOrderUntilItsTurnCanSendNoMore)
{
    HttpStandIn backend;
    backend.answer("POST", kTable, {{.status = 201, .body = {}}});
    BackendClient client(QUrl(backend.baseUrl()), "anon", nullptr);
    FakeClock clock;
    CodexResponseChunkUploads uploads(&client, clock, 30min);

    uploads.publish("cmd-a", chunks({"agent_message", "tool_use"}));
    ASSERT_TRUE(waitUntil([&] { return insertedRows(backend, "cmd-a").size() == 2; }, 5s));
    // Still inside the 30 minutes, so cmd-a's numbering goes on at 2 instead of starting over,
    // while cmd-b counts from 0 on its own.
    clock.advance(29min);
    uploads.publish("cmd-a", chunks({"tool_result"}));
    uploads.publish("cmd-b", chunks({"agent_message"}));
    ASSERT_TRUE(waitUntil([&] { return insertedRows(backend, "cmd-a").size() == 3; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return insertedRows(backend, "cmd-b").size() == 1; }, 5s));
    EXPECT_EQ(insertedRows(backend, "cmd-a"), QList<qint64>({0, 1, 2}));
    EXPECT_EQ(insertedRows(backend, "cmd-b"), QList<qint64>({0}));
    EXPECT_EQ(uploads.keptCount(), 2);

    // Now 30 minutes after cmd-a's first rows but one minute after its latest. It is let go all
    // the same, so the age runs from the first publish; cmd-b, begun at minute 29, stays and takes
    // index 1 next.
    clock.advance(1min);
    uploads.publish("cmd-b", chunks({"tool_use"}));
    // Checked before waiting for the upload: publishing for one command is what clears out
    // another's expired entry.
    EXPECT_EQ(uploads.keptCount(), 1) << "cmd-a's turn has ended by now: its rows are let go";
    ASSERT_TRUE(waitUntil([&] { return insertedRows(backend, "cmd-b").size() == 2; }, 5s));
    EXPECT_EQ(insertedRows(backend, "cmd-b"), QList<qint64>({0, 1}));
}

TEST(CodexResponseChunksTest, WithoutABackendNothingIsKept)
{
    FakeClock clock;
    CodexResponseChunkUploads uploads(nullptr, clock, 30min);
    // publish() must accept a null client and leave nothing behind.
    uploads.publish("cmd-a", chunks({"agent_message"}));
    EXPECT_EQ(uploads.keptCount(), 0);
}
