/*
 * Checks the keys that name a permission request and the edits made to the pending cards through
 * those keys. The key tests feed hand-built conversations to the key functions and compare the
 * text they return, so the JSON spelling is part of the contract. The edit tests drive the
 * permission board inside a whole view model wired to fakes: cards are shown, removed by predicate
 * or withdrawn, and the keys left over are read back. A change counter, reset once the cards are
 * in place, shows that an edit which removes nothing stays silent.
 */
#include "session/IslandViewModel.h"
#include "platform/TtyDevice.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"

#include "session/PermissionBoard.h"
#include "session/TranscriptNames.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"

namespace {

// An absent request id and an empty one are different inputs here: the default is nullopt, while a
// test can pass QString() to check that both leave the id out of the key.
ConversationInfo waiting(const QString& sessionId, AgentType agent, std::optional<QString> tool,
                         std::optional<QString> description, std::optional<QString> requestId = std::nullopt)
{
    return {.sessionId = sessionId,
            .state = SessionState::permission,
            .agentType = agent,
            .permissionTool = std::move(tool),
            .permissionDescription = std::move(description),
            .permissionRequestId = std::move(requestId)};
}

// A key is the tool name, a bar and compact JSON, with slashes escaped and non-ASCII letters left
// as UTF-8. A change in spacing, key order or escaping gives another key for the same request.
TEST(PermissionKeys, MatchTheHookSideByteForByte)
{
    struct Case {
        ConversationInfo conversation;
        QByteArray key;
    };
    // In order: a missing tool becomes Bash and a missing description an empty string; a request
    // id is added after the description; an empty request id is left out; é stays two UTF-8 bytes
    // while tab, newline and backslash are escaped.
    const Case cases[] = {
        {waiting(QStringLiteral("s"), AgentType::codex, std::nullopt, std::nullopt), R"(Bash|{"description":""})"},
        {waiting(QStringLiteral("s"), AgentType::codex, QStringLiteral("Bash"),
                 QStringLiteral(R"(cat /etc/hosts && echo "ok")"), QStringLiteral("call_7")),
         R"(Bash|{"description":"cat \/etc\/hosts && echo \"ok\"","request_id":"call_7"})"},
        {waiting(QStringLiteral("s"), AgentType::codex, QStringLiteral("apply_patch"), QStringLiteral("x"), QString()),
         R"(apply_patch|{"description":"x"})"},
        {waiting(QStringLiteral("s"), AgentType::gemini, QStringLiteral("Shell"),
                 QStringLiteral("r\u00e9sum\u00e9\tdone\n\\")),
         "Shell|{\"description\":\"r\xc3\xa9sum\xc3\xa9\\tdone\\n\\\\\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        EXPECT_EQ(jsonlPermissionKey(c.conversation).toUtf8(), c.key);
    }
    // The input names cwd first, yet command comes first in the key, because QJsonObject keeps its
    // names sorted. The caller's insertion order therefore cannot change a key.
    EXPECT_EQ(toolInputKey(QStringLiteral("Bash"),
                           QJsonObject{{QStringLiteral("cwd"), QStringLiteral("/tmp")},
                                       {QStringLiteral("command"), QStringLiteral("ls")}})
                  .toUtf8(),
              R"(Bash|{"command":"ls","cwd":"\/tmp"})");
}

TEST(PermissionKeys, OnlyNonClaudeTranscriptPermissionsAreKeyed)
{
    // Session c1 waits twice with different descriptions and keeps both keys. The Claude entry and
    // the one not in the permission state give no key, and the Gemini one without tool or
    // description still gets the default Bash key.
    const QList<ConversationInfo> scan{
        waiting(QStringLiteral("c1"), AgentType::codex, QStringLiteral("Bash"), QStringLiteral("make")),
        waiting(QStringLiteral("c1"), AgentType::codex, QStringLiteral("Bash"), QStringLiteral("make test")),
        waiting(QStringLiteral("cl"), AgentType::claude, QStringLiteral("Bash"), QStringLiteral("make")),
        {.sessionId = QStringLiteral("idle"), .agentType = AgentType::codex, .permissionTool = QStringLiteral("Bash")},
        waiting(QStringLiteral("g"), AgentType::gemini, std::nullopt, std::nullopt),
    };
    const QHash<QString, QSet<QString>> expected{
        {QStringLiteral("c1"), {QStringLiteral(R"(Bash|{"description":"make"})"),
                                QStringLiteral(R"(Bash|{"description":"make test"})")}},
        {QStringLiteral("g"), {QStringLiteral(R"(Bash|{"description":""})")}},
    };
    EXPECT_EQ(jsonlPermissionKeysBySession(scan), expected);
    EXPECT_TRUE(jsonlPermissionKeysBySession({}).isEmpty());
}

class PendingPermissionEditsTest : public TempHomeTest {
protected:
    PendingPermissionEditsTest() { model.codexChecks().set(&checks); }

    static PermissionInfo card(const char* session, const char* key, AgentType agent = AgentType::codex,
                               const char* tool = "Bash", const char* description = "make")
    {
        return {.tool = QString::fromLatin1(tool), .description = QString::fromLatin1(description),
                .sessionId = QString::fromLatin1(session), .agentType = agent, .dedupKey = QString::fromLatin1(key)};
    }

    // Appending cards signals changes too, so the counter goes back to zero and a test counts its
    // own edits alone.
    void show(const QList<PermissionInfo>& cards)
    {
        for (const PermissionInfo& c : cards)
            model.permissionBoard().cards().append(c);
        changes = 0;
    }

    // Keys read as session, colon, dedup key, in card order, which tells t:k1 from s:k1.
    QStringList keys() const
    {
        QStringList out;
        for (const PermissionInfo& c : model.permissionBoard().cards().rows())
            out << c.permissionKey();
        return out;
    }

    // Declared before the model, which is handed its address, so it is destroyed after the model.
    FakeCodexPermissionChecks checks;
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), std::make_shared<FakeClock>(), emptySessionSources(),
                          services.provider, services.player};
    int changes = 0;
    // Must stay below the model, whose board this initializer connects to.
    QMetaObject::Connection counter =
        QObject::connect(&model.permissionBoard(), &PermissionBoard::pendingPermissionsChanged, [this] { ++changes; });
};

TEST_F(PendingPermissionEditsTest, MatchingCardsGoByKeyOrByToolAndDescription)
{
    // Card k1 goes by its key and k2 by its tool and description. k3 differs in tool and t:k1 in
    // session, so both stay, and the two removals count as one change.
    show({card("s", "k1"), card("s", "k2"), card("s", "k3", AgentType::codex, "Edit"), card("t", "k1")});
    model.permissionBoard().cards().removeWhere(matchingSessionPermissions(
        QStringLiteral("s"), QStringLiteral("k1"), QStringLiteral("Bash"), QStringLiteral("make")));
    EXPECT_EQ(keys(), (QStringList{QStringLiteral("s:k3"), QStringLiteral("t:k1")}));
    EXPECT_EQ(changes, 1);

    // Neither the key nor the description fits a remaining card, so the counter must still read 1
    // below.
    model.permissionBoard().cards().removeWhere(matchingSessionPermissions(
        QStringLiteral("s"), QStringLiteral("none"), QStringLiteral("Bash"), QStringLiteral("other")));
    // The session's cards, of one tool or of any.
    const auto drop = [&](const char* session, const char* tool) {
        model.permissionBoard().cards().removeWhere([&](const PermissionInfo& card) {
            return card.sessionId == QLatin1String(session) && (!tool || card.tool == QLatin1String(tool));
        });
    };
    drop("s", "Bash");
    EXPECT_EQ(changes, 1);
    drop("s", "Edit");
    drop("t", nullptr);
    EXPECT_TRUE(model.permissionBoard().cards().rows().isEmpty());
    drop("t", nullptr);
    EXPECT_EQ(changes, 3);
}

TEST_F(PendingPermissionEditsTest, UnlistedCodexCardsGoUnlessHeldInGrace)
{
    // One card for each reason to stay: listed by the transcript, held in grace, not a Codex card,
    // or of another session. That leaves s:gone to be withdrawn.
    show({card("s", "listed"), card("s", "gone"), card("s", "young"), card("s", "claude", AgentType::claude),
          card("t", "gone")});
    checks.keptInGrace = {QStringLiteral("s:young")};
    const QList<PermissionInfo> withdrawn = model.permissionBoard().withdrawUnlistedCodexPermissions(
        QStringLiteral("s"), {QStringLiteral("listed")}, QStringLiteral("jsonl-partial-resolved"));
    ASSERT_EQ(withdrawn.size(), 1);
    EXPECT_EQ(withdrawn.first().permissionKey(), QStringLiteral("s:gone"));
    EXPECT_EQ(keys(), (QStringList{QStringLiteral("s:listed"), QStringLiteral("s:young"), QStringLiteral("s:claude"),
                                   QStringLiteral("t:gone")}));
    // Grace is asked about for the session's unlisted Codex cards alone; the listed, Claude and
    // other-session cards are settled before that question.
    EXPECT_EQ(checks.asked, (QStringList{QStringLiteral("s:gone"), QStringLiteral("s:young")}));
    EXPECT_EQ(changes, 1);
}

}  // namespace
