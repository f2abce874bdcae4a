/*
 * Checks the client that hands a prompt or an approval to the Codex desktop app over its local
 * socket, first through its static helpers and then over a real socket served by a fake app. The
 * fixture makes a private folder for the socket; a test sets the fake's replies, calls the client,
 * then reads back the requests the fake recorded. A turn begins with an "initialize" handshake
 * whose client id the next request carries, followed by a start or steer request that may switch
 * to the other. Failures come back as error values in the outcome, so the tests compare kinds and
 * descriptions.
 */
#include "terminal/CodexDesktopIPCClient.h"

#include "support/FakeCodexDesktopApp.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtEndian>

#include <gmock/gmock.h>

#include <sys/stat.h>

using IPCErrorKind = CodexDesktopIPCError::Kind;
using Reply = FakeCodexDesktopApp::Reply;
using Turn = CodexDesktopIPCClient::FollowerTurn;

namespace {

// Shared by the turn requests and the approval test, where the client must find this same id in a
// snapshot.
const QString thread = QStringLiteral("019a-thread");

QJsonObject turnResult(const QString& id)
{
    return {{QStringLiteral("turn"), QJsonObject{{QStringLiteral("id"), id}}}};
}

// The undefined value is allowed here and stands for a refusal that carries no error at all.
Reply failure(const QJsonValue& error)
{
    return Reply{false, {}, error};
}

// Each call to start() builds a new client, so each goes through its own connection and handshake,
// while the fake app keeps the requests of all of them.
class CodexDesktopIPCClientTest : public ::testing::Test {
protected:
    QString socketPath() const { return dir.filePath(QStringLiteral("codex-ipc/ipc.sock")); }

    // Always sends one text and one image, which is why the tests expect two input items when
    // starting and one attachment when steering.
    CodexDesktopIPCClient::TurnOutcome start(bool inProgress, std::optional<QString> model = {}, std::optional<QString> effort = {})
    {
        return CodexDesktopIPCClient(socketPath())
            .startFollowerTurn({thread, QStringLiteral("fix it"), {QStringLiteral("https://x/a.png")}, inProgress, model, effort});
    }

    // A turn that succeeded is turned into an error with the text "(no error)", so a test that
    // expected a failure reports a mismatch instead of dereferencing a null pointer.
    static CodexDesktopIPCError errorOf(const CodexDesktopIPCClient::TurnOutcome& outcome)
    {
        const auto* error = std::get_if<CodexDesktopIPCError>(&outcome);
        return error ? *error : CodexDesktopIPCError{IPCErrorKind::invalidResponse, QStringLiteral("(no error)")};
    }

    QTemporaryDir dir;
    // Has to stay below dir, because members are initialised in order of declaration and this one
    // needs the folder's path. The mode is 0700: the client refuses a socket whose folder is open
    // to others, as the test with mode 0777 shows.
    bool folderMade = QDir(dir.path()).mkpath(QStringLiteral("codex-ipc"))
                   && QFile::setPermissions(dir.filePath(QStringLiteral("codex-ipc")),
                                            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
};

TEST(CodexIPCSocketPath, IsTheAppsPerUserSocketInTheTemporaryFolder)
{
    // A number of 0 gives the plain name ipc.sock, while 501 becomes part of the name. The slash
    // at the end of the second folder must not be doubled.
    EXPECT_EQ(CodexDesktopIPCClient::socketPathFor(QStringLiteral("/tmp"), 0), QStringLiteral("/tmp/codex-ipc/ipc.sock"));
    EXPECT_EQ(CodexDesktopIPCClient::socketPathFor(QStringLiteral("/run/user/501/"), 501),
              QStringLiteral("/run/user/501/codex-ipc/ipc-501.sock"));
}

TEST(CodexIPCMessages, InputItemsKeepTheTextAndSkipBlankImages)
{
    // Text is kept as it is, with its outer spaces, but an image of nothing but spaces is dropped:
    // one text and two images make two items.
    const QJsonArray items = CodexDesktopIPCClient::buildTurnInputItems(QStringLiteral(" hi "), {QStringLiteral("  "), QStringLiteral("u")});
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject().value(QStringLiteral("text")).toString(), QStringLiteral(" hi "));
    EXPECT_EQ(items[1].toObject().value(QStringLiteral("image_url")).toObject().value(QStringLiteral("url")).toString(), QStringLiteral("u"));
    // Empty text with no images still gives one text item, so the list is never empty here.
    const QJsonArray empty = CodexDesktopIPCClient::buildTurnInputItems(QString(), {});
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty[0].toObject().value(QStringLiteral("text")).toString(), QString());
}

TEST(CodexIPCMessages, TurnIdAndErrorMessageFollowTheirOrderOfPlaces)
{
    // The id is present in both places, and the one inside "result" wins over the one beside it.
    const QJsonObject both{{QStringLiteral("result"), QJsonObject{{QStringLiteral("turnId"), QStringLiteral("inner")}}},
                           {QStringLiteral("turnId"), QStringLiteral("outer")}};
    EXPECT_EQ(CodexDesktopIPCClient::extractTurnId(both), QStringLiteral("inner"));
    EXPECT_EQ(CodexDesktopIPCClient::extractTurnId(QJsonArray{1}), std::nullopt);
    // An object without a message is shown as compact JSON, so the code 3 is not lost. Only an
    // undefined error falls back to the fixed text "ipc-error".
    EXPECT_EQ(CodexDesktopIPCClient::ipcErrorMessage(QJsonObject{{QStringLiteral("code"), 3}}), QStringLiteral("{\"code\":3}"));
    EXPECT_EQ(CodexDesktopIPCClient::ipcErrorMessage(QJsonValue(QJsonValue::Undefined)), QStringLiteral("ipc-error"));
    EXPECT_EQ(CodexDesktopIPCClient::ipcErrorMessage(42), QStringLiteral("42"));
    EXPECT_EQ(CodexDesktopIPCClient::ipcMethodVersion(QStringLiteral("thread-stream-state-changed")), 6);
    EXPECT_EQ(CodexDesktopIPCClient::ipcMethodVersion(QStringLiteral("initialize")), 0);
}

TEST_F(CodexDesktopIPCClientTest, StartsAFollowerTurnAfterTheHandshake)
{
    FakeCodexDesktopApp app(socketPath());
    // The id lies deep here, at result.turn.id within the reply's own result, unlike the flat
    // turnId used for steering below.
    app.setReply(QStringLiteral("thread-follower-start-turn"), Reply{true, QJsonObject{{QStringLiteral("result"), turnResult(QStringLiteral("t-1"))}}});

    // The model's outer spaces are trimmed before sending. The effort "max" is left out of the
    // request altogether, and the turn still starts.
    EXPECT_EQ(std::get<Turn>(start(false, QStringLiteral(" gpt-5 "), QStringLiteral("max"))), (Turn{QStringLiteral("start"), QStringLiteral("t-1")}));

    ASSERT_EQ(app.methods(), (QStringList{QStringLiteral("initialize"), QStringLiteral("thread-follower-start-turn")}));
    const QJsonObject request = app.requestsOf(QStringLiteral("thread-follower-start-turn")).first();
    // This test never sets client-7: it is the id the fake gave out in the handshake, so finding
    // it here proves the client carried it over.
    EXPECT_EQ(request.value(QStringLiteral("sourceClientId")).toString(), QStringLiteral("client-7"));
    EXPECT_EQ(request.value(QStringLiteral("version")).toInt(), 1);
    const QJsonObject params = request.value(QStringLiteral("params")).toObject().value(QStringLiteral("turnStartParams")).toObject();
    EXPECT_EQ(params.value(QStringLiteral("model")).toString(), QStringLiteral("gpt-5"));
    EXPECT_FALSE(params.contains(QStringLiteral("effort")));
    EXPECT_EQ(params.value(QStringLiteral("input")).toArray().size(), 2);
}

TEST_F(CodexDesktopIPCClientTest, StartAndSteerFallBackToEachOther)
{
    FakeCodexDesktopApp app(socketPath());
    // The thread is believed idle, so start goes first. The refusal says a turn is running, which
    // makes the client steer that turn, and the outcome names the route that worked.
    app.setReply(QStringLiteral("thread-follower-start-turn"), failure(QStringLiteral("turn already in progress")));
    app.setReply(QStringLiteral("thread-follower-steer-turn"), Reply{true, QJsonObject{{QStringLiteral("turnId"), QStringLiteral("s-2")}}});
    EXPECT_EQ(std::get<Turn>(start(false)), (Turn{QStringLiteral("steer"), QStringLiteral("s-2")}));

    // Now the other way round: steering goes first because a turn is believed to be running, and
    // "no active turn" leads to a start. A success without a result is still a success, only with
    // no turn id.
    app.setReply(QStringLiteral("thread-follower-steer-turn"), failure(QStringLiteral("no active turn")));
    app.setReply(QStringLiteral("thread-follower-start-turn"), Reply{true, {}});
    EXPECT_EQ(std::get<Turn>(start(true)), (Turn{QStringLiteral("start"), std::nullopt}));
    // The fake has also kept the steer request of the first scenario, so last() is needed to get
    // the one just sent.
    const QJsonObject steer = app.requestsOf(QStringLiteral("thread-follower-steer-turn")).last();
    EXPECT_EQ(steer.value(QStringLiteral("params")).toObject().value(QStringLiteral("attachments")).toArray().size(), 1);
    // isNull() is false for a missing key, so this asks for restoreMessage to be present and
    // explicitly null.
    EXPECT_TRUE(steer.value(QStringLiteral("params")).toObject().value(QStringLiteral("restoreMessage")).isNull());

    // Without a client to take the thread, the other request would fare no better, so there is no
    // fallback: the last method seen is still the steer request, not a start.
    app.setReply(QStringLiteral("thread-follower-steer-turn"), failure(QStringLiteral("no-client-found")));
    const auto unavailable = errorOf(start(true));
    EXPECT_TRUE(CodexDesktopIPCClient::isCodexIPCClientUnavailableError(unavailable));
    EXPECT_EQ(app.methods().last(), QStringLiteral("thread-follower-steer-turn"));
}

// One faulty answer to the start request and the error it must become. An empty description means
// that the text is not compared, as for the JSON parser's own wording.
struct BrokenAnswer {
    const char* name;
    Reply reply;
    IPCErrorKind kind;
    QString description;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time beside the one the fixture already derives from.
class CodexIPCErrorTest : public CodexDesktopIPCClientTest, public ::testing::WithParamInterface<BrokenAnswer> {};

// The header of a frame: the body's size as four bytes, lowest byte first. 100 becomes 64 00 00 00
// in hex. Used alone, it lets a case announce a size that its body does not keep to.
QByteArray lengthOnly(quint32 length)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToLittleEndian(length, bytes.data());
    return bytes;
}

// The frame cases differ in where reading stops. A header of 100 followed by 7 bytes ends as a
// closed connection, since the rest never comes. Sizes of 0 and 268435456 (256 MiB) are refused as
// invalid frames with no body sent. The three bytes of "{x}" match their header, so only the
// parsing fails. In the last case a broadcast and a success for another request id come first, and
// the client must pass over both to reach its own refusal.
INSTANTIATE_TEST_SUITE_P(
    EachError, CodexIPCErrorTest,
    ::testing::Values(
        BrokenAnswer{"objectError", failure(QJsonObject{{QStringLiteral("code"), QStringLiteral("busy")}}), IPCErrorKind::requestFailed,
                     QStringLiteral("{\"code\":\"busy\"}")},
        BrokenAnswer{"noError", failure(QJsonValue::Undefined), IPCErrorKind::requestFailed, QStringLiteral("ipc-error")},
        BrokenAnswer{"truncatedFrame", Reply{true, {}, {}, lengthOnly(100) + "{\"type\"", false}, IPCErrorKind::connectionClosed,
                     QStringLiteral("Codex Desktop IPC connection closed")},
        BrokenAnswer{"zeroLength", Reply{true, {}, {}, lengthOnly(0), false}, IPCErrorKind::invalidFrame,
                     QStringLiteral("Codex Desktop IPC returned an invalid frame")},
        BrokenAnswer{"oversizedFrame", Reply{true, {}, {}, lengthOnly(268435456), false}, IPCErrorKind::invalidFrame,
                     QStringLiteral("Codex Desktop IPC returned an invalid frame")},
        BrokenAnswer{"notJson", Reply{true, {}, {}, lengthOnly(3) + "{x}", false}, IPCErrorKind::malformedJson, QString()},
        BrokenAnswer{"skipsOthersFirst",
                     Reply{false, {}, QStringLiteral("refused"),
                           FakeCodexDesktopApp::frame({{QStringLiteral("type"), QStringLiteral("broadcast")}})
                               + FakeCodexDesktopApp::frame({{QStringLiteral("type"), QStringLiteral("response")},
                                                             {QStringLiteral("requestId"), QStringLiteral("other")},
                                                             {QStringLiteral("resultType"), QStringLiteral("success")}})},
                     IPCErrorKind::requestFailed, QStringLiteral("refused")}),
    [](const auto& info) { return std::string(info.param.name); });

// The faulty answer is set for the start request alone, so the handshake before it goes through
// normally and the error can only stem from the turn.
TEST_P(CodexIPCErrorTest, IsReportedAndEndsTheCall)
{
    FakeCodexDesktopApp app(socketPath());
    app.setReply(QStringLiteral("thread-follower-start-turn"), GetParam().reply);
    const auto error = errorOf(start(false));
    EXPECT_EQ(error.kind, GetParam().kind);
    if (!GetParam().description.isEmpty()) {
        EXPECT_EQ(error.description(), GetParam().description);
    }
}

TEST_F(CodexDesktopIPCClientTest, HandshakeWithoutClientIdIsAnInvalidResponse)
{
    FakeCodexDesktopApp app(socketPath());
    // The handshake is answered with success but an empty result. Without a client id there is
    // nothing to sign later requests with, so the call must stop here.
    app.setReply(QStringLiteral("initialize"), Reply{true, {}});
    EXPECT_EQ(errorOf(start(false)).description(),
              QStringLiteral("Codex Desktop IPC returned an invalid response: initialize result missing clientId"));
}

TEST_F(CodexDesktopIPCClientTest, RefusesMissingForeignAndExposedSockets)
{
    // Has to run before the fake app is created, since that puts a socket at this very path.
    EXPECT_EQ(errorOf(start(false)), (CodexDesktopIPCError{IPCErrorKind::socketMissing, socketPath()}));

    FakeCodexDesktopApp app(socketPath());
    ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("codex-ipc"))).constData(), 0777);
    // The socket exists and the app is listening, but the folder now has mode 0777, so others
    // could replace the socket. The empty request list shows that not even the handshake was sent.
    EXPECT_EQ(errorOf(start(false)).kind, IPCErrorKind::connectFailed);
    EXPECT_TRUE(app.requests().isEmpty());

    // A Unix socket address on Linux has room for 108 bytes of path, and this file name alone
    // takes 120. The file is really created so that socketMissing cannot be the answer.
    const QString longPath = dir.filePath(QString(120, u'x'));
    QFile placeholder(longPath);
    ASSERT_TRUE(placeholder.open(QIODevice::WriteOnly));
    EXPECT_EQ(errorOf(CodexDesktopIPCClient(longPath).startFollowerTurn({thread, QStringLiteral("x")})).kind, IPCErrorKind::socketPathTooLong);
}

// An approval needs the id of the pending request, which the caller does not have. The client
// finds it in a broadcast snapshot of the thread by matching the item id, then sends the decision
// with it.
TEST_F(CodexDesktopIPCClientTest, ApprovalAnswersTheItemOfTheFirstSnapshotOfTheThread)
{
    FakeCodexDesktopApp app(socketPath());
    const QJsonObject pending{{QStringLiteral("id"), 17},
                              {QStringLiteral("method"), QStringLiteral("item/commandExecution/requestApproval")},
                              {QStringLiteral("params"), QJsonObject{{QStringLiteral("itemId"), QStringLiteral("item-1")}}}};
    app.setBroadcasts({FakeCodexDesktopApp::snapshot(QStringLiteral("other"), {pending}), FakeCodexDesktopApp::snapshot(thread, {pending})});
    const CodexDesktopIPCClient client(socketPath());

    EXPECT_EQ(client.sendCommandApprovalDecision(thread, QStringLiteral("item-1"), QStringLiteral("accept")), std::nullopt);
    const QJsonObject params = app.requestsOf(QStringLiteral("thread-follower-command-approval-decision")).first().value(QStringLiteral("params")).toObject();
    // The id must go back as the number 17. Compared as a QJsonValue, the string "17" would not
    // pass.
    EXPECT_EQ(params.value(QStringLiteral("requestId")), QJsonValue(17));
    EXPECT_EQ(params.value(QStringLiteral("decision")).toString(), QStringLiteral("accept"));

    // The item id matches, but the pending request is for a command and not for a file, so it must
    // not be answered with a file decision.
    EXPECT_EQ(client.sendFileApprovalDecision(thread, QStringLiteral("item-1"), QStringLiteral("decline"))->description(),
              QStringLiteral("Codex Desktop IPC returned an invalid response: file approval request not found for item item-1"));
}

}  // namespace
