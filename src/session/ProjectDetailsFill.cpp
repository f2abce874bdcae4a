/*
 * Looks up a session's project folder, name and git state in the background and writes them to
 * what is already on show. `fill` starts the job and `apply` lands its result. The path shown at
 * the start travels along as a guard: the record is changed only while it still has that path,
 * whereas cards are matched by session alone. A changed record is published first and then synced
 * from the published list.
 */
#include "session/ProjectDetailsFill.h"

#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/MirrorTasks.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "session/SessionHolds.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

#include <algorithm>

ProjectDetailsFill::ProjectDetailsFill(SessionStore& store, PermissionBoard& board, MirrorTasks& mirror,
                                       QObject* parent)
    : QObject(parent), m_store(store), m_board(board), m_mirror(mirror)
{
}

void ProjectDetailsFill::fill(const QString& sessionId, const QString& shownPath,
                              std::function<ConversationReader::ProjectPathAndName()> read)
{
    // The job holds only values and reaches this object through `post`, so the slow reads touch no
    // main-thread state.
    runInBackgroundFor<ProjectDetailsFill>(this, [sessionId, shownPath, read = std::move(read)](const auto& post) {
        const ConversationReader::ProjectPathAndName project = read();
        // Without a folder there are no git facts to read, but the name can still be applied.
        const ConversationReader::GitInfo git =
            project.path.isEmpty() ? ConversationReader::GitInfo{} : ConversationReader::gitBranchInfo(project.path);
        post([sessionId, shownPath, project, git](ProjectDetailsFill& fill) {
            fill.apply(sessionId, shownPath, project, git);
        });
    });
}

void ProjectDetailsFill::apply(const QString& sessionId, const QString& shownPath,
                               const ConversationReader::ProjectPathAndName& project,
                               const ConversationReader::GitInfo& git)
{
    const bool named = project.name != QLatin1String("Unknown");
    // Git facts a record already has stay: only what it was shown without is filled in.
    const auto fill = [&](auto& item, QString& shownName) {
        // The name comes as its own argument because records and cards keep it under different
        // members.
        if (named)
            shownName = project.name;
        // The worktree flag can only turn on. A record showing branch "main" keeps it when the
        // read finds "dev"; one without a branch takes "dev".
        item.isWorktree = item.isWorktree || git.isWorktree;
        item.worktreeName = item.worktreeName ? item.worktreeName : git.worktreeName;
        item.branchName = item.branchName ? item.branchName : git.branchName;
    };
    // A copy is edited and published as a whole, and only if the record really changed.
    QList<ConversationInfo> list = m_store.published();
    // A record read since from the session's transcript keeps what it was read with.
    const auto record = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
        return c.sessionId == sessionId && c.projectPath == shownPath;
    });
    if (record != list.end()) {
        const ConversationInfo before = *record;
        // An empty path from the read must not wipe the folder already shown.
        if (!project.path.isEmpty())
            record->projectPath = project.path;
        fill(*record, record->projectName);
        // Most transcript changes find the folder as it was: nothing to publish then.
        if (*record != before) {
            m_store.setPublished(list);
            // Publishing may fold or reorder the list: the record is looked up again.
            if (const auto index = firstIndexOfSession(m_store.published(), sessionId))
                m_mirror.syncSessionNow(m_store.published().at(*index));
        }
    }
    // Works on its own copy of the rows and returns it for `setRows`. The cards are filled even
    // when no record matched above.
    const auto fillCards = [&](QList<PermissionInfo> cards) {
        for (PermissionInfo& card : cards)
            if (card.sessionId == sessionId)
                fill(card, card.project);
        return cards;
    };
    m_board.cards().setRows(fillCards(m_board.cards().rows()));
    m_board.questions().setRows(fillCards(m_board.questions().rows()));
}
