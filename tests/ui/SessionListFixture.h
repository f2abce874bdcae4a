/*
 * Gives list tests a real IslandViewModel on a fake clock. Tests build sessions with session(),
 * publish them through the model's store, add waiting requests with addPending() and compare what
 * a list shows by id. Ages are taken from the clock the model was given, so the expected times can
 * be exact.
 */
#pragma once

#include "platform/TtyDevice.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "ui/IslandPresenter.h"
#include "ui/ProjectGroups.h"

#include <gtest/gtest.h>

/// A session model on a fake clock, and quick ways to make the sessions the lists show.
class SessionListFixture : public ::testing::Test {
protected:
    using ConversationInfo = ConversationReader::ConversationInfo;
    using SessionState = ConversationReader::SessionState;

    /// A session of `project` last changed `ageSecs` before now.
    ConversationInfo session(const QString& id, SessionState state, const QString& project = QStringLiteral("app"),
                             qint64 ageSecs = 0) const
    {
        ConversationInfo c;
        c.sessionId = id;
        c.state = state;
        c.projectName = project;
        // A larger age means an older session; the default 0 makes it as new as the clock.
        c.lastModified = clock->now().addSecs(-ageSecs);
        return c;
    }

    static QStringList ids(const QList<ConversationInfo>& sessions)
    {
        QStringList result;
        for (const ConversationInfo& c : sessions)
            result << c.sessionId;
        return result;
    }

    static QStringList ids(const SessionRefs& sessions)
    {
        QStringList result;
        for (const ConversationInfo* c : sessions)
            result << c->sessionId;
        return result;
    }

    QDateTime ago(qint64 secs) const { return clock->now().addSecs(-secs); }

    void addPending(const QString& sessionId, bool question)
    {
        PermissionInfo p;
        p.sessionId = sessionId;
        // The suffix keeps a question and a permission of one session apart: "a" gives "a-q" and
        // "a-p".
        p.dedupKey = sessionId + (question ? QStringLiteral("-q") : QStringLiteral("-p"));
        p.tool = question ? QStringLiteral("AskUserQuestion") : QStringLiteral("Bash");
        p.description = QStringLiteral("ls");
        p.options = {{QStringLiteral("1"), QStringLiteral("Yes")}};
        // setRows replaces the whole list, so the rows already there are passed along with the new
        // one.
        if (question)
            model.permissionBoard().questions().setRows(model.permissionBoard().questions().rows() + QList<PermissionInfo>{p});
        else
            model.permissionBoard().cards().append(p);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    IslandModelServices services;
    // Declared last because its initialiser uses clock and services, and members are built in
    // declaration order; it is also destroyed before them.
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), clock, SessionSources::standard(clock), services.provider,
                          services.player};
};
