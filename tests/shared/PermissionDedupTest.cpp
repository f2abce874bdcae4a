/*
 * Pins how a permission request is reduced to a short hash of its tool name and description, which
 * ids may become part of a file name, and the response file that carries the decision. Payloads go
 * through toolName() and description() into hash(), and the written response repeats that hash.
 * The expected hashes are literals because the hook computes them on its own side: changing the
 * recipe in one place only would break the match.
 */
#include "shared/PermissionDedup.h"

#include "support/PermissionDedupVectors.h"
#include "support/TempHome.h"
#include "support/TestJson.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The same vectors are checked against the permission hook script in the agents tests.
TEST(PermissionDedup, HashIsTheFirstSixteenHexDigitsOfMd5OverUtf8)
{
    EXPECT_EQ(PermissionDedup::hash(QStringLiteral("Bash"), QStringLiteral("echo hello > hello.txt && cat hello.txt")),
              QStringLiteral("845591d043c80117"));
    // Accented and Japanese characters make the encoding count, since another one than UTF-8 would
    // give MD5 different bytes.
    EXPECT_EQ(PermissionDedup::hash(QStringLiteral("Write"), QStringLiteral("/home/dev/naïve ✓/日本.txt")),
              QStringLiteral("240b49e4e0766e0e"));
    // Two empty parts do not give the MD5 of empty input, which starts with d41d8cd9, so the parts
    // are not simply joined end to end.
    EXPECT_EQ(PermissionDedup::hash({}, {}), QStringLiteral("b99834bc19bbad24"));
}

// The hook test runs the same vectors through both hook engines.
TEST(PermissionDedup, LoneSurrogatesAndCharactersBeyondTheBmpHashAsTheHooksHashThem)
{
    for (const PermissionDedupVector& vector : kPermissionDedupVectors) {
        const QJsonObject payload = json(vector.payload);
        // An empty payload would leave no request to hash, so the test stops and names the vector.
        ASSERT_FALSE(payload.isEmpty()) << vector.name;
        EXPECT_EQ(PermissionDedup::hash(PermissionDedup::toolName(payload), PermissionDedup::description(payload)),
                  QLatin1String(vector.hash))
            << vector.name;
    }
    // Two different lone surrogates are two different requests.
    EXPECT_NE(PermissionDedup::hash(QStringLiteral("Bash"), QString(QChar(0xDC00))),
              PermissionDedup::hash(QStringLiteral("Bash"), QString(QChar(0xDC01))));
}

TEST(PermissionDedup, DescriptionTakesTheFirstNonEmptyTextInOrder)
{
    struct Case {
        const char* payload;
        const char* expected;
    };
    // The rows fix the order of the search. Keys inside tool_input come before top-level ones;
    // there command beats cmd, cmd beats file_path, file_path beats pattern, and description beats
    // prompt. Empty strings and values that are not text are passed over: with "command":5 the
    // result is the top-level "d". If tool_input is not an object, input is read in its place. A
    // title alone gives empty text.
    const Case cases[] = {
        {R"({"tool_input":{"command":"ls","cmd":"c","file_path":"/a"},"description":"d","command":"c"})", "ls"},
        {R"({"tool_input":{"command":"","cmd":"ls -l","file_path":"/a"}})", "ls -l"},
        {R"({"tool_input":{"file_path":"/a","pattern":"p"}})", "/a"},
        {R"({"tool_input":{"pattern":"TODO","path":"src"}})", "TODO"},
        {R"({"tool_input":{"description":"Count files","prompt":"Count the files"}})", "Count files"},
        {R"({"tool_input":{"url":"https://x","prompt":"Summarise"}})", "Summarise"},
        {R"({"tool_input":{"justification":"needs network"}})", "needs network"},
        {R"({"tool_input":{"command":5},"description":"d","command":"c"})", "d"},
        {R"({"tool_input":{"owner":"a"},"command":"c","cmd":"x"})", "c"},
        {R"({"tool_input":{},"cmd":"x","justification":"j"})", "x"},
        {R"({"tool_input":"ls","input":{"cmd":"from input"}})", "from input"},
        {R"({"tool_input":{"title":"t"}})", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PermissionDedup::description(json(c.payload)), QString::fromUtf8(c.expected)) << c.payload;

    EXPECT_EQ(PermissionDedup::toolName(json(R"({"tool_name":"Bash","tool":"x"})")), QStringLiteral("Bash"));
    // An empty tool_name counts as missing, so tool is used.
    EXPECT_EQ(PermissionDedup::toolName(json(R"({"tool_name":"","tool":"Edit"})")), QStringLiteral("Edit"));
}

TEST(PermissionDedup, OnlyUsableRequestIdsAndSessionPartsCanNameFiles)
{
    EXPECT_EQ(PermissionDedup::hookRequestId(json(R"({"hook_request_id":"0f3a-B_9.z"})")), QStringLiteral("0f3a-B_9.z"));
    // A path separator, an empty text, a number and a missing key all give the empty id, which the
    // response writer refuses further down.
    for (const char* payload : {R"({"hook_request_id":"../x"})", R"({"hook_request_id":""})", R"({"hook_request_id":7})", "{}"})
        EXPECT_EQ(PermissionDedup::hookRequestId(json(payload)), QString()) << payload;
    // Length is limited as well: 129 characters are refused even though each of them is allowed.
    EXPECT_EQ(PermissionDedup::hookRequestId(QJsonObject{{"hook_request_id", QString(129, QLatin1Char('a'))}}), QString());
    // An empty session part is accepted, unlike an empty request id.
    EXPECT_TRUE(PermissionDedup::isSafeSessionPart(QString()));
    EXPECT_TRUE(PermissionDedup::isSafeSessionPart(QStringLiteral("a.B_9-z")));
    EXPECT_FALSE(PermissionDedup::isSafeSessionPart(QStringLiteral("../x")));
    EXPECT_FALSE(PermissionDedup::isSafeSessionPart(QStringLiteral("a b")));
    EXPECT_FALSE(PermissionDedup::isSafeSessionPart(QStringLiteral("a\nb")));
}

// The base class supplies the home and temporary folders that the written path is checked against.
class PermissionResponseFileTest : public TempHomeTest {};

TEST_F(PermissionResponseFileTest, WritesOneLineOfJsonOwnerOnlyInTheRuntimeFolderUnderTheRequestsId)
{
    const QJsonObject payload =
        json(R"({"hook_request_id":"5e1f","tool_input":{"command":"echo hello > hello.txt && cat hello.txt"}})");
    const auto result = PermissionResponseFile::write(QStringLiteral("Bash"), payload, QStringLiteral("allow"));
    // The checks below use result.path, so the test ends here if nothing was written.
    ASSERT_TRUE(result.written) << result.error.toStdString();
    EXPECT_EQ(QFileInfo(result.path).fileName(), QStringLiteral("vestibrook-perm-5e1f.response"));
    EXPECT_TRUE(result.path.startsWith(tempHome.temp() + QStringLiteral("/vestibrook-")));
    QFile file(result.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The comparison is byte for byte, so a trailing newline or extra spacing would fail it. The
    // hash is the one the first test expects for "Bash" with this same command, which ties the
    // response to its request.
    EXPECT_EQ(file.readAll(), QByteArray(R"({"decision":"allow","dedup_hash":"845591d043c80117"})"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(result.path).constData(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PermissionResponseFileTest, RefusesRequestsNoHookWaitsForAndOtherDecisions)
{
    for (const char* payload : {R"({"hook_request_id":"../../x"})", "{}"}) {
        const auto result = PermissionResponseFile::write(QStringLiteral("Bash"), json(payload), QStringLiteral("deny"));
        EXPECT_FALSE(result.written) << payload;
        EXPECT_FALSE(result.error.isEmpty()) << payload;
    }
    // The id is usable here, so the refusal comes from the decision "ask" itself.
    EXPECT_FALSE(PermissionResponseFile::write(QStringLiteral("Bash"), json(R"({"hook_request_id":"r"})"), QStringLiteral("ask"))
                     .written);
}

}  // namespace
