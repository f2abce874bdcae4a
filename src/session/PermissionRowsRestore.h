#pragma once

#include "session/SessionTypes.h"

#include <QList>
#include <QObject>

class PermissionBoardHost;
class SessionStore;

/// Reads back, once per account, the pending rows the backend kept across a restart, so that
/// agents still waiting on their prompts get their cards again. Of a Codex session only the
/// newest batch of rows still stands; the older ones are consumed. Main thread only.
class PermissionRowsRestore : public QObject {
    Q_OBJECT

public:
    /// How old a row may be and still come back.
    static constexpr double kMaxAgeSecs = 600.0;

    PermissionRowsRestore(const SessionStore& store, PermissionBoardHost& host, QObject* parent = nullptr);

    /// Fetches the rows unless this account's were fetched already or there is no backend.
    void restoreOnce();
    /// An account was adopted: its pending rows are read at the next restore.
    void restoreAgain() { m_done = false; }

signals:
    /// The rows that may still stand for a live prompt, newest batch of each Codex session only.
    void rowsFetched(const QList<PendingPermissionRow>& rows);

private:
    void keepNewestCodexBatches(const QList<PendingPermissionRow>& rows);

    const SessionStore& m_store;
    PermissionBoardHost& m_host;
    bool m_done = false;
};
