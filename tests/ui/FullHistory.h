#pragma once

#include "session/DisplayState.h"
#include "session/ProjectHistory.h"
#include "session/SessionStore.h"

#include <QMap>
#include <QSet>

/// The load the list passes are measured under: 200 working sessions and 2,000 idle ones of
/// the last day, spread over 50 projects, with 20 muted entries.
inline void loadFullHistory(SessionStore& sessions, ProjectHistory& projects, DisplayState& display,
                            const QDateTime& now)
{
    QList<ConversationReader::ConversationInfo> live;
    QList<ConversationReader::ConversationInfo> history;
    QMap<QString, int> counts;
    for (int i = 0; i < 2200; ++i) {
        ConversationReader::ConversationInfo c;
        c.sessionId = QStringLiteral("s%1").arg(i);
        c.projectName = QStringLiteral("project-%1").arg(i % 50);
        c.state = i < 200 ? ConversationReader::SessionState::active : ConversationReader::SessionState::idle;
        c.lastModified = now.addSecs(-i * 37);
        (i < 200 ? live : history) << c;
        ++counts[c.projectName];
    }
    QSet<QString> muted;
    for (int i = 0; i < 20; ++i)
        muted << QStringLiteral("~/code/project-%1").arg(i * 2);
    display.setMutedProjects(muted);
    projects.set(history, counts);
    sessions.setPublished(live);
}
