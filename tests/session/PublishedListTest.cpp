/*
 * Checks when the session store, the permission cards and the done-card queue announce a change,
 * and what they hold afterwards. Small lists are spelled as strings with one letter per record,
 * fed in through a refresh, a direct set, a single-record edit or a publish, and then compared by
 * id, by text or as whole lists. A counter hooked to the store's change signal is shared by the
 * list tests, which zero it after their setup step so that only the steps under test are counted.
 */
#include "SessionModelFixture.h"
#include "session/DoneCardQueue.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

using namespace std::chrono_literals;

namespace {

// Two calls with the same arguments must yield equal records, since the tests compare separately
// built lists; a different answer makes a changed record of the same session.
ConversationInfo record(const QString& id, const QString& answer = QStringLiteral("first answer"))
{
    ConversationInfo c = sessionRecord(id, QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC));
    c.lastAssistantMessage = answer;
    return c;
}

// Turns each character into one record in order, so "ABA" gives three records with the first and
// last equal. An underscore gives a record with a null id, and an empty string gives an empty
// list.
QList<ConversationInfo> records(const QString& ids)
{
    QList<ConversationInfo> list;
    for (const QChar id : ids)
        list << record(id == u'_' ? QString() : QString(id));
    return list;
}

class PublishedListTest : public SessionModelTest {
protected:
    void SetUp() override
    {
        SessionModelTest::SetUp();
        // The base SetUp has to come first because the connection goes through the model. The
        // lambda counts signals, not changed records, so one signal covering several rows adds
        // one.
        QObject::connect(&model->sessionStore(), &SessionStore::publishedChanged, [this] { ++listChanges; });
    }

    int listChanges = 0;
};

TEST_F(PublishedListTest, ARefreshAnnouncesTheListOnlyWhenARecordChanged)
{
    model->refreshCoordinator().applyResults({.conversations = records(QStringLiteral("ABC"))});
    // Going from no sessions to three is itself a change, so the count is dropped before the scans
    // that matter.
    listChanges = 0;

    QList<ConversationInfo> scan = records(QStringLiteral("ABC"));
    // Index 1 is B; A and C stay equal to what is published, so a single differing record must be
    // enough for one signal.
    scan[1].lastAssistantMessage = QStringLiteral("second answer");
    model->refreshCoordinator().applyResults({.conversations = scan});
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(model->sessionStore().published().at(1).lastAssistantMessage, QStringLiteral("second answer"));

    model->refreshCoordinator().applyResults({.conversations = scan});  // nothing new
    EXPECT_EQ(listChanges, 1);
}

TEST_F(PublishedListTest, AnEditOfOnePublishedRecordChangesOnlyItsRow)
{
    model->sessionStore().setPublished(records(QStringLiteral("ABC")));
    listChanges = 0;
    SessionStore& store = model->sessionStore();

    EXPECT_TRUE(store.editPublished(QStringLiteral("B"),
                                    [](ConversationInfo& c) { c.lastAssistantMessage = QStringLiteral("edited"); }));
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(model->sessionStore().published().at(1).lastAssistantMessage, QStringLiteral("edited"));

    // An unknown id returns false and the edit is dropped without a signal.
    EXPECT_FALSE(store.editPublished(QStringLiteral("Z"),
                                     [](ConversationInfo& c) { c.lastAssistantMessage = QStringLiteral("lost"); }));
    // The result says whether the record was found, not whether it changed: an edit that does
    // nothing returns true, and the count stays at 1.
    EXPECT_TRUE(store.editPublished(QStringLiteral("B"), [](ConversationInfo&) {}));
    EXPECT_EQ(listChanges, 1);

    // A copy taken before an edit keeps what it held; an edit of the id keeps the record's place.
    const QList<ConversationInfo> before = model->sessionStore().published();
    store.editPublished(QStringLiteral("C"), [](ConversationInfo& c) { c.sessionId = QStringLiteral("D"); });
    EXPECT_EQ(sessionIds(model->sessionStore().published()),
              (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("D")}));
    EXPECT_EQ(before.at(2).sessionId, QStringLiteral("C"));
    EXPECT_EQ(listChanges, 2);
}

// A record the lifecycle or a detector publishes takes the session's row, or a new one at the end.
TEST_F(PublishedListTest, APublishedRecordTakesTheSessionsRowOrIsAppended)
{
    model->sessionStore().setPublished(records(QStringLiteral("AB")));
    listChanges = 0;
    // Same id as the published B but another answer, so it must replace row 1 rather than add a
    // third row.
    ConversationInfo again = records(QStringLiteral("B")).first();
    again.lastAssistantMessage = QStringLiteral("again");

    model->sessionStore().publishRecord(again, QStringLiteral("test"));
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(model->sessionStore().published().at(1).lastAssistantMessage, QStringLiteral("again"));

    model->sessionStore().publishRecord(records(QStringLiteral("C")).first(), QStringLiteral("test"));
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(sessionIds(model->sessionStore().published()),
              (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
}

TEST_F(PublishedListTest, NewSessionsAreAppendedAndGoneOnesRemovedInPlace)
{
    model->refreshCoordinator().applyResults({.conversations = records(QStringLiteral("ABC"))});

    // From A, B, C the scan D, C, A drops B, keeps A before C as published, and puts D last.
    model->refreshCoordinator().applyResults({.conversations = records(QStringLiteral("DCA"))});  // the scan's order does not move published rows
    EXPECT_EQ(sessionIds(model->sessionStore().published()),
              (QStringList{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("D")}));
}

// Setting a list replaces it outright: order, repeated ids and records without an id are kept as
// given, unlike a refresh, which keeps published rows in place.
TEST_F(PublishedListTest, ANewListIsAnnouncedOnlyWhenItDiffers)
{
    // "_" is a record without a session id.
    const std::pair<const char*, const char*> transitions[] = {
        {"", "ABC"}, {"ABC", ""}, {"ABCDE", "EDCBA"}, {"A_B_", "__AB"}, {"AABA", "BAAA"}, {"ABC", "ABC"},
    };
    for (const auto& [from, to] : transitions) {
        SCOPED_TRACE(std::string(from) + " -> " + to);
        model->sessionStore().setPublished(records(QString::fromLatin1(from)));
        listChanges = 0;
        const bool changed = model->sessionStore().setPublished(records(QString::fromLatin1(to)));
        EXPECT_EQ(model->sessionStore().published(), records(QString::fromLatin1(to)));
        // QLatin1String compares the text, where the bare pointers would compare addresses. Of
        // these pairs only "ABC" to "ABC" is equal and must stay silent.
        const bool differs = QLatin1String(from) != QLatin1String(to);
        EXPECT_EQ(changed, differs);
        EXPECT_EQ(listChanges, differs ? 1 : 0);
    }
}

TEST_F(PublishedListTest, PermissionCardsAndDoneCardsAreRowsOfTheirOwn)
{
    int cardChanges = 0;
    QObject::connect(&model->permissionBoard(), &PermissionBoard::pendingPermissionsChanged, [&] { ++cardChanges; });
    const PermissionInfo bash{.tool = QStringLiteral("Bash"), .description = QStringLiteral("make"),
                              .sessionId = QStringLiteral("s"), .dedupKey = QStringLiteral("k1")};
    // Both cards share the session, so only the dedup key can tell them apart when one is removed.
    PermissionInfo edit = bash;
    edit.tool = QStringLiteral("Edit");
    edit.dedupKey = QStringLiteral("k2");
    model->permissionBoard().cards().append(bash);
    model->permissionBoard().cards().append(edit);
    model->permissionBoard().cards().removeWhere(
        matchingSessionPermissions(QStringLiteral("s"), QStringLiteral("k1"), QString(), QString()));
    model->permissionBoard().cards().removeWhere(
        [](const PermissionInfo& card) { return card.sessionId == QLatin1String("other"); });
    // Two appends and the removal of k1 make three; the removal that matches no card adds nothing.
    EXPECT_EQ(cardChanges, 3);
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(model->permissionBoard().cards().rows().first().dedupKey, QStringLiteral("k2"));

    int queueChanges = 0;
    QObject::connect(&model->doneCards(), &DoneCardQueue::cardsChanged, [&] { ++queueChanges; });
    model->doneCards().setCards(records(QStringLiteral("AB")));
    model->doneCards().setCards(records(QStringLiteral("AB")));
    model->doneCards().setCards(records(QStringLiteral("B")));
    // The queue goes from empty to A, B and then to B, which is two changes; setting the equal
    // list in between is silent.
    EXPECT_EQ(queueChanges, 2);
    EXPECT_EQ(sessionIds(model->doneCards().cards()), QStringList{QStringLiteral("B")});
}

TEST_F(PublishedListTest, DeduplicatingAListWithoutRepeatsAnnouncesNothing)
{
    model->sessionStore().setPublished(records(QStringLiteral("AB")));
    listChanges = 0;
    model->sessionStore().dedupePublished(QStringLiteral("refresh-start"));
    EXPECT_EQ(listChanges, 0);

    model->sessionStore().setPublished(records(QStringLiteral("ABA")));
    model->sessionStore().dedupePublished(QStringLiteral("refresh-start"));
    EXPECT_EQ(model->sessionStore().published().size(), 2);
    // One signal comes from setting A, B, A and one from dropping the repeated A.
    EXPECT_EQ(listChanges, 2);
}

}  // namespace
