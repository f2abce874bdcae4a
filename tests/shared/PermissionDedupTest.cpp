#include "shared/PermissionDedup.h"

#include "support/TempHome.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// The same vectors are checked against the permission hook script in the agents tests.
TEST(PermissionDedup, HashIsTheFirstSixteenHexDigitsOfMd5OverUtf8)
{
    EXPECT_EQ(PermissionDedup::hash(QStringLiteral("Bash"), QStringLiteral("echo hello > hello.txt && cat hello.txt")),
              QStringLiteral("845591d043c80117"));
    EXPECT_EQ(PermissionDedup::hash(QStringLiteral("Write"), QStringLiteral("/home/dev/naïve ✓/日本.txt")),
              QStringLiteral("240b49e4e0766e0e"));
    EXPECT_EQ(PermissionDedup::hash({}, {}), QStringLiteral("b99834bc19bbad24"));
}

TEST(PermissionDedup, DescriptionTakesTheFirstNonEmptyTextInOrder)
{
    struct Case {
        const char* payload;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"tool_input":{"command":"ls","file_path":"/a"},"description":"d","command":"c"})", "ls"},
        {R"({"tool_input":{"command":"","file_path":"/a"},"description":"d"})", "/a"},
        {R"({"tool_input":{"command":5},"description":"d","command":"c"})", "d"},
        {R"({"tool_input":"ls","command":"c"})", "c"},
        {R"({"tool_input":{}})", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PermissionDedup::description(json(c.payload)), QString::fromUtf8(c.expected)) << c.payload;

    EXPECT_EQ(PermissionDedup::toolName(json(R"({"tool_name":"Bash","tool":"x"})")), QStringLiteral("Bash"));
    EXPECT_EQ(PermissionDedup::toolName(json(R"({"tool_name":"","tool":"Edit"})")), QStringLiteral("Edit"));
}

TEST(PermissionDedup, SessionPartsThatCouldLeaveTheFolderAreUnsafe)
{
    EXPECT_EQ(PermissionDedup::sessionPart(QStringLiteral("9e3e7e88-702e-4f94")), QStringLiteral("9e3e7e88"));
    EXPECT_EQ(PermissionDedup::sessionPart(QStringLiteral("abc")), QStringLiteral("abc"));
    EXPECT_TRUE(PermissionDedup::isSafeSessionPart(QString()));
    EXPECT_TRUE(PermissionDedup::isSafeSessionPart(QStringLiteral("a.B_9-z")));
    EXPECT_FALSE(PermissionDedup::isSafeSessionPart(QStringLiteral("../x")));
    EXPECT_FALSE(PermissionDedup::isSafeSessionPart(QStringLiteral("a b")));
    EXPECT_FALSE(PermissionDedup::isSafeSessionPart(QStringLiteral("a\nb")));
}

class PermissionResponseFileTest : public TempHomeTest {};

TEST_F(PermissionResponseFileTest, WritesOneLineOfJsonOwnerOnlyInTheRuntimeFolder)
{
    const QJsonObject payload = json(R"({"tool_input":{"command":"echo hello > hello.txt && cat hello.txt"}})");
    const auto result = PermissionResponseFile::write(QStringLiteral("9e3e7e88"), QStringLiteral("Bash"), payload,
                                                      QStringLiteral("allow"));
    ASSERT_TRUE(result.written) << result.error.toStdString();
    EXPECT_EQ(QFileInfo(result.path).fileName(), QStringLiteral("vestibrook-perm-9e3e7e88-845591d043c80117.response"));
    EXPECT_TRUE(result.path.startsWith(tempHome.temp() + QStringLiteral("/vestibrook-")));
    QFile file(result.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(R"({"decision":"allow","dedup_hash":"845591d043c80117"})"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(result.path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PermissionResponseFileTest, RefusesUnsafeSessionPartsAndOtherDecisions)
{
    const auto traversal = PermissionResponseFile::write(QStringLiteral("../../x"), QStringLiteral("Bash"), {},
                                                         QStringLiteral("deny"));
    EXPECT_FALSE(traversal.written);
    EXPECT_FALSE(traversal.error.isEmpty());
    EXPECT_FALSE(PermissionResponseFile::write(QStringLiteral("abc"), QStringLiteral("Bash"), {}, QStringLiteral("ask"))
                     .written);
}

}  // namespace
