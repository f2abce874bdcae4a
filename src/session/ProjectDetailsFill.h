#pragma once

#include "transcripts/ProjectIdentity.h"

#include <QObject>
#include <QString>

#include <functional>

class MirrorTasks;
class PermissionBoard;
class SessionStore;

/// Puts a session's project folder, name and git facts on its published record and its cards once
/// they are read off the main thread, since a working folder may be slow or hang. Main thread only.
class ProjectDetailsFill : public QObject {
    Q_OBJECT

public:
    ProjectDetailsFill(SessionStore& store, PermissionBoard& board, MirrorTasks& mirror,
                       QObject* parent = nullptr);

    /// Reads the folder and name `read` gives, and that folder's git facts, on the thread pool;
    /// they land on the session's record while it still shows `shownPath`. An "Unknown" name
    /// leaves the one shown.
    void fill(const QString& sessionId, const QString& shownPath,
              std::function<ConversationReader::ProjectPathAndName()> read);

private:
    void apply(const QString& sessionId, const QString& shownPath,
               const ConversationReader::ProjectPathAndName& project, const ConversationReader::GitInfo& git);

    SessionStore& m_store;
    PermissionBoard& m_board;
    MirrorTasks& m_mirror;
};
