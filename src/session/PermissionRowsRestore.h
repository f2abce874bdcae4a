#pragma once

#include "session/PermissionBoardParts.h"
#include "session/SessionTypes.h"

#include <QList>
#include <QObject>
#include <QString>

class PermissionExecutionLink;

/// Reads back, once per account, the pending rows the backend kept across a restart, so that
/// agents still waiting on their prompts get their cards again. Of a Codex session only the
/// newest batch of rows still stands, and a Codex shell row only once its screen shows it; the
/// rest are consumed or left for a later restore. Main thread only.
class PermissionRowsRestore : public QObject {
    Q_OBJECT

public:
    /// How old a row may be and still come back.
    static constexpr double kMaxAgeSecs = 600.0;

    PermissionRowsRestore(PermissionBoardParts parts, PermissionExecutionLink& executionLink,
                          QObject* parent = nullptr);

    /// Fetches the rows unless this account's were fetched already or there is no backend.
    void restoreOnce();
    /// An account was adopted: its pending rows are read at the next restore.
    void restoreAgain() { m_done = false; }

    /// Turns the rows that still stand for a live prompt into cards; consumes or leaves the rest.
    void restore(const QList<PendingPermissionRow>& rows, double maxAgeSecs);

signals:
    /// A row held only text a Codex terminal left behind; it was consumed.
    void artifactRowFound(const QString& sessionId, const QString& dedupKey);

private:
    void keepNewestCodexBatches(const QList<PendingPermissionRow>& rows);
    /// The row's card, and its session waiting on it.
    void restoreRow(const PendingPermissionRow& row, const QString& key);

    PermissionBoardParts m_parts;
    PermissionExecutionLink& m_executionLink;
    bool m_done = false;
};
